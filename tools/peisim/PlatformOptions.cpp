/*
 * Turns the platform options of a command line into a sim::PlatformDescription. AddTo binds the
 * options to the object's members, Over lays one set of options on another, and Build starts from
 * the named file or the embedded description and applies the Setup image, then the single Setup
 * bytes, then the defined keys. That order matters, because the image clears the Setup bytes that
 * the later step writes. Malformed input is reported as sim::ConfigError.
 */
#include <fmt/format.h>

#include <filesystem>
#include <ostream>

#include "Commands.h"
#include "machine/NumberText.h"
#include "modules/VariableStore.h"

namespace peisim {

// OFFSET=BYTE, both decimal or 0x-prefixed hexadecimal.
std::pair<uint32_t, uint32_t> ParseSetupByte(const std::string& text) {
  const auto equals = text.find('=');
  auto number = [&](const std::string& part, uint64_t max, const char* what) {
    // Both limits passed in below fit 32 bits, so the narrowing cast loses nothing.
    const std::optional<uint64_t> value = sim::ParseNumber(part, max);
    if (!value)
      throw sim::ConfigError(fmt::format("--set {}: {} must be a number 0..{:#x}", text, what, max));
    return static_cast<uint32_t>(*value);
  };
  // Tested before the split: with npos, equals + 1 wraps to 0, and the whole text would be taken
  // as both the offset and the byte.
  if (equals == std::string::npos)
    throw sim::ConfigError(fmt::format("--set {}: expected OFFSET=BYTE", text));
  // "0x1E6=0" gives {486, 0}. The offset is held to the last byte of Setup and the value to one
  // byte.
  return {number(text.substr(0, equals), sim::VariableStore::kSetupSize - 1, "the offset"),
          number(text.substr(equals + 1), 0xFF, "the byte")};
}

CLI::Option* AddRepeatedOption(CLI::App& command, const std::string& name, std::vector<std::string>& values,
                               const std::string& help, const std::string& placeholder) {
  // CLI11 keeps a reference to the vector and fills it while parsing, so the vector must outlive
  // the parse.
  return command.add_option(name, values, help)->type_name(placeholder)->allow_extra_args(false);
}

void PlatformOptions::AddTo(CLI::App& command, const std::string& prefix, const std::string& whose) {
  const std::string of = whose.empty() ? "" : " (" + whose + ")";
  // The options write into this object's members, so it must stay where it is until the command
  // line is parsed. The prefix lets one command register two sets side by side.
  command
      .add_option("--" + prefix + "platform", platformFile,
                  "Platform description (TOML); default: the embedded one" + of)
      ->type_name("FILE");
  command
      .add_option(
          "--" + prefix + "setup", setupFile,
          "Setup image: 4000 raw bytes, or an efivarfs dump (4 + 4000 bytes); - for standard input" + of)
      ->type_name("FILE");
  // One value per use: `--set 0x1E6=0 0x8EA` must not take the offset after it as a second change.
  AddRepeatedOption(command, "--" + prefix + "set", setBytes, "Change one Setup byte (repeatable)" + of,
                    "OFFSET=BYTE");
  AddRepeatedOption(command, "--" + prefix + "define", defines,
                    "Set a key of the description, a TOML dotted key (repeatable)" + of, "KEY=VALUE");
}

std::vector<std::pair<std::string, std::string>> PlatformOptions::Inputs() const {
  // The labels are fixed, without any prefix given to AddTo. An option that was not used has an
  // empty path.
  return {{"--platform", platformFile}, {"--setup", setupFile}};
}

PlatformOptions PlatformOptions::Over(const PlatformOptions& base) const {
  PlatformOptions combined = base;
  if (!platformFile.empty()) combined.platformFile = platformFile;
  if (!setupFile.empty()) combined.setupFile = setupFile;
  // A file given here replaces the base's, but the lists are joined with the base's entries first,
  // so Build applies this object's changes after them.
  combined.setBytes.insert(combined.setBytes.end(), setBytes.begin(), setBytes.end());
  combined.defines.insert(combined.defines.end(), defines.begin(), defines.end());
  return combined;
}

sim::PlatformDescription PlatformOptions::Build(std::ostream* notes) const {
  sim::PlatformDescription description = platformFile.empty()
                                             ? sim::PlatformDescription::Default()
                                             : sim::PlatformDescription::FromFile(platformFile);
  if (!setupFile.empty()) {
    // Read once, here: a pipe or FIFO gives its bytes only once, and the boots take them from the
    // description.
    const bool standardInput = setupFile == "-";
    std::vector<uint8_t> bytes =
        sim::ReadBinaryFile(standardInput ? "/dev/stdin" : setupFile, sim::VariableStore::kSetupFileMaxBytes);
    std::string kind;
    // The returned image is not needed; the call is made for its check and for the kind shown in
    // the note.
    sim::VariableStore::SetupImage(bytes, standardInput ? "-" : setupFile, &kind);  // checks the size now
    if (notes != nullptr) *notes << fmt::format("setup: read {} as {}\n", setupFile, kind);
    // The image is the Setup the module reads: the platform's own Setup bytes are not laid over it.
    description.Remove("setup.bytes");
    // The path is made absolute so that the name does not depend on the current folder.
    description.DefineFile("setup.file", standardInput ? "-" : std::filesystem::absolute(setupFile).string(),
                           std::move(bytes));
  }
  for (const auto& text : setBytes) {
    const auto [offset, byte] = ParseSetupByte(text);
    description.DefineNumbered("setup.bytes", offset, byte);
  }
  for (const auto& text : defines) {
    const auto equals = text.find('=');
    // Refuses a text with no '=' and one with an empty key, such as "=5".
    if (equals == std::string::npos || equals == 0) {
      throw sim::ConfigError(fmt::format("--define {}: expected KEY=VALUE", text));
    }
    // The split is at the first '=', so "a.b=x=y" sets a.b to "x=y".
    description.Define(text.substr(0, equals), text.substr(equals + 1),
                       sim::PlatformDescription::FileNames::RelativeToCurrentFolder);
  }
  if (!setBytes.empty()) {
    // A change nothing would read is refused rather than ignored.
    const sim::ConfigNode root = description.Root();
    // Read after the defines, so a --define that switches either table on or off counts. Both
    // count as present when the description is silent.
    const char* missing = !root.Table("variable_service").Bool("present", true) ? "no variable service"
                          : !root.Table("setup").Bool("present", true)          ? "no Setup variable"
                                                                                : nullptr;
    if (missing != nullptr) {
      throw sim::ConfigError(
          fmt::format("--set {}: the platform has {} to change", setBytes.front(), missing));
    }
  }
  return description;
}

}  // namespace peisim
