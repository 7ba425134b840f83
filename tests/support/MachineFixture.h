// Runs module code directly on a simulated platform, without a boot: the machine is built from a
// description, its devices are started and it stays active while the body runs, as during a boot.
#pragma once

#include "Foundation.h"
#include "Machine.h"
#include "TestPlatform.h"

namespace test {

template <typename Body>
void RunOnMachine(const PlatformBuilder& builder, Body&& body) {
  sim::MachineOptions options;
  options.trace = false;
  sim::Machine machine(builder.Build(), options);
  sim::Machine::ActiveScope active(machine);
  machine.StartDevices();
  sim::Foundation& foundation = machine.GetFoundation();
  foundation.SetCurrentCaller(sim::Caller::Module);
  foundation.EnterModule();
  body(machine);
  foundation.LeaveModule();
  foundation.SetCurrentCaller(sim::Caller::Platform);
}

}  // namespace test
