// Runs module routines directly on a simulated machine whose devices have started (their PPIs installed,
// their HOBs created), as if the routine were called from the post-memory pass. For unit tests of one
// routine whose callers are not the subject of the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "Foundation.h"
#include "Machine.h"
#include "TestPlatform.h"

namespace test {

class MachineFixture {
 public:
  explicit MachineFixture(const PlatformBuilder& builder = PlatformBuilder::Default())
      : machine_(std::make_unique<sim::Machine>(builder.Build())) {
    sim::Machine::ActiveScope active(*machine_);
    machine_->StartDevices();
  }

  // Runs `body` with the machine active and the foundation treating calls as the module's own. A boot
  // that the simulator ends (fault, reset, dead loop) fails the test with the simulator's reason.
  template <typename Body>
  void Run(Body&& body) {
    sim::Machine::ActiveScope active(*machine_);
    sim::Foundation& foundation = machine_->GetFoundation();
    foundation.SetCurrentCaller(sim::Caller::Module);
    foundation.EnterModule();
    try {
      std::forward<Body>(body)();
    } catch (const sim::BootEnded& ended) {
      ADD_FAILURE() << "the simulator ended the run: " << ended.detail;
    }
    foundation.LeaveModule();
    foundation.SetCurrentCaller(sim::Caller::Platform);
  }

  sim::Machine& Machine() { return *machine_; }
  sim::Foundation& Foundation() { return machine_->GetFoundation(); }

 private:
  std::unique_ptr<sim::Machine> machine_;
};

}  // namespace test
