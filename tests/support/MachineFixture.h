// Runs module routines directly on a simulated platform: builds the machine from a description, starts its
// devices (PPIs installed, HOBs created) and keeps it active for as long as the fixture lives, as if the
// routines were called from the post-memory pass.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

#include "TestPlatform.h"
#include "foundation/Foundation.h"
#include "machine/Machine.h"

namespace test {

class MachineFixture {
 public:
  explicit MachineFixture(const PlatformBuilder& builder = PlatformBuilder::Default(),
                          sim::MachineOptions options = {})
      : machine_(std::make_unique<sim::Machine>(builder.Build(), options)), active_(*machine_) {
    machine_->StartDevices();
  }
  MachineFixture(const PlatformBuilder& builder, bool trace) : MachineFixture(builder, Options(trace)) {}

  // Runs module code with the foundation treating its calls as the module's own. A boot-ending event
  // (fault, reset, dead loop) fails the test with the simulator's reason.
  template <typename Body>
  decltype(auto) Run(Body&& body) {
    sim::Machine::ActiveScope active(*machine_);  // this fixture's machine, even while another is alive
    sim::Foundation& foundation = machine_->GetFoundation();
    foundation.SetCurrentCaller(sim::Caller::Module);
    foundation.EnterModule();
    struct Restore {
      sim::Foundation& foundation;
      ~Restore() {
        foundation.LeaveModule();
        foundation.SetCurrentCaller(sim::Caller::Platform);
      }
    } restore{foundation};
    try {
      return std::forward<Body>(body)();
    } catch (const sim::BootEnded& ended) {
      ADD_FAILURE() << "the simulator ended the run: " << ended.detail;
      throw;
    }
  }

  // Runs `body` as module code that may end the boot (reset, dead loop, fault): returns how it ended.
  template <typename Body>
  std::optional<sim::BootEnded> RunToEnd(Body&& body) {
    sim::Machine::ActiveScope active(*machine_);
    std::optional<sim::BootEnded> ended;
    sim::Foundation& foundation = machine_->GetFoundation();
    foundation.SetCurrentCaller(sim::Caller::Module);
    foundation.EnterModule();
    try {
      std::forward<Body>(body)();
    } catch (const sim::BootEnded& end) {
      ended = end;
    }
    foundation.LeaveModule();
    foundation.SetCurrentCaller(sim::Caller::Platform);
    return ended;
  }

  sim::Machine& Machine() { return *machine_; }
  sim::Foundation& Foundation() { return machine_->GetFoundation(); }
  nlohmann::json Report(const char* device) const {
    return machine_->DeviceReports().value(device, nlohmann::json::object());
  }
  template <typename T>
  T& Device() {
    T* device = machine_->Find<T>();
    if (device == nullptr) throw std::logic_error("the platform lacks this device");
    return *device;
  }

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
  static sim::MachineOptions Options(bool trace) {
    sim::MachineOptions options;
    options.trace = trace;
    return options;
  }
  std::unique_ptr<sim::Machine> machine_;
  sim::Machine::ActiveScope active_;
};

// Builds a machine without tracing, runs `body(machine)` as module code, and tears the machine down.
template <typename Body>
void RunOnMachine(const PlatformBuilder& builder, Body&& body) {
  sim::MachineOptions options;
  options.trace = false;
  MachineFixture fixture(builder, options);
  fixture.Run([&] { body(fixture.Machine()); });
}

// The embedded default description followed by more TOML (arrays of tables such as [[variable]] or
// [[hobs.guid]], which dotted keys cannot express).
inline PlatformBuilder DefaultWith(const std::string& toml) {
  return PlatformBuilder::FromText(std::string(sim::PlatformDescription::DefaultText()) + "\n" + toml);
}

}  // namespace test
