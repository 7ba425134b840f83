// peisim setup: writes a Setup image, raw or as an efivarfs dump, from zeros or an existing image.
#include <fmt/format.h>

#include <ostream>

#include "Commands.h"
#include "modules/VariableStore.h"

namespace peisim {

namespace {
// Non-volatile, boot-service and runtime access: what the Setup variable carries.
constexpr uint32_t kSetupAttributes = 0x07;
}  // namespace

void AddSetupCommand(CLI::App& app, const Console& console) {
  auto* command = app.add_subcommand("setup", "Write a Setup image (4000 raw bytes, or an efivarfs dump)");
  struct Settings {
    std::string outFile;
    std::string fromFile;
    std::vector<std::string> setBytes;
    bool efivarfs = false;
  };
  auto settings = CommandSettings<Settings>(*command);
  command->add_option("--out", settings->outFile, "The image to write; - for standard output")
      ->required()
      ->type_name("FILE");
  command
      ->add_option("--from", settings->fromFile,
                   "Start from this image (raw or efivarfs dump); default: zeros")
      ->type_name("FILE");
  AddRepeatedOption(*command, "--set", settings->setBytes, "Change one byte (repeatable)", "OFFSET=BYTE");
  command->add_flag("--efivarfs", settings->efivarfs,
                    "Write the efivarfs form: attributes 0x07 (4 bytes), then the data");
  command->callback([settings, &console]() {
    const auto& [outFile, fromFile, setBytes, efivarfs] = *settings;
    std::ostream& out = *console.out;
    std::vector<uint8_t> image(sim::VariableStore::kSetupSize, 0);
    std::string kind;
    if (!fromFile.empty()) image = sim::VariableStore::ReadSetupFile(fromFile, &kind);
    const std::vector<uint8_t> start = image;
    for (const auto& text : setBytes) {
      const auto [offset, byte] = ParseSetupByte(text);
      image[offset] = static_cast<uint8_t>(byte);
    }
    // Bytes whose value differs from the image started from (a --set to the value already there changes
    // none).
    size_t changed = 0;
    for (size_t i = 0; i < image.size(); ++i) changed += image[i] != start[i];
    std::string contents;
    if (efivarfs) {
      for (int shift = 0; shift < 32; shift += 8)
        contents += static_cast<char>((kSetupAttributes >> shift) & 0xFF);
    }
    contents.append(reinterpret_cast<const char*>(image.data()), image.size());
    WriteFileAtomically(outFile, contents, &out);
    if (outFile == "-") return;  // standard output carries the image alone
    if (!fromFile.empty()) out << fmt::format("setup: read {} as {}\n", fromFile, kind);
    out << fmt::format("setup: wrote {} as {} ({} bytes, {} changed)\n", outFile,
                       efivarfs ? "efivarfs dump" : "raw image", contents.size(), changed);
  });
}

}  // namespace peisim
