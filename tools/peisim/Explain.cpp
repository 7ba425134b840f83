/*
 * Finds what a Setup byte influences by experiment: it boots the platform with that one byte set
 * to a series of values, compares each boot with the baseline boot, and gathers the names that
 * changed with their value at each probe. One ProbeDescription serves many offsets in turn, so an
 * offset has to be restored before the next one is probed. The whole map is made either by a plain
 * loop or in worker processes, whose results come back as one JSON line per offset and are parsed
 * again in the parent.
 */
#include "Explain.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "Compare.h"
#include "Workers.h"
#include "modules/VariableStore.h"
#include "services/Guids.h"

namespace peisim {

namespace {

// Calling an empty std::function would throw, so an empty `boot` selects sim::Boot here.
// ExplainAll's baseline and the probes both come through this function and so share the same
// options.
sim::BootResult BootProbe(const ExplainBoot& boot, const sim::PlatformDescription& description) {
  const sim::BootOptions options{.trace = false, .reports = false};
  return boot ? boot(description, options) : sim::Boot(description, options);
}

// Only what the module made of the byte: the devices' reports and the virtual time are left out.
constexpr CompareOptions kExplainCompare{.deviceReports = false, .virtualTime = false};

// The description of the probes: the baseline's, changed in place one byte at a time. Changing one copy
// (and never a shared one) keeps each probe from copying the whole description.
class ProbeDescription {
 public:
  ProbeDescription(const sim::PlatformDescription& baseline, const ExplainBoot& boot)
      : description_(baseline), boot_(boot) {}
  // The byte stays defined after the boot. Further probes of the same offset just define it again,
  // but Restore is needed before another offset is tried.
  sim::BootResult BootWithByte(uint32_t offset, uint8_t value) {
    description_.DefineNumbered("setup.bytes", offset, value);
    return BootProbe(boot_, description_);
  }
  // Back to the baseline's Setup: the byte the baseline had, from its file, bytes table or zeros.
  void Restore(uint32_t offset, const sim::PlatformDescription& baseline) {
    // Dropping the override is enough for a byte that came from the file or from the zeros; one
    // listed in the baseline's own table has to be defined again, which the loop does.
    description_.RemoveNumbered("setup.bytes", offset);
    const sim::ConfigNode bytes = baseline.Root().Table("setup").Table("bytes");
    for (const std::string& key : bytes.Keys()) {
      // Matches by the key's number rather than its text, so the spelling of the offset in the
      // table does not matter.
      if (bytes.KeyNumber(key, UINT32_MAX) == offset) {
        description_.DefineNumbered("setup.bytes", offset, bytes.Unsigned(key, 0, 0xFF));
      }
    }
  }

 private:
  sim::PlatformDescription description_;
  // A reference, not a copy: the caller's ExplainBoot has to outlive this object.
  const ExplainBoot& boot_;
};

// Declared ahead because ExplainOffset, which belongs outside the unnamed namespace, calls it
// before its definition.
OffsetExplanation Explain(ProbeDescription& probes, const sim::PlatformDescription& description,
                          const sim::BootResult& baseline, uint32_t offset);

}  // namespace

// Null when the machine has no variable store; the callers below read null as a Setup variable of
// no bytes.
const sim::VariableStore::Variable* SetupVariable(const sim::BootResult& baseline) {
  const auto* store = baseline.machine->Find<sim::VariableStore>();
  if (store == nullptr) return nullptr;
  std::array<uint8_t, 16> guid{};
  std::memcpy(guid.data(), &kSetupVariableGuid, guid.size());
  return store->Find(u"Setup", guid);
}

uint8_t BaselineSetupByte(const sim::BootResult& baseline, uint32_t offset) {
  const auto* setup = SetupVariable(baseline);
  // A 0 may be a stored zero or an offset past the end; SetupSize tells the two apart.
  return setup != nullptr && offset < setup->data.size() ? setup->data[offset] : 0;
}

uint32_t SetupSize(const sim::BootResult& baseline) {
  const auto* setup = SetupVariable(baseline);
  return setup != nullptr ? static_cast<uint32_t>(setup->data.size()) : 0;
}

OffsetExplanation ExplainOffset(const sim::PlatformDescription& description, const sim::BootResult& baseline,
                                uint32_t offset, const ExplainBoot& boot) {
  // Copies the whole description on each call, which ExplainAll avoids by keeping one
  // ProbeDescription for many offsets.
  ProbeDescription probes(description, boot);
  return Explain(probes, description, baseline, offset);
}

namespace {

OffsetExplanation Explain(ProbeDescription& probes, const sim::PlatformDescription& description,
                          const sim::BootResult& baseline, uint32_t offset) {
  const uint32_t size = SetupSize(baseline);
  // With a variable of 0x10 bytes, 0x0F is accepted and 0x10 throws; without a Setup variable the
  // size is 0 and no offset passes.
  if (offset >= size) {
    throw sim::ConfigError(
        fmt::format("Setup offset {:#x} is beyond the platform's Setup variable ({} bytes)", offset, size));
  }
  OffsetExplanation explanation;
  explanation.offset = offset;
  explanation.baselineByte = BaselineSetupByte(baseline, offset);
  // One entry per value of kProbeValues, in its order: the loop at the end pairs the two by index.
  std::vector<std::vector<Change>> changesPerProbe;
  for (uint8_t value : kProbeValues) {
    // This probe would repeat the baseline. The empty list keeps the indexes aligned: with a
    // baseline byte of 0x01 there are five boots, and the entry for 0x01 later gets the baseline
    // value.
    if (value == explanation.baselineByte) {
      changesPerProbe.emplace_back();
      continue;
    }
    const sim::BootResult probe = probes.BootWithByte(offset, value);
    changesPerProbe.push_back(CompareBoots(baseline, probe, kExplainCompare));
    for (const auto& change : changesPerProbe.back()) {
      // A field changed by several probes is listed once, at the place where it first turned up.
      bool known = false;
      for (const auto& driven : explanation.driven) known = known || driven.name == change.name;
      if (!known) explanation.driven.push_back({change.name, change.before, {}});
    }
  }
  // Each driven field's value at every probe: what the probe changed it to, or the baseline value.
  for (auto& driven : explanation.driven) {
    // A field that is "0" in the baseline and changes to "1" only at 0x80 gets 0, 0, 0, 0, 1, 0.
    for (size_t i = 0; i < std::size(kProbeValues); ++i) {
      std::string value = driven.baselineValue;
      for (const auto& change : changesPerProbe[i]) {
        if (change.name == driven.name) value = change.after;
      }
      driven.probes.emplace_back(kProbeValues[i], std::move(value));
    }
  }
  // Has to follow the last boot: the next offset uses the same `probes`, and a leftover 0xFF would
  // take part in all its comparisons.
  probes.Restore(offset, description);
  return explanation;
}

}  // namespace

namespace {

// Writes at each 50th offset and at the last one: with 120 offsets, at 50, 100 and 120. The
// leading carriage return makes each line overwrite the one before.
void ShowProgress(std::ostream* progress, uint32_t done, uint32_t total) {
  if (progress != nullptr && (done % 50 == 0 || done == total)) {
    *progress << fmt::format("\rexplain: {} of {} offsets", done, total) << std::flush;
  }
}

// The progress line is overwritten with blanks, so that what follows on the terminal starts on a clean line,
// then one line says what was done.
void EndProgress(std::ostream* progress, uint32_t total) {
  if (progress == nullptr) return;
  // The same text as the last progress line, which is also the longest, so this many blanks cover
  // it.
  const std::string last = fmt::format("explain: {} of {} offsets", total, total);
  *progress << '\r' << std::string(last.size(), ' ') << '\r' << fmt::format("explain: {} offsets\n", total)
            << std::flush;
}

// One explanation as one line, from a worker to the parent.
std::string ToLine(const OffsetExplanation& explanation) {
  // Meaning goes by position: [offset, baseline byte, [[name, baseline, [[probe, text], ...]],
  // ...]], and FromLine reads the same order. dump() without an indent escapes line breaks inside
  // strings, so the result stays on one line.
  nlohmann::json driven = nlohmann::json::array();
  for (const auto& field : explanation.driven) {
    nlohmann::json probes = nlohmann::json::array();
    for (const auto& [value, text] : field.probes) probes.push_back({value, text});
    driven.push_back({field.name, field.baselineValue, std::move(probes)});
  }
  return nlohmann::json{explanation.offset, explanation.baselineByte, std::move(driven)}.dump();
}

OffsetExplanation FromLine(const std::string& line) {
  const nlohmann::json parsed = nlohmann::json::parse(line);
  OffsetExplanation explanation;
  explanation.offset = parsed.at(0).get<uint32_t>();
  explanation.baselineByte = parsed.at(1).get<uint8_t>();
  for (const auto& field : parsed.at(2)) {
    DrivenField driven{field.at(0).get<std::string>(), field.at(1).get<std::string>(), {}};
    for (const auto& probe : field.at(2))
      driven.probes.emplace_back(probe.at(0).get<uint8_t>(), probe.at(1).get<std::string>());
    explanation.driven.push_back(std::move(driven));
  }
  return explanation;
}

std::vector<OffsetExplanation> ExplainInWorkers(const sim::PlatformDescription& description,
                                                const sim::BootResult& baseline, uint32_t total,
                                                unsigned jobs, std::ostream* progress,
                                                const ExplainBoot& boot) {
  std::optional<ProbeDescription> probes;  // made in each worker, on its first offset
  // The first callback returns text because an object built in a worker process does not exist in
  // the parent. The baseline was booted once, before this call, and each worker compares against
  // it.
  const std::vector<std::string> lines = RunInWorkers(
      total, jobs,
      [&](size_t offset) {
        if (!probes) probes.emplace(description, boot);
        return ToLine(Explain(*probes, description, baseline, static_cast<uint32_t>(offset)));
      },
      [&](size_t done) { ShowProgress(progress, static_cast<uint32_t>(done), total); });
  EndProgress(progress, total);
  std::vector<OffsetExplanation> result;
  result.reserve(total);
  for (const auto& line : lines) result.push_back(FromLine(line));
  return result;
}

}  // namespace

std::pair<std::string, std::string> SplitDrivenName(const std::string& name) {
  // Splits at the first dot only: "A.b.c" gives "A" and "b.c". A space before the dot marks a
  // phrase rather than a block name, so such a name stays whole under "boot".
  const auto dot = name.find('.');
  if (dot == std::string::npos || name.find(' ') < dot) return {"boot", name};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::vector<OffsetExplanation> ExplainAll(const sim::PlatformDescription& description, std::ostream* progress,
                                          unsigned jobs, const ExplainBoot& boot) {
  const sim::BootResult baseline = BootProbe(boot, description);
  // Every offset the platform's Setup variable has (none without one).
  const uint32_t total = std::min<uint32_t>(SetupSize(baseline), sim::VariableStore::kSetupSize);
  // Capping the jobs at `total` leaves no worker without an offset. With no offsets at all the
  // loop below returns an empty map and still closes the progress output.
  if (jobs > 1 && total > 0)
    return ExplainInWorkers(description, baseline, total, std::min(jobs, total), progress, boot);
  std::vector<OffsetExplanation> map;
  map.reserve(total);
  ProbeDescription probes(description, boot);
  for (uint32_t offset = 0; offset < total; ++offset) {
    map.push_back(Explain(probes, description, baseline, offset));
    ShowProgress(progress, offset + 1, total);
  }
  EndProgress(progress, total);
  return map;
}

}  // namespace peisim
