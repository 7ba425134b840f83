// Runs module routines directly on a simulated machine: builds the machine from a description, starts its
// devices, and runs a callable with the machine active, as the boot runner does for the whole pass.
#pragma once

#include <memory>
#include <optional>

#include "Foundation.h"
#include "Machine.h"
#include "TestPlatform.h"

namespace test {

class MachineFixture {
 public:
  explicit MachineFixture(const PlatformBuilder& builder, bool trace = true) {
    sim::MachineOptions options;
    options.trace = trace;
    machine_ = std::make_unique<sim::Machine>(builder.Build(), options);
    sim::Machine::ActiveScope active(*machine_);
    machine_->StartDevices();
  }

  // Runs `body` as module code; returns how the boot ended when the body ended it (reset, dead loop...).
  template <typename Body>
  std::optional<sim::BootEnded> Run(Body&& body) {
    sim::Machine::ActiveScope active(*machine_);
    sim::Foundation& foundation = machine_->GetFoundation();
    foundation.EnterModule();
    std::optional<sim::BootEnded> ended;
    try {
      body();
    } catch (const sim::BootEnded& end) {
      ended = end;
    }
    foundation.LeaveModule();
    return ended;
  }

  sim::Machine& Machine() { return *machine_; }
  nlohmann::json Report(const char* device) const {
    return machine_->DeviceReports().value(device, nlohmann::json::object());
  }

 private:
  std::unique_ptr<sim::Machine> machine_;
};

}  // namespace test
