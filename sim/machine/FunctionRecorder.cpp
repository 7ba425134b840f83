#include "machine/FunctionRecorder.h"

#include "machine/Machine.h"

namespace sim {

namespace {
thread_local FunctionRecorder* gRecorder = nullptr;
}  // namespace

FunctionRecorder::FunctionRecorder() : previous_(gRecorder) {
  events_.reserve(4096);
  gRecorder = this;
}

bool FunctionRecorder::Recording() {
  return gRecorder != nullptr;
}

FunctionRecorder::~FunctionRecorder() {
  gRecorder = previous_;
}

void FunctionRecorder::Add(const void* function, bool enter) {
  const Machine* machine = Machine::ActiveOrNull();
  events_.push_back({function, machine != nullptr ? machine->NowNs() : 0, enter});
}

}  // namespace sim

// The hooks the instrumented module calls around every function. They are not instrumented themselves
// (this file is not), and cost one thread-local load when no recorder is listening.
extern "C" {
void __cyg_profile_func_enter(void* function, void* /*callSite*/) {
  if (sim::gRecorder != nullptr) sim::gRecorder->Add(function, true);
}
void __cyg_profile_func_exit(void* function, void* /*callSite*/) {
  if (sim::gRecorder != nullptr) sim::gRecorder->Add(function, false);
}
}
