// Builds platform descriptions for tests from the embedded default, in a few lines, and boots them.
#pragma once

#include <fmt/format.h>

#include <string>

#include "boot/Boot.h"
#include "machine/Config.h"

namespace test {

class PlatformBuilder {
 public:
  static PlatformBuilder Default() { return PlatformBuilder(sim::PlatformDescription::Default()); }
  // File names in the text are relative to the default platform's folder.
  static PlatformBuilder FromText(const std::string& text) {
    return PlatformBuilder(sim::PlatformDescription::FromString(
        text, "<test platform>", sim::PlatformDescription::DefaultBaseDirectory()));
  }

  // Any key of the description, as --define takes it: Set("pcd.board_id", "0x43").
  PlatformBuilder& Set(const std::string& key, const std::string& value) {
    description_.Define(key, value);
    return *this;
  }
  PlatformBuilder& Set(const std::string& key, uint64_t value) {
    return Set(key, fmt::format("{:#x}", value));
  }
  // Numbered entries replace the platform's entry however it spells the number ("0x1C5", "453").
  PlatformBuilder& SetupByte(uint32_t offset, uint8_t value) {
    description_.DefineNumbered("setup.bytes", offset, value);
    return *this;
  }
  PlatformBuilder& SetupWord(uint32_t offset, uint16_t value) {
    SetupByte(offset, static_cast<uint8_t>(value));
    return SetupByte(offset + 1, static_cast<uint8_t>(value >> 8));
  }
  PlatformBuilder& SetupDword(uint32_t offset, uint32_t value) {
    SetupWord(offset, static_cast<uint16_t>(value));
    return SetupWord(offset + 2, static_cast<uint16_t>(value >> 16));
  }
  PlatformBuilder& Msr(uint32_t index, uint64_t value) {
    description_.DefineNumbered("msr", index, value);
    return *this;
  }
  PlatformBuilder& PolicyFlags(uint8_t flags) { return Set("policy.flags", flags); }

  sim::PlatformDescription Build() const { return description_; }

 private:
  explicit PlatformBuilder(sim::PlatformDescription description) : description_(std::move(description)) {}
  sim::PlatformDescription description_;
};

inline sim::BootResult Boot(const PlatformBuilder& builder, const sim::BootOptions& options = {}) {
  return sim::Boot(builder.Build(), options);
}

}  // namespace test
