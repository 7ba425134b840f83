#include "Timeline.h"

#include <fmt/format.h>

#include <map>

#include "Commands.h"

namespace peisim {

namespace {

using sim::TraceKind;

// Tracks (thread ids) of the timeline.
constexpr int kProcess = 1;
constexpr int kModuleTrack = 1;
constexpr int kWaitTrack = 2;
constexpr int kBusTrack = 3;
constexpr int kServiceTrack = 4;

const std::map<std::string, std::vector<TraceKind>>& KindGroups() {
  static const std::map<std::string, std::vector<TraceKind>> groups = {
      {"io", {TraceKind::IoRead, TraceKind::IoWrite}},
      {"mmio", {TraceKind::MmioRead, TraceKind::MmioWrite}},
      {"msr", {TraceKind::MsrRead, TraceKind::MsrWrite}},
      {"cpuid", {TraceKind::Cpuid}},
      {"interrupts", {TraceKind::Interrupts}},
      {"service", {TraceKind::Service}},
      {"ppi", {TraceKind::Ppi}},
      {"span", {TraceKind::Span}},
      {"wait", {TraceKind::Span}},
      {"note", {TraceKind::Note}},
  };
  return groups;
}

double Microseconds(uint64_t ns) {
  return ns / 1000.0;
}

nlohmann::json Metadata(const char* what, int tid, const std::string& name) {
  return {{"ph", "M"}, {"name", what}, {"pid", kProcess}, {"tid", tid}, {"args", {{"name", name}}}};
}

}  // namespace

std::string TraceKindNames() {
  std::string names = "all";
  for (const auto& [name, kinds] : KindGroups()) names += "," + name;
  return names;
}

std::set<TraceKind> ParseTraceKinds(const std::string& filter) {
  std::set<TraceKind> kinds;
  size_t start = 0;
  while (start <= filter.size()) {
    const size_t comma = std::min(filter.find(',', start), filter.size());
    const std::string name = filter.substr(start, comma - start);
    start = comma + 1;
    if (name.empty() && filter.empty()) break;
    if (name == "all") {
      for (const auto& [group, members] : KindGroups()) kinds.insert(members.begin(), members.end());
      continue;
    }
    if (auto it = KindGroups().find(name); it != KindGroups().end()) {
      kinds.insert(it->second.begin(), it->second.end());
      continue;
    }
    bool found = false;  // an exact kind such as io-write
    for (uint8_t raw = 0; raw <= static_cast<uint8_t>(TraceKind::Note); ++raw) {
      if (sim::TraceKindName(static_cast<TraceKind>(raw)) == name) {
        kinds.insert(static_cast<TraceKind>(raw));
        found = true;
      }
    }
    if (!found) {
      throw sim::ConfigError(
          fmt::format("--trace: unknown kind '{}' (kinds: {}, or an exact kind such as io-write)", name,
                      TraceKindNames()));
    }
  }
  if (kinds.empty()) throw sim::ConfigError("--trace: name at least one kind, or none for all");
  return kinds;
}

nlohmann::json TimelineJson(const sim::BootResult& result, const std::vector<sim::FunctionEvent>& calls) {
  nlohmann::json events = nlohmann::json::array();
  events.push_back(Metadata("process_name", 0, "peisim boot: " + result.machine->PlatformName()));
  events.push_back(Metadata("thread_name", kModuleTrack, "module"));
  events.push_back(Metadata("thread_name", kWaitTrack, "waits"));
  events.push_back(Metadata("thread_name", kBusTrack, "bus"));
  events.push_back(Metadata("thread_name", kServiceTrack, "services and PPIs"));

  // Function calls as complete spans. A boot that ends inside the module (reset, fault) leaves calls
  // open: they end with the boot.
  struct Open {
    const void* function;
    uint64_t beginNs;
  };
  std::vector<Open> stack;
  auto close = [&](const Open& open, uint64_t endNs) {
    events.push_back({{"ph", "X"},
                      {"name", sim::FunctionName(open.function)},
                      {"cat", "module"},
                      {"pid", kProcess},
                      {"tid", kModuleTrack},
                      {"ts", Microseconds(open.beginNs)},
                      {"dur", Microseconds(endNs - open.beginNs)}});
  };
  for (const auto& call : calls) {
    if (call.enter) {
      stack.push_back({call.function, call.timeNs});
      continue;
    }
    // Unwind to the matching entry; calls left by an exception close here too.
    while (!stack.empty()) {
      const Open open = stack.back();
      stack.pop_back();
      close(open, call.timeNs);
      if (open.function == call.function) break;
    }
  }
  while (!stack.empty()) {
    close(stack.back(), result.virtualTimeNs);
    stack.pop_back();
  }

  for (const auto& event : result.Events()) {
    const std::string kind(sim::TraceKindName(event.kind));
    if (event.kind == TraceKind::Span) {
      events.push_back({{"ph", "X"},
                        {"name", event.detail},
                        {"cat", "wait"},
                        {"pid", kProcess},
                        {"tid", kWaitTrack},
                        {"ts", Microseconds(event.timeNs)},
                        {"dur", Microseconds(event.value)}});
      continue;
    }
    const bool service =
        event.kind == TraceKind::Service || event.kind == TraceKind::Ppi || event.kind == TraceKind::Note;
    nlohmann::json args = {{"address", Hex(event.address)}, {"value", Hex(event.value)}};
    if (event.width != 0) args["width"] = event.width;
    if (!event.detail.empty()) args["detail"] = event.detail;
    events.push_back(
        {{"ph", "i"},
         {"s", "t"},
         {"name",
          service && !event.detail.empty() ? event.detail : fmt::format("{} {}", kind, Hex(event.address))},
         {"cat", kind},
         {"pid", kProcess},
         {"tid", service ? kServiceTrack : kBusTrack},
         {"ts", Microseconds(event.timeNs)},
         {"args", std::move(args)}});
  }
  return {{"traceEvents", std::move(events)},
          {"displayTimeUnit", "ns"},
          {"otherData",
           {{"outcome", std::string(sim::OutcomeName(result.outcome))},
            {"virtual_time_us", Microseconds(result.virtualTimeNs)}}}};
}

}  // namespace peisim
