// The read-only variable service of an earlier module, over a store filled from the description:
// the Setup variable ([setup]) and any other variable ([[variable]]).
#pragma once

#include <string>
#include <vector>

#include "machine/Machine.h"
#include "pi/PiTypes.h"

namespace sim {

class VariableStore final : public Device {
 public:
  static constexpr uint32_t kSetupSize = 4000;

  struct Variable;
  // What the description sets: whether the service is there, and the variables it starts with.
  struct Settings;
  static Settings ReadSettings(const ConfigNode& root);
  VariableStore(Machine& machine, const Settings& settings);
  std::string_view Name() const override { return "variables"; }
  void Start() override;
  void Report(nlohmann::json& out) const override;

  struct Variable {
    std::u16string name;
    std::array<uint8_t, 16> guid;
    uint32_t attributes;
    std::vector<uint8_t> data;
    std::string origin;  // where the data came from, for the report
  };
  struct Settings {
    bool present = true;
    std::vector<Variable> variables;
  };
  const Variable* Find(const std::u16string& name, const std::array<uint8_t, 16>& guid) const;
  // Creates or replaces a variable (attributes 7).
  void SetVariable(const std::u16string& name, const std::array<uint8_t, 16>& guid,
                   std::vector<uint8_t> data);
  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* guid, uint32_t* attributes, UINTN* dataSize,
                         void* data);

  // Reads a Setup image file: a raw image, or a Linux efivarfs dump (4 attribute bytes, then the data).
  static std::vector<uint8_t> ReadSetupFile(const std::filesystem::path& file, std::string* kind);
  // The same for the bytes of such a file, read already; `file` names it in errors.
  static std::vector<uint8_t> SetupImage(std::vector<uint8_t> bytes, const std::string& file,
                                         std::string* kind);
  // No Setup file is read past the larger of its two forms, whatever it is.
  static constexpr size_t kSetupFileMaxBytes = kSetupSize + 4;

 private:
  Machine& machine_;
  bool present_ = true;
  std::vector<Variable> variables_;
  EFI_PEI_READ_ONLY_VARIABLE2_PPI ppi_{};
  EFI_PEI_PPI_DESCRIPTOR descriptor_{};
  uint32_t reads_ = 0;
};

}  // namespace sim
