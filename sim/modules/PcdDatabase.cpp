// The platform configuration database PPI of an earlier module, with the tokens the description sets.
#include "modules/PcdDatabase.h"

#include <fmt/format.h>

#include <cstring>
#include <map>
#include <optional>

#include "foundation/Foundation.h"
#include "frame/PolicyPass.h"
#include "machine/Machine.h"
#include "machine/PlatformFacts.h"
#include "services/PlatformServices.h"

namespace sim {
namespace {

// Serves configuration values by token number: byte tokens from a map, and two pointer tokens from
// platform memory. ReadSettings gathers the values from the description, and Start installs the
// PPI and copies the pointer-type data into memory the module can be given addresses of. The PPI
// entries reach the device through the active machine, charge service time and trace the access.
// Members that the simulation does not model end the boot as a fault. SetPlatformId may replace
// the platform identifier, but has to be called before Start, which makes the copy.
class PcdDatabase final : public Device, public PlatformIdControl {
 public:
  // What the description sets: whether the database is there, its byte tokens, the TPM instance and the
  // platform identifier.
  struct Settings {
    bool present = true;
    // Keyed by token number. ReadSettings fills tokens 6 to 10 in every case, so Report can use
    // at(7) without a check.
    std::map<UINTN, uint8_t> bytes;
    std::array<uint8_t, 16> tpmGuid{};
    std::string tpmKind;
    std::vector<uint8_t> platformId;
  };
  static Settings ReadSettings(const ConfigNode& root) {
    Settings settings;
    const ConfigNode pcd = root.Table("pcd");
    settings.present = pcd.Bool("present", true);
    settings.bytes[6] = static_cast<uint8_t>(pcd.Unsigned("ec_board_id_disable", 0, 0xFF));
    settings.bytes[7] = static_cast<uint8_t>(pcd.Unsigned("board_id", 0, 0xFF));
    settings.bytes[8] = static_cast<uint8_t>(pcd.Unsigned("kind_code", 0, 0xFF));
    settings.bytes[9] = static_cast<uint8_t>(pcd.Unsigned("variant_code", 0, 0xFF));
    settings.bytes[10] = static_cast<uint8_t>(pcd.Unsigned("family_code", 0, 0xFF));

    TpmInstance tpm = ReadTpmInstance(pcd);
    settings.tpmGuid = tpm.guid;
    settings.tpmKind = std::move(tpm.kind);

    // Raw bytes, when given, take the place of the text.
    const std::string text = pcd.String("platform_id", "TALVERN");
    if (auto bytes = pcd.Bytes("platform_id_bytes")) {
      settings.platformId = *bytes;
    } else {
      // The default "TALVERN" gives 7 characters plus the zero pushed below, so GetSize(0x16)
      // answers 8. Raw bytes get no such zero and are reported at exactly their own length.
      settings.platformId.assign(text.begin(), text.end());
      settings.platformId.push_back(0);  // the identifier carries its terminating zero
    }
    return settings;
  }

  PcdDatabase(Machine& machine, std::shared_ptr<const Settings> settings)
      : machine_(machine), settings_(std::move(settings)) {}

  std::string_view Name() const override { return "pcd"; }

  void SetPlatformId(std::vector<uint8_t> bytes) override { platformId_ = std::move(bytes); }

  void Start() override {
    // An absent database is still a device: it installs nothing, but Report and TpmKind go on
    // answering from the settings.
    if (!settings_->present) return;
    // Accepted and ignored, since there is one set of values whatever SKU is chosen.
    ppi_.SetSku = [](UINTN) {};
    ppi_.Get8 = [](UINTN token) -> uint8_t { return Self().Get8(token); };
    // This and the other members routed to Unexpected do not yield a value; the call ends the
    // boot, so a module that starts using them is noticed at once.
    ppi_.Get16 = [](UINTN token) -> uint16_t { return Self().Unexpected(token, "Get16"); };
    ppi_.Get32 = [](UINTN token) -> uint32_t { return Self().Unexpected(token, "Get32"); };
    ppi_.Get64 = [](UINTN token) -> uint64_t { return Self().Unexpected(token, "Get64"); };
    ppi_.GetPtr = [](UINTN token) -> void* { return Self().GetPtr(token); };
    ppi_.GetBool = [](UINTN token) -> uint8_t { return Self().Unexpected(token, "GetBool"); };
    ppi_.GetSize = [](UINTN token) -> UINTN { return Self().GetSize(token); };
    descriptor_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kPcdPpiGuid, &ppi_};
    machine_.GetFoundation().InstallPpi(&descriptor_);
    // The pointer-type tokens live in platform memory, as a PCD database would keep them.
    tpmGuidStorage_ = static_cast<uint8_t*>(machine_.GetFoundation().PlatformAllocate(16));
    std::memcpy(tpmGuidStorage_, settings_->tpmGuid.data(), 16);
    // Sized for the identifier as it stands now. GetSize asks PlatformId() afresh, so the
    // identifier must not change after this copy, or pointer and size would no longer belong
    // together.
    platformIdStorage_ = static_cast<uint8_t*>(
        machine_.GetFoundation().PlatformAllocate(static_cast<uint32_t>(PlatformId().size())));
    // An empty identifier has nothing to copy, and data() of an empty vector may be null, which
    // memcpy must not be given.
    if (!PlatformId().empty()) std::memcpy(platformIdStorage_, PlatformId().data(), PlatformId().size());
  }

  const std::string& TpmKind() const { return settings_->tpmKind; }

  void Report(nlohmann::json& out) const override {
    out["present"] = settings_->present;
    out["tpm_instance"] = settings_->tpmKind;
    out["board_id"] = settings_->bytes.at(7);
  }

 private:
  // The override wins even when it is empty, because the optional is tested and not the length of
  // its bytes.
  const std::vector<uint8_t>& PlatformId() const {
    return platformId_ ? *platformId_ : settings_->platformId;
  }
  static PcdDatabase& Self() { return *Machine::Active().Find<PcdDatabase>(); }

  // A token outside the map reads as 0 and does not end the boot. The trace text is formatted only
  // while tracing, to spare that work on ordinary runs; the service time is charged either way.
  uint8_t Get8(UINTN token) {
    machine_.Advance(machine_.GetCosts().serviceNs);
    auto it = settings_->bytes.find(token);
    const uint8_t value = it == settings_->bytes.end() ? 0 : it->second;
    if (machine_.Tracing())
      machine_.Record(TraceKind::Ppi, token, 1, value, fmt::format("PCD Get8({:#x})", token));
    return value;
  }
  void* GetPtr(UINTN token) {
    machine_.Advance(machine_.GetCosts().serviceNs);
    // Token 11 is the TPM instance GUID and 0x16 the platform identifier; another token gives null
    // here and size 0 in GetSize, so the two methods must know the same tokens.
    void* pointer = token == 11 ? tpmGuidStorage_ : token == 0x16 ? platformIdStorage_ : nullptr;
    if (machine_.Tracing())
      machine_.Record(TraceKind::Ppi, token, 4, reinterpret_cast<uintptr_t>(pointer),
                      fmt::format("PCD GetPtr({:#x})", token));
    return pointer;
  }
  UINTN GetSize(UINTN token) {
    machine_.Advance(machine_.GetCosts().serviceNs);
    const UINTN size = token == 11 ? 16 : token == 0x16 ? static_cast<UINTN>(PlatformId().size()) : 0;
    if (machine_.Tracing())
      machine_.Record(TraceKind::Ppi, token, 4, size, fmt::format("PCD GetSize({:#x})", token));
    return size;
  }
  // Needs no return statement, as EndBoot does not come back. The uint8_t result merely lets the
  // wider getters return this call directly.
  uint8_t Unexpected(UINTN token, const char* member) {
    machine_.EndBoot(Outcome::Fault, fmt::format("unexpected call of PCD {}({:#x})", member, token));
  }

  Machine& machine_;
  std::shared_ptr<const Settings> settings_;
  uint8_t* tpmGuidStorage_ = nullptr;
  uint8_t* platformIdStorage_ = nullptr;
  std::optional<std::vector<uint8_t>> platformId_;  // given in place of the description's
  PCD_PPI ppi_{};
  EFI_PEI_PPI_DESCRIPTOR descriptor_{};
};

std::unique_ptr<Device> Create(Machine& machine, const ConfigNode& root) {
  return std::make_unique<PcdDatabase>(machine, machine.Description().Compiled<PcdDatabase::Settings>(
                                                    [&] { return PcdDatabase::ReadSettings(root); }));
}

}  // namespace

// Answers from the settings, so the TPM kind is available even when the database is marked absent
// and its PPI was never installed.
std::string PlatformTpmInstance(const Machine& machine) {
  const auto* pcd = machine.Find<PcdDatabase>();
  return pcd != nullptr ? pcd->TpmKind() : std::string("none");
}

SIM_REGISTER_DEVICE(pcd, 31, Create);
}  // namespace sim
