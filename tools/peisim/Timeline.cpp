#include "Timeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "Commands.h"
#include "Version.h"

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

// A time in the format's microseconds that gives back exactly `ns` when a viewer multiplies it by 1000
// and truncates (or rounds) to whole nanoseconds: the nearest double to ns / 1000 may lie just below it
// (2.6 is 2.59999...), which would move an event 1 ns earlier and break the nesting of spans.
double Microseconds(uint64_t ns) {
  // In double precision, as viewers compute: stored, so that the x87 unit of an i386 build keeps no more.
  volatile double us = static_cast<double>(ns) / 1000.0;
  for (;;) {
    volatile double product = us * 1000.0;
    if (product >= static_cast<double>(ns)) return us;
    us = std::nextafter(us, HUGE_VAL);
  }
}

nlohmann::ordered_json Metadata(const char* what, int tid, const std::string& name) {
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

void WriteTimeline(const sim::BootResult& result, const std::vector<sim::FunctionEvent>& calls,
                   std::ostream& out, const FunctionNamer& name) {
  const FunctionNamer functionName = name ? name : FunctionNamer(sim::FunctionName);
  // Written event by event: a boot that polls a dead device for long makes hundreds of thousands of
  // events even with its repeated turns folded (--every-turn), too many to build as one document first.
  bool first = true;
  auto put = [&](const nlohmann::ordered_json& event) {
    out << (first ? "{\"traceEvents\":[" : ",") << event.dump();
    first = false;
  };
  put(Metadata("process_name", 0, "peisim boot: " + result.machine->PlatformName()));
  put(Metadata("thread_name", kModuleTrack, "module"));
  put(Metadata("thread_name", kWaitTrack, "waits"));
  put(Metadata("thread_name", kBusTrack, "bus"));
  put(Metadata("thread_name", kServiceTrack, "services and PPIs"));

  // Spans are begin/end pairs in the order they happen on their track, so that their nesting is given by
  // that order and not by comparing times: calls that take no virtual time nest as they ran.
  auto edge = [&](const char* phase, const std::string& name, const char* category, int track, uint64_t ns) {
    put({{"ph", phase},
         {"name", name},
         {"cat", category},
         {"pid", kProcess},
         {"tid", track},
         {"ts", Microseconds(ns)}});
  };

  // Function calls. A boot that ends inside the module (reset, fault) leaves calls open: they end with
  // the boot.
  std::vector<const void*> stack;
  for (const auto& call : calls) {
    if (call.enter) {
      stack.push_back(call.function);
      edge("B", functionName(call.function), "module", kModuleTrack, call.timeNs);
      continue;
    }
    // Unwind to the matching entry; calls left by an exception close here too.
    while (!stack.empty()) {
      const void* open = stack.back();
      stack.pop_back();
      edge("E", functionName(open), "module", kModuleTrack, call.timeNs);
      if (open == call.function) break;
    }
  }
  while (!stack.empty()) {
    edge("E", functionName(stack.back()), "module", kModuleTrack, result.virtualTimeNs);
    stack.pop_back();
  }

  // Waits are recorded as they end, the inner one first: put them in begin order, a wait before the
  // ones it contains (an outer wait that begins and ends with an inner one was recorded after it).
  struct Wait {
    uint64_t beginNs, endNs;
    size_t recorded;
    const std::string* name;
  };
  std::vector<Wait> waits;
  for (const auto& event : result.Events()) {
    if (event.kind == TraceKind::Span) {
      waits.push_back({event.timeNs, event.timeNs + event.value, waits.size(), &event.detail});
    }
  }
  // The turns of a poll that repeat are one span, named with how many turns and events it stands for.
  std::vector<std::string> foldNames;
  foldNames.reserve(result.machine->Folds().size());
  for (const sim::FoldedTurns& fold : result.machine->Folds()) {
    foldNames.push_back(fmt::format("poll: {} more turn{} ({} event{} not listed)", fold.turns,
                                    fold.turns == 1 ? "" : "s", fold.events, fold.events == 1 ? "" : "s"));
    waits.push_back({fold.beginNs, fold.endNs, waits.size(), &foldNames.back()});
  }
  std::sort(waits.begin(), waits.end(), [](const Wait& a, const Wait& b) {
    if (a.beginNs != b.beginNs) return a.beginNs < b.beginNs;
    if (a.endNs != b.endNs) return a.endNs > b.endNs;
    return a.recorded > b.recorded;
  });
  std::vector<const Wait*> open;
  for (const auto& wait : waits) {
    while (!open.empty() && open.back()->endNs < wait.endNs) {  // ended before this one: a sibling
      edge("E", *open.back()->name, "wait", kWaitTrack, open.back()->endNs);
      open.pop_back();
    }
    edge("B", *wait.name, "wait", kWaitTrack, wait.beginNs);
    open.push_back(&wait);
  }
  while (!open.empty()) {
    edge("E", *open.back()->name, "wait", kWaitTrack, open.back()->endNs);
    open.pop_back();
  }

  for (const auto& event : result.Events()) {
    const std::string kind(sim::TraceKindName(event.kind));
    if (event.kind == TraceKind::Span) continue;
    const bool service =
        event.kind == TraceKind::Service || event.kind == TraceKind::Ppi || event.kind == TraceKind::Note;
    nlohmann::ordered_json args = {{"address", Hex(event.address)}, {"value", Hex(event.value)}};
    if (event.width != 0) args["width"] = event.width;
    if (!event.detail.empty()) args["detail"] = event.detail;
    put({{"ph", "i"},
         {"s", "t"},
         {"name",
          service && !event.detail.empty() ? event.detail : fmt::format("{} {}", kind, Hex(event.address))},
         {"cat", kind},
         {"pid", kProcess},
         {"tid", service ? kServiceTrack : kBusTrack},
         {"ts", Microseconds(event.timeNs)},
         {"args", std::move(args)}});
  }
  out << "],\"displayTimeUnit\":\"ns\",\"otherData\":"
      << nlohmann::ordered_json{{"peisim", VersionJson()},
                                {"outcome", std::string(sim::OutcomeName(result.outcome))},
                                {"virtual_time_us", Microseconds(result.virtualTimeNs)}}
             .dump()
      << "}\n";
}

}  // namespace peisim
