// peisim explain: which policy fields each Setup byte drives, and how.
#include <fmt/format.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <ostream>

#include "Commands.h"
#include "EngineOptions.h"
#include "Explain.h"
#include "ExplainPage.h"
#include "Workers.h"
#include "machine/NumberText.h"
#include "modules/VariableStore.h"
#include "reports/PolicyLayout.h"

namespace peisim {

namespace {

// The limit here is the largest Setup variable the store knows, not this platform's. ExplainOffset
// checks against the real size once there is a baseline, so an offset can pass here and still be
// refused there.
uint32_t ParseOffset(const std::string& text) {
  const std::optional<uint64_t> value = sim::ParseNumber(text, sim::VariableStore::kSetupSize - 1);
  if (!value) {
    throw sim::ConfigError(fmt::format("explain {}: the offset must be a number 0..{:#x}", text,
                                       sim::VariableStore::kSetupSize - 1));
  }
  return static_cast<uint32_t>(*value);
}

// "1 offset", "2 offsets".
std::string Counted(size_t count, const char* noun) {
  return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

// The probes become an object keyed by the probe value in hexadecimal. Explain fills in each probe
// for a driven field, so the keys are the same for all fields.
Json OffsetJson(const OffsetExplanation& explanation) {
  Json drives = Json::array();
  for (const auto& driven : explanation.driven) {
    Json probes = Json::object();
    for (const auto& [value, text] : driven.probes) probes[Hex(value)] = text;
    drives.push_back(
        {{"name", driven.name}, {"baseline", driven.baselineValue}, {"probes", std::move(probes)}});
  }
  return {{"offset", Hex(explanation.offset)},
          {"baseline_byte", Hex(explanation.baselineByte)},
          {"drives", drives}};
}

// The widths in the formats count the "0x": offset 0x1a prints as 0x01a and byte 5 as 0x05, which
// keeps the columns aligned.
void PrintOffset(const OffsetExplanation& explanation, std::ostream& out) {
  if (explanation.driven.empty()) {
    out << fmt::format("Setup {:#05x} (baseline {:#04x}): drives nothing\n", explanation.offset,
                       explanation.baselineByte);
    return;
  }
  out << fmt::format("Setup {:#05x} (baseline {:#04x}): drives {}\n", explanation.offset,
                     explanation.baselineByte, explanation.driven.size());
  for (const auto& driven : explanation.driven) {
    std::string probes;
    for (const auto& [value, text] : driven.probes) probes += fmt::format("  {:#04x}:{}", value, text);
    out << fmt::format("  {:<44} baseline {}  |{}\n", driven.name, driven.baselineValue, probes);
  }
}

// The whole map, by block then field, both in layout order (boot-wide facts last): field -> the offsets
// that drive it.
using FieldDrivers = std::vector<std::pair<std::string, std::vector<uint32_t>>>;
std::vector<std::pair<std::string, FieldDrivers>> ByBlock(const std::vector<OffsetExplanation>& map) {
  // Turns the map round, from offset -> fields to block -> field -> offsets. The offsets of a
  // field keep the order of `map`, ascending when it comes from ExplainAll.
  std::map<std::string, std::map<std::string, std::vector<uint32_t>>> found;
  for (const auto& explanation : map) {
    for (const auto& driven : explanation.driven) {
      const auto [block, field] = SplitDrivenName(driven.name);
      found[block][field].push_back(explanation.offset);
    }
  }
  std::vector<std::pair<std::string, FieldDrivers>> grouped;
  // Moves one block from `found` to `grouped`, if it is there: first the fields named in `order`,
  // then the rest by name. What has been taken is erased, so no block or field comes out twice.
  auto take = [&](const std::string& block, const std::vector<std::string>& order) {
    auto it = found.find(block);
    if (it == found.end()) return;
    FieldDrivers fields;
    for (const auto& name : order) {
      if (auto field = it->second.find(name); field != it->second.end()) {
        fields.emplace_back(name, std::move(field->second));
        // Erased once its drivers are moved out, or the loop over the leftovers would add the
        // field again with an empty list.
        it->second.erase(field);
      }
    }
    for (auto& [name, drivers] : it->second) fields.emplace_back(name, std::move(drivers));  // e.g. ".bytes"
    grouped.emplace_back(block, std::move(fields));
    // Has to be the last step: when called from the final loop, `block` refers to the key inside
    // this very entry and dangles after the erase.
    found.erase(it);
  };
  // Blocks the layout knows come first, in its order. The loop after this one drains what is left,
  // by block name and with an empty `order`, so fields there are sorted by name too.
  for (const auto& spec : sim::PolicyBlockSpecs()) {
    std::vector<std::string> order;
    for (const auto& field : spec.fields) order.push_back(field.name);
    take(spec.name, order);
  }
  while (!found.empty()) take(found.begin()->first, {});
  return grouped;
}

// --html and --csv: the map written to files. Standard output carries one document: a map given "-", or
// the JSON, or else a line for each file written. Returns whether any file was asked for.
bool WriteMapFiles(const std::string& html, const std::string& csv, bool json,
                   const sim::PlatformDescription& description, const std::vector<OffsetExplanation>& map,
                   const ExplainBoot& boot, std::ostream& out) {
  // With --html map.html --csv - the page is written without a word, as a line about it would land
  // in the middle of the CSV.
  const bool announce = !json && html != "-" && csv != "-";
  if (!html.empty()) {
    // The waits bar needs the baseline's waits as spans: one more boot, traced.
    const sim::BootResult traced = boot(description, sim::BootOptions{.trace = true, .reports = false});
    // The page keeps a pointer to `traced`, so it has to be rendered before this block ends.
    MapPage page{traced.machine->PlatformName(), SetupSize(traced), map, &traced};
    WriteFileAtomically(html, ExplainHtml(page), &out);
    if (announce) out << fmt::format("explain: wrote {} ({})\n", html, Counted(map.size(), "offset"));
  }
  if (!csv.empty()) {
    WriteFileAtomically(csv, ExplainCsv(map), &out);
    if (announce) out << fmt::format("explain: wrote {} ({})\n", csv, Counted(map.size(), "offset"));
  }
  return !html.empty() || !csv.empty();
}

}  // namespace

// Registers the subcommand; the work is done in the callback, which CLI11 runs while parsing,
// after this function has returned. That is why `settings` is captured by value, while `console`
// is captured by reference and has to outlive the parse.
void AddExplainCommand(CLI::App& app, const Console& console) {
  auto* command = app.add_subcommand(
      "explain",
      "For each Setup byte, which policy fields it drives: boots with the byte at 0, 1, 2, 3, 0x80 and "
      "0xFF and compares each boot with the baseline");
  struct Settings {
    PlatformOptions options;
    std::vector<std::string> offsets;
    bool all = false;
    bool json = false;
    // Used with --all only; offsets given one by one are probed in this process.
    unsigned jobs = DefaultJobs();
    std::string html;
    std::string csv;
    EngineOptions engine;
  };
  auto settings = CommandSettings<Settings>(*command);
  settings->options.AddTo(*command, "", "the baseline");
  settings->engine.AddTo(*command);
  command->add_option("offsets", settings->offsets, "Setup offsets (decimal or 0x-hexadecimal)")
      ->type_name("OFFSET");
  command->add_flag("--all", settings->all, "Build the map of every offset, grouped by block");
  command->add_flag("--json", settings->json, "Print one JSON document");
  command->add_option("--jobs,-j", settings->jobs, "Worker processes for --all (default: one per processor)")
      ->type_name("N")
      ->check(CLI::Range(1u, 256u));
  command
      ->add_option("--html", settings->html,
                   "Write the map as one self-contained page: the offsets as a grid coloured by block, "
                   "their fields on hover or click, a filter, the baseline's waits (- for standard "
                   "output)")
      ->type_name("FILE");
  command
      ->add_option("--csv", settings->csv,
                   "Write the map as CSV: one row per offset and field it drives (- for standard output)")
      ->type_name("FILE");
  command->callback([settings, &console]() {
    // Bound by position, in the order Settings declares its members. A member added or moved there
    // has to follow here: swapping two of the same type, such as html and csv, would still
    // compile.
    const auto& [options, offsets, all, json, jobs, html, csv, engine] = *settings;
    std::ostream& out = *console.out;
    std::ostream& err = *console.err;
    // Equal means neither or both were given: no offsets without --all is false == false, offsets
    // with --all is true == true. Both cases are refused.
    if (all == !offsets.empty()) throw sim::ConfigError("explain: give one or more offsets, or --all");
    // The conditions add up as 0 or 1: --json with --csv - gives 2 and is refused, while --json
    // with --csv map.csv gives 1.
    if ((html == "-") + (csv == "-") + json > 1)
      throw sim::ConfigError("explain: only one of --json, --html - and --csv - can go to standard output");
    RefuseSameFiles(options.Inputs(), {{"--html", html}, {"--csv", csv}});
    std::vector<uint32_t> wanted;
    wanted.reserve(offsets.size());
    // All offsets are parsed before the first boot, so one bad offset ends the command before any
    // time is spent or a file written.
    for (const auto& text : offsets) wanted.push_back(ParseOffset(text));
    const sim::PlatformDescription description = options.Build();
    // Every boot, the baseline's and each probe's, with the engine chosen.
    const ExplainBoot boot = [&chosen = engine](const sim::PlatformDescription& platform,
                                                const sim::BootOptions& bootOptions) {
      // EngineOptions reads the image at the first image boot and keeps its bytes, so the
      // baseline's boot pays for the probes that follow.
      return chosen.Boot(chosen.Chosen(), platform, bootOptions);
    };

    if (!all) {
      // One baseline serves all the offsets asked for. Its options match those BootProbe uses, so
      // that a difference comes from the byte and not from how the boot was run.
      const sim::BootResult baseline = boot(description, sim::BootOptions{.trace = false, .reports = false});
      std::vector<OffsetExplanation> explained;
      explained.reserve(wanted.size());
      // Keeps the order of the command line; an offset given twice is probed and reported twice.
      for (uint32_t offset : wanted) explained.push_back(ExplainOffset(description, baseline, offset, boot));
      // A file takes the place of the text listing but not of the JSON: --csv map.csv --json
      // yields both.
      if (WriteMapFiles(html, csv, json, description, explained, boot, out) && !json) return;
      Json list = Json::array();
      for (const auto& explanation : explained) {
        if (json) {
          list.push_back(OffsetJson(explanation));
        } else {
          PrintOffset(explanation, out);
        }
      }
      if (json) {
        Json document = Document();
        document["offsets"] = std::move(list);
        out << document.dump(2) << "\n";
      }
      return;
    }

    // The terminal check is about the process's standard error, so it says something about `err`
    // only when that is std::cerr itself. Elsewhere the carriage returns would end up as clutter
    // in a file or buffer.
    const bool showProgress = &err == &std::cerr && ::isatty(STDERR_FILENO);
    const std::vector<OffsetExplanation> map =
        ExplainAll(description, showProgress ? &err : nullptr, jobs, boot);
    if (WriteMapFiles(html, csv, json, description, map, boot, out) && !json) return;
    const auto grouped = ByBlock(map);
    if (json) {
      Json document = Document();
      document["offsets"] = Json::array();
      for (const auto& explanation : map) {
        // Offsets that drive nothing are left out here, whereas offsets asked for by number are
        // listed even with empty "drives".
        if (!explanation.driven.empty()) document["offsets"].push_back(OffsetJson(explanation));
      }
      // The same facts seen from the other side: for each block and field, the offsets that drive
      // it.
      Json blocks = Json::object();
      for (const auto& [block, fields] : grouped) {
        for (const auto& [field, drivers] : fields) {
          Json list = Json::array();
          for (uint32_t offset : drivers) list.push_back(Hex(offset));
          blocks[block][field] = std::move(list);
        }
      }
      document["blocks"] = std::move(blocks);
      out << document.dump(2) << "\n";
      return;
    }
    size_t driving = 0;
    for (const auto& explanation : map) driving += explanation.driven.empty() ? 0 : 1;
    out << fmt::format("{} of {} Setup offsets drive something\n", driving, map.size());
    for (const auto& [block, fields] : grouped) {
      out << fmt::format("\n{}\n", block);
      for (const auto& [field, drivers] : fields) {
        // A line reads from effect to cause: the field, then "<-" and its offsets, such as "<-
        // 0x01a 0x01b".
        std::string list;
        for (uint32_t offset : drivers) list += fmt::format(" {:#05x}", offset);
        out << fmt::format("  {:<40} <-{}\n", field, list);
      }
    }
  });
}

}  // namespace peisim
