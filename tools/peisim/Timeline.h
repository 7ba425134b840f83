// The trace of a boot in the Chrome trace-event JSON format (Perfetto, chrome://tracing): the module's
// function calls as spans, every wait a device recorded as a span (and the repeated turns of a poll as
// one), bus accesses and service calls as instant events, all in virtual time.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "boot/Boot.h"
#include "reports/FunctionTrace.h"

namespace peisim {

// The name of a recorded module function; sim::FunctionName (the host build's) when empty.
using FunctionNamer = std::function<std::string(const void* function)>;

// Writes the timeline of a boot and the module calls recorded during it, as one JSON document and a line
// break. The turns of a poll that the trace folds are one span on the waits track.
void WriteTimeline(const sim::BootResult& result, const std::vector<sim::FunctionEvent>& calls,
                   std::ostream& out, const FunctionNamer& name = {});

// The trace kinds a --trace filter names: "io,msr", "all"; throws sim::ConfigError for an unknown kind.
std::set<sim::TraceKind> ParseTraceKinds(const std::string& filter);
// The names --trace accepts, for help and errors.
std::string TraceKindNames();

}  // namespace peisim
