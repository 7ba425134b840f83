// Entry and exit of the module's functions, in virtual time, for timelines. The host build of the module
// is compiled with -finstrument-functions; the hooks record only while a FunctionRecorder exists on the
// thread (otherwise they return at once). Names are resolved by reports/FunctionTrace.h.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

struct FunctionEvent {
  const void* function;
  uint64_t timeNs;
  bool enter;
};

class FunctionRecorder {
 public:
  FunctionRecorder();
  ~FunctionRecorder();
  FunctionRecorder(const FunctionRecorder&) = delete;
  FunctionRecorder& operator=(const FunctionRecorder&) = delete;

  const std::vector<FunctionEvent>& Events() const { return events_; }
  // Whether calls are being recorded on this thread: a boot then takes every call it would make.
  static bool Recording();
  // Appends one event; called by the instrumentation hooks.
  void Add(const void* function, bool enter);

 private:
  FunctionRecorder* previous_;
  std::vector<FunctionEvent> events_;
};

}  // namespace sim
