// Runs module routines directly on a simulated platform: builds the machine from a description, starts
// its devices and keeps it active for as long as the fixture lives.
#pragma once

#include <gtest/gtest.h>

#include "Machine.h"
#include "TestPlatform.h"

namespace test {

class MachineFixture {
 public:
  explicit MachineFixture(const PlatformBuilder& builder) : machine_(builder.Build()), active_(machine_) {
    machine_.StartDevices();
  }
  sim::Machine& Machine() { return machine_; }

  // Runs module code; a boot-ending event (fault, reset, dead loop) fails the test with its detail.
  template <typename Call>
  auto Run(Call&& call) {
    try {
      return call();
    } catch (const sim::BootEnded& ended) {
      ADD_FAILURE() << "module code ended the boot: " << ended.detail;
      throw;
    }
  }

 private:
  sim::Machine machine_;
  sim::Machine::ActiveScope active_;
};

}  // namespace test
