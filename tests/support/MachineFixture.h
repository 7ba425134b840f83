// A simulated machine with its devices started, in which a test calls module routines directly, one Part
// at a time, instead of booting the whole pass.
#pragma once

#include <memory>
#include <utility>

#include "Machine.h"
#include "TestPlatform.h"

namespace test {

class MachineFixture {
 public:
  explicit MachineFixture(const PlatformBuilder& builder)
      : machine_(std::make_unique<sim::Machine>(builder.Build())) {
    sim::Machine::ActiveScope active(*machine_);
    machine_->StartDevices();
  }

  // Runs `body` with this machine active, so that the module's hardware and service calls reach it.
  template <typename Body>
  decltype(auto) Run(Body&& body) {
    sim::Machine::ActiveScope active(*machine_);
    return std::forward<Body>(body)();
  }

  sim::Machine& Machine() { return *machine_; }
  template <typename T>
  T& Device() {
    T* device = machine_->Find<T>();
    if (device == nullptr) throw std::logic_error("the platform lacks this device");
    return *device;
  }

 private:
  std::unique_ptr<sim::Machine> machine_;
};

// The embedded default description followed by more TOML (arrays of tables such as [[variable]] or
// [[hobs.guid]], which dotted keys cannot express).
inline PlatformBuilder DefaultWith(const std::string& toml) {
  return PlatformBuilder::FromText(std::string(sim::PlatformDescription::DefaultText()) + "\n" + toml);
}

}  // namespace test
