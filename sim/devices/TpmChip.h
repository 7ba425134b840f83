// The platform's TPM itself, behind whichever interface the platform gives it (the TIS registers of a
// TPM 1.2, or the command-submission PPI of a TPM 2.0): it takes command bytes and gives response bytes.
// Two backends: a built-in TPM that answers NV reads from the description ([tpm]), with faults, or a real
// software TPM (swtpm) of the platform's family, started and provisioned for the boot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/SwtpmSession.h"
#include "machine/Machine.h"

namespace sim {

class TpmChip final : public Device {
 public:
  enum class Family { None, Tpm12, Tpm20 };

  // What the description sets: the family and backend, the NV index, the built-in TPM's faults.
  struct Settings {
    Family family = Family::None;
    bool swtpm = false;
    bool nvDefined = true;
    bool nvWritten = true;
    bool nvReadAuth = true;
    std::vector<uint8_t> nvData;
    std::optional<uint32_t> returnCode;
    std::optional<uint16_t> responseTag;
    std::optional<uint32_t> dataSize;
    uint32_t responsePadding = 0;
    std::optional<std::vector<uint8_t>> response;
    std::vector<uint32_t> warnings;
  };
  // The family is the one the configuration database's table (pcd) gives the module.
  static Settings ReadSettings(const ConfigNode& root);
  TpmChip(Machine& machine, const Settings& settings);
  ~TpmChip() override;
  std::string_view Name() const override { return "tpm"; }
  void Start() override;
  void Report(nlohmann::json& out) const override;

  Family GetFamily() const { return family_; }
  // Whether an interface to the TPM (a `table` of the description with its `present` key) is there: by
  // default when the TPM is of `family`. That follows the `pcd` and `tpm` tables too, so the interface's
  // compiled settings depend on them.
  static bool InterfacePresent(const ConfigNode& root, const ConfigNode& table, const TpmChip* chip,
                               Family family);
  bool UsesSwtpm() const { return swtpm_; }
  // One command, one response. A failing swtpm ends the boot as a fault.
  std::vector<uint8_t> Execute(const std::vector<uint8_t>& command);
  const std::vector<std::vector<uint8_t>>& Commands() const { return commands_; }
  // The built-in TPM answers every command with these bytes, as the `response` key does.
  void SetResponse(std::vector<uint8_t> response) { response_ = std::move(response); }
  // The built-in TPM answers its first commands with these codes, one each, as the `warnings` key does.
  void SetWarnings(std::vector<uint32_t> codes) { warnings_ = std::move(codes); }

 private:
  std::vector<uint8_t> BuiltinTpm12(const std::vector<uint8_t>& command) const;
  std::vector<uint8_t> BuiltinTpm20(const std::vector<uint8_t>& command) const;
  std::vector<uint8_t> ApplyFaults(std::vector<uint8_t> response, size_t dataSizeOffset,
                                   unsigned dataSizeWidth) const;
  void ProvisionTpm12();
  void ProvisionTpm20();
  void Restart();
  void WriteTpm20Index();

  Machine& machine_;
  Family family_ = Family::None;
  bool swtpm_ = false;
  // What the NV index holds.
  bool nvDefined_ = true;
  bool nvWritten_ = true;
  bool nvReadAuth_ = true;
  std::vector<uint8_t> nvData_;
  // Faults of the built-in TPM.
  std::optional<uint32_t> returnCode_;
  std::optional<uint16_t> responseTag_;
  std::optional<uint32_t> dataSize_;
  uint32_t responsePadding_ = 0;
  std::optional<std::vector<uint8_t>> response_;
  std::vector<uint32_t> warnings_;

  std::unique_ptr<SwtpmSession> session_;
  std::vector<std::vector<uint8_t>> commands_;
  std::vector<uint32_t> returnCodes_;
};

}  // namespace sim
