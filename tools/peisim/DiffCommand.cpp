// peisim diff: boots a baseline and a variant and prints what differs. The variant is the baseline with
// the unprefixed options applied on top, so `peisim diff --set 0x1E6=0` answers "what does this one
// Setup choice change on the default platform".
#include <fmt/format.h>

#include <ostream>

#include "Commands.h"
#include "Compare.h"
#include "EngineOptions.h"
#include "QemuFoundation.h"

namespace peisim {

void AddDiffCommand(CLI::App& app, const Console& console) {
  auto* command = app.add_subcommand("diff", "Boot a baseline and a variant and print what differs");
  command->footer(
      "Prints every policy field, outcome, status, MSR write and device fact that differs, as 'Name: old -> "
      "new'. "
      "The baseline is given by the --base-... options (default: the embedded platform); the variant is the "
      "baseline changed by --platform/--setup/--set/--define. Addresses inside simulated memory are shown "
      "relative to the boot's arena (arena+0x...). --base-engine host --engine image compares the shipped "
      "image with the host build on the same inputs (addresses of module code are then 'module code'). Exit "
      "status 0 whether or not anything differs.");
  struct Settings {
    PlatformOptions base;
    PlatformOptions variant;
    bool json = false;
    std::string foundation = "sim";
    EngineOptions engine;
  };
  auto settings = CommandSettings<Settings>(*command);
  settings->base.AddTo(*command, "base-", "baseline");
  settings->variant.AddTo(*command, "", "variant, on top of the baseline");
  command->add_flag("--json", settings->json, "Print one JSON document");
  AddFoundationOption(*command, settings->foundation);
  settings->engine.AddTo(*command, true);
  command->callback([settings, &console]() {
    const auto& [base, variant, json, foundation, engine] = *settings;
    std::ostream& out = *console.out;
    if (foundation == "qemu") {  // the variant's inputs, emulated, against peisim on the same inputs
      if (engine.Emulated()) throw sim::ConfigError("--engine image needs peisim's own foundation");
      PrintEmulatedDiff(variant.Over(base).Build(), json, out);
      return;
    }
    const sim::PlatformDescription baseDescription = base.Build();
    const sim::PlatformDescription variantDescription = variant.Over(base).Build();
    const sim::BootResult before =
        engine.Boot(engine.Base(), baseDescription, sim::BootOptions{.trace = false});
    const sim::BootResult after =
        engine.Boot(engine.Chosen(), variantDescription, sim::BootOptions{.trace = false});
    const std::vector<Change> changes = CompareBoots(before, after, {.notes = true});
    if (json) {
      Json document = Document();
      document["differences"] = ChangesJson(changes);
      out << document.dump(2) << "\n";
      return;
    }
    if (changes.empty()) {
      out << "no differences\n";
      return;
    }
    for (const auto& change : changes) out << ChangeLine(change) << "\n";
  });
}

}  // namespace peisim
