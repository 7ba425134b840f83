#include <fmt/format.h>

#include <filesystem>
#include <ostream>

#include "Commands.h"
#include "modules/VariableStore.h"

namespace peisim {

// OFFSET=BYTE, both decimal or 0x-prefixed hexadecimal.
std::pair<uint32_t, uint32_t> ParseSetupByte(const std::string& text) {
  const auto equals = text.find('=');
  auto number = [&](const std::string& part, uint64_t max, const char* what) {
    size_t consumed = 0;
    uint64_t value = 0;
    try {
      value = std::stoull(part, &consumed, 0);
    } catch (const std::exception&) {
      consumed = 0;
    }
    if (part.empty() || consumed != part.size() || part[0] == '-' || value > max) {
      throw sim::ConfigError(fmt::format("--set {}: {} must be a number 0..{:#x}", text, what, max));
    }
    return static_cast<uint32_t>(value);
  };
  if (equals == std::string::npos)
    throw sim::ConfigError(fmt::format("--set {}: expected OFFSET=BYTE", text));
  return {number(text.substr(0, equals), sim::VariableStore::kSetupSize - 1, "the offset"),
          number(text.substr(equals + 1), 0xFF, "the byte")};
}

void PlatformOptions::AddTo(CLI::App& command, const std::string& prefix, const std::string& whose) {
  const std::string of = whose.empty() ? "" : " (" + whose + ")";
  command.add_option("--" + prefix + "platform", platformFile,
                     "Platform description (TOML); default: the embedded one" + of);
  command.add_option("--" + prefix + "setup", setupFile,
                     "Setup image: 4000 raw bytes, or an efivarfs dump (4 + 4000 bytes)" + of);
  command.add_option("--" + prefix + "set", setBytes, "Change one Setup byte: OFFSET=BYTE (repeatable)" + of);
  command.add_option("--" + prefix + "define", defines,
                     "Set a key of the description: KEY=VALUE, TOML dotted key (repeatable)" + of);
}

PlatformOptions PlatformOptions::Over(const PlatformOptions& base) const {
  PlatformOptions combined = base;
  if (!platformFile.empty()) combined.platformFile = platformFile;
  if (!setupFile.empty()) combined.setupFile = setupFile;
  combined.setBytes.insert(combined.setBytes.end(), setBytes.begin(), setBytes.end());
  combined.defines.insert(combined.defines.end(), defines.begin(), defines.end());
  return combined;
}

sim::PlatformDescription PlatformOptions::Build(std::ostream* notes) const {
  sim::PlatformDescription description = platformFile.empty()
                                             ? sim::PlatformDescription::Default()
                                             : sim::PlatformDescription::FromFile(platformFile);
  if (!setupFile.empty()) {
    std::string kind;
    sim::VariableStore::ReadSetupFile(setupFile, &kind);  // checks size and readability now
    if (notes != nullptr) *notes << fmt::format("setup: read {} as {}\n", setupFile, kind);
    // The image is the Setup the module reads: the platform's own Setup bytes are not laid over it.
    description.Remove("setup.bytes");
    description.Define("setup.file", fmt::format("\"{}\"", std::filesystem::absolute(setupFile).string()));
  }
  for (const auto& text : setBytes) {
    const auto [offset, byte] = ParseSetupByte(text);
    description.DefineNumbered("setup.bytes", offset, byte);
  }
  for (const auto& text : defines) {
    const auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
      throw sim::ConfigError(fmt::format("--define {}: expected KEY=VALUE", text));
    }
    description.Define(text.substr(0, equals), text.substr(equals + 1));
  }
  if (!setBytes.empty()) {
    // A change nothing would read is refused rather than ignored.
    const sim::ConfigNode root = description.Root();
    const char* missing = !root.Table("variable_service").Bool("present", true) ? "no variable service"
                          : !root.Table("setup").Bool("present", true)          ? "no Setup variable"
                                                                                 : nullptr;
    if (missing != nullptr) {
      throw sim::ConfigError(fmt::format("--set {}: the platform has {} to change", setBytes.front(), missing));
    }
  }
  return description;
}

}  // namespace peisim
