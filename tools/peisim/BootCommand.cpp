#include <fmt/format.h>

#include <iostream>
#include <ostream>

#include "Commands.h"
#include "QemuFoundation.h"
#include "Timeline.h"
#include "reports/FunctionTrace.h"

namespace peisim {

void AddBootCommand(CLI::App& app, std::ostream& out) {
  auto* command =
      app.add_subcommand("boot", "Boot the module on a simulated platform and show the published policy");
  auto options = std::make_shared<PlatformOptions>();
  auto json = std::make_shared<bool>(false);
  auto trace = std::make_shared<std::string>();
  auto timeline = std::make_shared<std::string>();
  auto tpm = std::make_shared<std::string>();
  auto foundation = std::make_shared<std::string>("sim");
  options->AddTo(*command);
  AddFoundationOption(*command, *foundation);
  command
      ->add_option(
          "--tpm", *tpm,
          "TPM backend: builtin (answers from the description) or swtpm (a private software TPM of the "
          "platform's family, started and stopped around the boot)")
      ->check(CLI::IsMember({"builtin", "swtpm"}));
  command->add_flag("--json", *json, "Print one JSON document");
  command
      ->add_option(
          "--trace", *trace,
          "Print the trace, one line per event in virtual time; optionally only some kinds: --trace=" +
              TraceKindNames() +
              ". The turns of a poll that repeat are one note, unless the kinds name 'all', which lists "
              "every event")
      ->expected(0, 1)
      ->default_str("");
  command->add_option("--timeline", *timeline,
                      "Write the boot as a Chrome trace-event JSON file (Perfetto, chrome://tracing)");
  command->callback([command, options, json, trace, timeline, tpm, foundation, &out]() {
    std::set<sim::TraceKind> kinds;
    if (command->count("--trace") > 0) kinds = ParseTraceKinds(trace->empty() ? "all" : *trace);
    std::ostringstream notes;
    sim::PlatformDescription description = options->Build(*json ? nullptr : &notes);
    if (!tpm->empty()) description.Define("tpm.backend", fmt::format("\"{}\"", *tpm));
    if (*foundation == "qemu") {
      if (command->count("--trace") > 0 || !timeline->empty())
        throw sim::ConfigError("--trace and --timeline need peisim's own foundation");
      PrintEmulatedBoot(BootInEmulator(description, std::cerr), *json, notes.str(), out);
      return;
    }
    const bool tracing = !kinds.empty() || !timeline->empty();
    std::optional<sim::FunctionRecorder> calls;
    if (!timeline->empty()) calls.emplace();
    sim::BootOptions bootOptions;
    bootOptions.trace = tracing;
    bootOptions.traceRepeats = ("," + *trace + ",").find(",all,") != std::string::npos;
    const sim::BootResult result = sim::Boot(description, bootOptions);
    if (calls) {
      const std::vector<sim::FunctionEvent> events = calls->Events();
      calls.reset();
      WriteFileAtomically(*timeline, TimelineJson(result, events).dump() + "\n");
    }
    if (*json) {
      out << BootJson(result, kinds).dump(2) << "\n";
    } else {
      out << notes.str();
      PrintBootText(result, out, kinds);
    }
  });
}

}  // namespace peisim
