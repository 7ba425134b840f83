/*
 * Registers the boot command, whose options are parsed into a settings object that the command's
 * callback reads. The callback builds a platform description from them, boots the module with the
 * chosen engine or in the emulator, and prints the result as text, JSON or a timeline. The wanted
 * end is parsed before the boot but compared only after the output is written, so a failed
 * expectation still leaves its report. Option combinations refused here throw ConfigError, while a
 * boot that ended otherwise than asked throws runtime_error.
 */
#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <ostream>
#include <sstream>

#include "Commands.h"
#include "EngineOptions.h"
#include "ImageCalls.h"
#include "QemuFoundation.h"
#include "Timeline.h"
#include "machine/NumberText.h"
#include "reports/FunctionTrace.h"

namespace peisim {

namespace {

// --expect OUTCOME[,STATUS]: the end a CI job wants; the status by name (EFI_NOT_FOUND, NOT_FOUND), by
// number, or none (the pass never returned).
struct ExpectedEnd {
  sim::Outcome outcome;
  // Separates "no status given" from "none": status is empty in both cases, and only with this
  // flag set does an empty status demand that the pass did not return.
  bool checksStatus = false;
  std::optional<EFI_STATUS> status;  // none: the pass did not return
};

// Empty text means no expectation. For "returned,not_found" the text is cut at the comma, the
// status becomes NOT_FOUND and then EFI_NOT_FOUND, and the search by name finds its value. The
// status may be typed in any case, but the outcome must match exactly.
std::optional<ExpectedEnd> ParseExpectedEnd(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const auto comma = text.find(',');
  const std::string outcomeText = text.substr(0, comma);
  std::optional<ExpectedEnd> expected;
  std::string names;
  // One pass both looks for the outcome and gathers the names that the error below lists.
  for (sim::Outcome outcome : {sim::Outcome::Published, sim::Outcome::Returned, sim::Outcome::Reset,
                               sim::Outcome::Halted, sim::Outcome::Fault, sim::Outcome::NotRun}) {
    names += (names.empty() ? "" : ", ") + std::string(sim::OutcomeName(outcome));
    if (outcomeText == sim::OutcomeName(outcome)) expected = ExpectedEnd{outcome, false, std::nullopt};
  }
  if (!expected) throw sim::ConfigError(fmt::format("--expect {}: the outcome is one of {}", text, names));
  // Without a comma checksStatus stays false, so the outcome alone decides.
  if (comma == std::string::npos) return expected;
  expected->checksStatus = true;
  std::string statusText = text.substr(comma + 1);
  for (char& c : statusText) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (statusText == "NONE") return expected;  // as the output shows a pass that did not return
  // The prefix may be left out. Text that starts with a digit stays as it is, because it is tried
  // as a number further down.
  if (statusText.rfind("EFI_", 0) != 0 && !statusText.empty() &&
      !std::isdigit(static_cast<unsigned char>(statusText[0])))
    statusText = "EFI_" + statusText;
  // Every status the simulator names, then a number.
  for (EFI_STATUS status = 0; status <= 0x20; ++status) {
    // Error statuses carry the top bit, so each code is tried without and with it. With an 8-byte
    // EFI_STATUS, code 14 is tried as 14 and as 0x800000000000000E, which is EFI_NOT_FOUND.
    for (EFI_STATUS value : {status, status | EFI_STATUS{1} << (sizeof(EFI_STATUS) * 8 - 1)}) {
      if (sim::StatusName(value) == statusText) expected->status = value;
    }
  }
  // Numbers are tried only when no name matched. Typed as 0x0e, the text arrives here as 0X0E and
  // is parsed as 0x0E.
  if (!expected->status) {
    std::string number = statusText;
    if (number.rfind("0X", 0) == 0) number[1] = 'x';  // upper-cased above
    if (const auto value = sim::ParseNumber(number, UINT32_MAX))
      expected->status = static_cast<EFI_STATUS>(*value);
  }
  if (!expected->status) {
    throw sim::ConfigError(
        fmt::format("--expect {}: the status is a name such as EFI_NOT_FOUND, a number, or none", text));
  }
  return expected;
}

// The boot's end against the expected one: a mismatch ends the command with status 1 and one line.
// `statusSeen`: whether the foundation reports the pass's status at all (the emulator's does not).
void CheckExpectedEnd(const ExpectedEnd& expected, const sim::BootResult& result, bool statusSeen) {
  const bool outcomeMatches = result.outcome == expected.outcome;
  // With statusSeen false, an expectation that includes a status cannot match, not even "none": an
  // unreported status does not prove that the pass never returned.
  const bool statusMatches =
      !expected.checksStatus ||
      (statusSeen &&
       (expected.status ? result.statusKnown && result.status == *expected.status : !result.statusKnown));
  if (outcomeMatches && statusMatches) return;
  std::string ended(sim::OutcomeName(result.outcome));
  if (expected.checksStatus) {
    ended += !statusSeen          ? " (no status from the emulator)"
             : result.statusKnown ? "," + sim::StatusName(result.status)
                                  : std::string(",none");
  }
  std::string wanted(sim::OutcomeName(expected.outcome));
  if (expected.checksStatus) wanted += "," + (expected.status ? sim::StatusName(*expected.status) : "none");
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
    bool strict = false;
    bool everyTurn = false;
    EngineOptions engine;
  };
  // The options write into these fields during parsing, after this function has returned, so the
  // callback keeps its own copy of the handle.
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
      ->default_str("")
      ->type_name("KINDS");
  command
      ->add_option("--timeline", settings->timeline,
                   "Write the boot as a Chrome trace-event JSON file (Perfetto, chrome://tracing); - for "
                   "standard output")
      ->type_name("FILE");
  command->add_flag("--every-turn", settings->everyTurn,
                    "List every turn of a poll in the trace and the timeline, instead of one note (one span "
                    "in the timeline) for the turns that repeat");
  command
      ->add_option(
          "--expect", settings->expect,
          "Exit with status 1 (one line on stderr) unless the boot ends so: OUTCOME[,STATUS], such as "
          "published or returned,EFI_NOT_FOUND; STATUS none: the pass did not return")
      ->type_name("OUTCOME[,STATUS]");
  command->add_flag("--strict", settings->strict,
                    "Exit with status 1 (one line on stderr) when the boot has any note: something the pass "
                    "went without (for CI)");
  // The console is captured by reference and must outlive the parsing that runs this callback.
  command->callback([command, settings, &console]() {
    const Settings& given = *settings;
    std::ostream& out = *console.out;
    const std::optional<ExpectedEnd> expected = ParseExpectedEnd(given.expect);
    std::set<sim::TraceKind> kinds;
    // A bare --trace leaves the text empty, so its presence is told by the count. It selects the
    // same kinds as --trace=all, but given.trace stays empty, so the search for ",all," below
    // fails and repeated turns are still folded.
    if (command->count("--trace") > 0) kinds = ParseTraceKinds(given.trace.empty() ? "all" : given.trace);
    if (given.timeline == "-" && given.json)
      throw sim::ConfigError("boot: only one of --json and --timeline - can go to standard output");
    RefuseSameFiles(given.options.Inputs(), {{"--timeline", given.timeline}});
    std::ostringstream notes;
    // With --json no stream is passed, so notes stays empty and cannot mix with the document.
    sim::PlatformDescription description = given.options.Build(given.json ? nullptr : &notes);
    // The check on --tpm admits only two plain words, so the value needs no escaping between the
    // quotes.
    if (!given.tpm.empty()) description.Define("tpm.backend", fmt::format("\"{}\"", given.tpm));
    if (given.foundation == "qemu") {
      // Unsupported options are refused before the emulator is started.
      if (given.engine.Emulated()) throw sim::ConfigError("--engine image needs peisim's own foundation");
      if (command->count("--trace") > 0 || !given.timeline.empty() || given.strict)
        throw sim::ConfigError("--trace, --timeline and --strict need peisim's own foundation");
      const EmulatedBoot emulated = BootInEmulator(description, std::cerr);
      PrintEmulatedBoot(emulated, given.json, notes.str(), out);
      if (expected) CheckExpectedEnd(*expected, emulated.result, false);
      return;
    }
    // A timeline needs the trace even when --trace is absent; kinds then stays empty for the
    // printers.
    const bool tracing = !kinds.empty() || !given.timeline.empty();
    const bool image = given.engine.Chosen() == sim::Engine::Image;
    std::optional<sim::FunctionRecorder> calls;
    // Created before the boot so that it exists while the module's functions run.
    if (!given.timeline.empty() && !image) calls.emplace();
    sim::BootOptions bootOptions;
    bootOptions.trace = tracing;
    // --trace=all lists every event, as before --every-turn said so for both.
    bootOptions.traceRepeats =
        given.everyTurn || ("," + given.trace + ",").find(",all,") != std::string::npos;
    // The image has no instrumentation: its routines are watched instead, named from its linker map.
    std::optional<ImageCalls> imageCalls;
    if (!given.timeline.empty() && image) {
      const std::filesystem::path map = MapBeside(given.engine.ImagePath());
      imageCalls.emplace(given.engine.ImageBytes(), map);
      // A missing map costs only the module calls; the boot goes on.
      if (imageCalls->Empty()) {
        *console.err << fmt::format(
            "peisim: no linker map of the image at {}: the timeline shows no module calls\n", map.string());
      }
    }
    const sim::BootResult result = given.engine.Boot(given.engine.Chosen(), description, bootOptions,
                                                     imageCalls ? &imageCalls->Watch() : nullptr);
    // At most one of the two exists, and only when a timeline was asked for.
    if (calls || imageCalls) {
      std::vector<sim::FunctionEvent> events;
      FunctionNamer name;
      if (imageCalls) {
        events = imageCalls->Events();
        // The namer refers to imageCalls, which outlives the writing below.
        name = [&](const void* function) { return imageCalls->Name(function); };
      } else {
        events = calls->Events();
        // The events are already copied out, so the recorder ends before the timeline is written.
        calls.reset();
      }
      WriteOutputFile(
          given.timeline, [&](std::ostream& file) { WriteTimeline(result, events, file, name); }, &out);
    }
    if (given.timeline == "-") {
      // Standard output carries the timeline alone.
    } else if (given.json) {
      out << BootJson(result, kinds).dump(2) << "\n";
    } else {
      out << notes.str();
      PrintBootText(result, out, kinds);
    }
    // This check comes first: when it throws, the --strict check is not reached.
    if (expected) CheckExpectedEnd(*expected, result, true);
    if (given.strict && !result.notes.empty()) {
      std::string codes;
      for (const auto& note : result.notes) codes += (codes.empty() ? "" : ", ") + note.code;
      throw std::runtime_error(fmt::format("--strict: the pass went without something ({})", codes));
    }
  });
}

}  // namespace peisim
