// The TPM 2.0 command-submission PPI of an earlier firmware module: it passes the command bytes to the
// platform's TPM (devices/TpmChip.h) and copies the response into the caller's buffer.
#include "modules/Tpm2SubmitCommand.h"

#include <fmt/format.h>

#include <cstring>

#include "devices/TpmChip.h"
#include "foundation/Foundation.h"
#include "machine/Machine.h"
#include "pi/PlatformPpis.h"
#include "security/Tpm2.h"

namespace sim {
namespace {

// Carries TPM commands from the module to the simulated chip and brings the responses back, with
// ways to make the transport misbehave. Create finds the chip, reads the settings and makes the
// device only when the interface is present; Start installs the PPI. Its thunk finds the device
// through the active machine and hands the call to Submit. The status and length overrides set
// through Tpm2SubmitControl are read on each call, so a change applies from the next command on.
class Tpm2SubmitCommand final : public Device, public Tpm2SubmitControl {
 public:
  // What the description sets: whether the PPI is there, the status it returns, the response length it
  // reports.
  struct Settings {
    bool present = false;
    EFI_STATUS status = EFI_SUCCESS;
    std::optional<uint32_t> responseLength;
  };
  // The PPI is there by default when the TPM is a TPM 2.0.
  static Settings ReadSettings(const ConfigNode& root, const TpmChip* chip) {
    Settings settings;
    const ConfigNode table = root.Table("tpm2_submit");
    settings.present = TpmChip::InterfacePresent(root, table, chip, TpmChip::Family::Tpm20);
    // Both keys are read on this path too and their values dropped; Create makes no device from
    // these settings.
    if (!settings.present) {
      table.Unsigned("status", 0);
      table.Unsigned("response_length", 0);
      return settings;
    }
    settings.status = static_cast<EFI_STATUS>(table.Unsigned("status", EFI_SUCCESS, 0xFFFFFFFF));
    // Has() keeps a configured 0 apart from a missing key: 0 cuts every response down to nothing,
    // while a missing key leaves it whole.
    if (table.Has("response_length")) {
      settings.responseLength = static_cast<uint32_t>(table.Unsigned("response_length", 0, 0xFFFF));
    }
    return settings;
  }

  Tpm2SubmitCommand(Machine& machine, const Settings& settings, TpmChip& chip)
      : machine_(machine), chip_(chip), status_(settings.status), responseLength_(settings.responseLength) {}

  std::string_view Name() const override { return "tpm2_submit"; }
  void SetStatus(EFI_STATUS status) override { status_ = status; }
  void SetReportedLength(std::optional<uint32_t> length) override { reportedLength_ = length; }

  void Start() override {
    ppi_.SubmitCommand = Thunk;
    descriptor_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                   &kTpm2SubmitCommandPpiGuid, &ppi_};
    machine_.GetFoundation().InstallPpi(&descriptor_);
  }

  void Report(nlohmann::json& out) const override {
    out["calls"] = calls_;
    if (calls_ > 0) out["last_status"] = fmt::format("{:#x}", lastStatus_);
  }

 private:
  static EFI_STATUS EFIAPI Thunk(EFI_PEI_SERVICES_PTR, Tpm2SubmitCommandPpi*, const uint8_t* command,
                                 uint32_t commandLength, uint8_t* response, uint32_t* responseLength) {
    return Machine::Active().Find<Tpm2SubmitCommand>()->Submit(command, commandLength, response,
                                                               responseLength);
  }

  EFI_STATUS Submit(const uint8_t* command, uint32_t commandLength, uint8_t* response,
                    uint32_t* responseLength) {
    machine_.Advance(machine_.GetCosts().serviceNs);
    ++calls_;
    // Null pointers win over the configured status. With an error status the chip never sees the
    // command, so its state does not change.
    EFI_STATUS status = status_;
    if (command == nullptr || response == nullptr || responseLength == nullptr) {
      status = EFI_INVALID_PARAMETER;
    } else if (!EfiError(status)) {
      std::vector<uint8_t> answer = chip_.Execute(std::vector<uint8_t>(command, command + commandLength));
      // A transport that loses the end of the response reports only what arrived.
      if (responseLength_ && answer.size() > *responseLength_) answer.resize(*responseLength_);
      // When the response does not fit, nothing is copied and the caller's length stays as it was,
      // although the chip has already executed the command.
      if (answer.size() > *responseLength) {
        status = EFI_BUFFER_TOO_SMALL;
      } else {
        // The copy uses the real size, and only the reported length can be overridden. With 10
        // bytes copied and an override of 500, the caller is told 500.
        if (!answer.empty()) std::memcpy(response, answer.data(), answer.size());
        *responseLength = reportedLength_.value_or(static_cast<uint32_t>(answer.size()));
      }
    }
    lastStatus_ = status;
    // Logged after the exchange, so the second number is the length the caller sees on return, or
    // 0 for a null pointer.
    machine_.Record(TraceKind::Ppi, 0, 0, status,
                    fmt::format("Tpm2SubmitCommand {} bytes -> {} bytes", commandLength,
                                responseLength != nullptr ? *responseLength : 0));
    return status;
  }

  Machine& machine_;
  TpmChip& chip_;
  EFI_STATUS status_ = EFI_SUCCESS;
  // Shortens the response itself, whereas reportedLength_ changes only the number given to the
  // caller.
  std::optional<uint32_t> responseLength_;
  std::optional<uint32_t> reportedLength_;
  Tpm2SubmitCommandPpi ppi_{};
  EFI_PEI_PPI_DESCRIPTOR descriptor_{};
  uint32_t calls_ = 0;
  EFI_STATUS lastStatus_ = EFI_SUCCESS;
};

std::unique_ptr<Device> Create(Machine& machine, const ConfigNode& root) {
  // The chip has to exist already for Find to return it, so its device must be created before this
  // one.
  TpmChip* chip = machine.Find<TpmChip>();
  const auto settings = machine.Description().Compiled<Tpm2SubmitCommand::Settings>(
      [&] { return Tpm2SubmitCommand::ReadSettings(root, chip); });
  if (!settings->present) return nullptr;
  return std::make_unique<Tpm2SubmitCommand>(machine, *settings, *chip);
}

}  // namespace
SIM_REGISTER_DEVICE(tpm2_submit, 35, Create);
}  // namespace sim
