// A simulated machine that is up (devices started, PPIs installed) and active, so that a test can call
// module routines directly, as they would run inside the post-memory pass.
#pragma once

#include <memory>

#include "Foundation.h"
#include "Machine.h"
#include "TestPlatform.h"

namespace test {

class BootedMachine {
 public:
  explicit BootedMachine(const PlatformBuilder& builder = PlatformBuilder::Default(), sim::MachineOptions options = {})
      : machine_(std::make_unique<sim::Machine>(builder.Build(), options)), active_(*machine_) {
    machine_->StartDevices();
  }
  sim::Machine& machine() { return *machine_; }
  sim::Foundation& foundation() { return machine_->GetFoundation(); }

 private:
  std::unique_ptr<sim::Machine> machine_;
  sim::Machine::ActiveScope active_;
};

}  // namespace test
