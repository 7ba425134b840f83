#include <fmt/format.h>

#include <iostream>
#include <ostream>

#include "Commands.h"
#include "EngineOptions.h"
#include "QemuFoundation.h"
#include "Timeline.h"
#include "reports/FunctionTrace.h"

namespace peisim {

namespace {

// --expect OUTCOME[,STATUS]: the end a CI job wants; the status by name (EFI_NOT_FOUND, NOT_FOUND) or number.
struct ExpectedEnd {
  sim::Outcome outcome;
  std::optional<EFI_STATUS> status;
};

std::optional<ExpectedEnd> ParseExpectedEnd(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const auto comma = text.find(',');
  const std::string outcomeText = text.substr(0, comma);
  std::optional<ExpectedEnd> expected;
  std::string names;
  for (sim::Outcome outcome : {sim::Outcome::Published, sim::Outcome::Returned, sim::Outcome::Reset,
                               sim::Outcome::Halted, sim::Outcome::Fault, sim::Outcome::NotRun}) {
    names += (names.empty() ? "" : ", ") + std::string(sim::OutcomeName(outcome));
    if (outcomeText == sim::OutcomeName(outcome)) expected = ExpectedEnd{outcome, std::nullopt};
  }
  if (!expected) throw sim::ConfigError(fmt::format("--expect {}: the outcome is one of {}", text, names));
  if (comma == std::string::npos) return expected;
  std::string statusText = text.substr(comma + 1);
  for (char& c : statusText) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (statusText.rfind("EFI_", 0) != 0 && !statusText.empty() && !std::isdigit(static_cast<unsigned char>(statusText[0])))
    statusText = "EFI_" + statusText;
  // Every status the simulator names, then a number.
  for (EFI_STATUS status = 0; status <= 0x20; ++status) {
    for (EFI_STATUS value : {status, status | EFI_STATUS{1} << (sizeof(EFI_STATUS) * 8 - 1)}) {
      if (sim::StatusName(value) == statusText) expected->status = value;
    }
  }
  if (!expected->status) {
    size_t consumed = 0;
    try {
      const uint64_t number = std::stoull(statusText, &consumed, 0);
      if (consumed == statusText.size() && number <= UINT32_MAX) expected->status = static_cast<EFI_STATUS>(number);
    } catch (const std::exception&) {
    }
  }
  if (!expected->status)
    throw sim::ConfigError(fmt::format("--expect {}: the status is a name such as EFI_NOT_FOUND or a number", text));
  return expected;
}

// The boot's end against the expected one: a mismatch ends the command with status 1 and one line.
void CheckExpectedEnd(const ExpectedEnd& expected, const sim::BootResult& result, bool hasStatus) {
  const bool outcomeMatches = result.outcome == expected.outcome;
  const bool statusMatches = !expected.status || (hasStatus && result.status == *expected.status);
  if (outcomeMatches && statusMatches) return;
  std::string ended(sim::OutcomeName(result.outcome));
  if (expected.status) ended += hasStatus ? "," + sim::StatusName(result.status) : " (no status from the emulator)";
  std::string wanted(sim::OutcomeName(expected.outcome));
  if (expected.status) wanted += "," + sim::StatusName(*expected.status);
  throw std::runtime_error(fmt::format("the boot ended {}, expected {}", ended, wanted));
}

}  // namespace

void AddBootCommand(CLI::App& app, const Console& console) {
  auto* command =
      app.add_subcommand("boot", "Boot the module on a simulated platform and show the published policy");
  struct Settings {
    PlatformOptions options;
    bool json = false;
    std::string trace;
    std::string timeline;
    std::string tpm;
    std::string foundation = "sim";
    std::string expect;
    EngineOptions engine;
  };
  auto settings = CommandSettings<Settings>(*command);
  settings->options.AddTo(*command);
  AddFoundationOption(*command, settings->foundation);
  settings->engine.AddTo(*command);
  command
      ->add_option(
          "--tpm", settings->tpm,
          "TPM backend: builtin (answers from the description) or swtpm (a private software TPM of the "
          "platform's family, started and stopped around the boot)")
      ->check(CLI::IsMember({"builtin", "swtpm"}));
  command->add_flag("--json", settings->json, "Print one JSON document");
  command
      ->add_option(
          "--trace", settings->trace,
          "Print the trace, one line per event in virtual time; optionally only some kinds: --trace=" +
              TraceKindNames() +
              ". The turns of a poll that repeat are one note, unless the kinds name 'all', which lists "
              "every event")
      ->expected(0, 1)
      ->default_str("");
  command->add_option("--timeline", settings->timeline,
                      "Write the boot as a Chrome trace-event JSON file (Perfetto, chrome://tracing)");
  command->add_option(
      "--expect", settings->expect,
      "Exit with status 1 (one line on stderr) unless the boot ends so: OUTCOME[,STATUS], such as "
      "published or returned,EFI_NOT_FOUND");
  command->callback([command, settings, &console]() {
    const Settings& given = *settings;
    std::ostream& out = *console.out;
    const std::optional<ExpectedEnd> expected = ParseExpectedEnd(given.expect);
    std::set<sim::TraceKind> kinds;
    if (command->count("--trace") > 0) kinds = ParseTraceKinds(given.trace.empty() ? "all" : given.trace);
    std::ostringstream notes;
    sim::PlatformDescription description = given.options.Build(given.json ? nullptr : &notes);
    if (!given.tpm.empty()) description.Define("tpm.backend", fmt::format("\"{}\"", given.tpm));
    if (given.foundation == "qemu") {
      if (given.engine.Emulated()) throw sim::ConfigError("--engine image needs peisim's own foundation");
      if (command->count("--trace") > 0 || !given.timeline.empty())
        throw sim::ConfigError("--trace and --timeline need peisim's own foundation");
      const EmulatedBoot emulated = BootInEmulator(description, std::cerr);
      PrintEmulatedBoot(emulated, given.json, notes.str(), out);
      if (expected) CheckExpectedEnd(*expected, emulated.result, false);
      return;
    }
    const bool tracing = !kinds.empty() || !given.timeline.empty();
    std::optional<sim::FunctionRecorder> calls;
    if (!given.timeline.empty()) calls.emplace();
    sim::BootOptions bootOptions;
    bootOptions.trace = tracing;
    bootOptions.traceRepeats = ("," + given.trace + ",").find(",all,") != std::string::npos;
    const sim::BootResult result = given.engine.Boot(given.engine.Chosen(), description, bootOptions);
    if (calls) {
      const std::vector<sim::FunctionEvent> events = calls->Events();
      calls.reset();
      WriteFileAtomically(given.timeline, TimelineJson(result, events).dump() + "\n", &out);
    }
    if (given.timeline == "-") {
      // Standard output carries the timeline alone.
    } else if (given.json) {
      out << BootJson(result, kinds).dump(2) << "\n";
    } else {
      out << notes.str();
      PrintBootText(result, out, kinds);
    }
    if (expected) CheckExpectedEnd(*expected, result, true);
  });
}

}  // namespace peisim
