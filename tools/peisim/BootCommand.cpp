#include <fmt/format.h>

#include <ostream>

#include "Commands.h"

namespace peisim {

void AddBootCommand(CLI::App& app, std::ostream& out) {
  auto* command =
      app.add_subcommand("boot", "Boot the module on a simulated platform and show the published policy");
  auto options = std::make_shared<PlatformOptions>();
  auto json = std::make_shared<bool>(false);
  auto trace = std::make_shared<bool>(false);
  auto tpm = std::make_shared<std::string>();
  options->AddTo(*command);
  command
      ->add_option(
          "--tpm", *tpm,
          "TPM backend: builtin (answers from the description) or swtpm (a private software TPM of the "
          "platform's family, started and stopped around the boot)")
      ->check(CLI::IsMember({"builtin", "swtpm"}));
  command->add_flag("--json", *json, "Print one JSON document");
  command->add_flag("--trace", *trace, "Include every bus access and service call");
  command->callback([options, json, trace, tpm, &out]() {
    std::ostringstream notes;
    sim::PlatformDescription description = options->Build(*json ? nullptr : &notes);
    if (!tpm->empty()) description.Define("tpm.backend", fmt::format("\"{}\"", *tpm));
    const sim::BootResult result = sim::Boot(description);
    if (*json) {
      out << BootJson(result, *trace).dump(2) << "\n";
    } else {
      out << notes.str();
      PrintBootText(result, out, *trace);
    }
  });
}

}  // namespace peisim
