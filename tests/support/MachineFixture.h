// A simulated machine with its devices started, for tests that call one routine of the module directly
// instead of booting the whole pass. Every call runs with the machine active, as a boot would.
#pragma once

#include <memory>
#include <utility>

#include "Foundation.h"
#include "Machine.h"
#include "TestPlatform.h"

namespace test {

class MachineFixture {
 public:
  explicit MachineFixture(const sim::PlatformDescription& description)
      : machine_(std::make_unique<sim::Machine>(description)) {
    sim::Machine::ActiveScope active(*machine_);
    machine_->StartDevices();
  }
  explicit MachineFixture(const PlatformBuilder& builder) : MachineFixture(builder.Build()) {}

  template <typename Body>
  decltype(auto) Run(Body&& body) {
    sim::Machine::ActiveScope active(*machine_);
    return std::forward<Body>(body)();
  }

  sim::Machine& Machine() { return *machine_; }
  sim::Foundation& Foundation() { return machine_->GetFoundation(); }

  // Whether any memory-mapped read touched [address, address + 4).
  bool MmioReadAt(uint32_t address) const {
    for (const auto& event : machine_->Events()) {
      if (event.kind == sim::TraceKind::MmioRead && event.address <= address + 3 &&
          address <= event.address + event.width - 1) {
        return true;
      }
    }
    return false;
  }

 private:
  std::unique_ptr<sim::Machine> machine_;
};

}  // namespace test
