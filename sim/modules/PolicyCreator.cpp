// The earlier module that creates the processor policy record (header with PolicyFlags) and installs it
// as the processor policy PPI before this module runs.
#include <fmt/format.h>

#include <cstring>

#include "foundation/Foundation.h"
#include "machine/Machine.h"
#include "policy/ProcessorPolicy.h"
#include "services/Guids.h"

namespace sim {
namespace {

// Builds the processor policy record in platform memory and publishes it as a PPI whose interface
// pointer is the record itself. ReadSettings checks the sizes, so Start can copy the header and
// set the block pointers without further tests. The device exists even when the record is absent;
// Start then does nothing and Report says so.
class PolicyCreator final : public Device {
 public:
  // What the description sets: whether the record is made, its size, header, flags and initial pointers.
  struct Settings {
    bool present = true;
    uint32_t size = 0;
    std::vector<uint8_t> header;
    uint8_t flags = 0;
    uint32_t initialPointer = 0;
  };
  static Settings ReadSettings(const ConfigNode& root) {
    Settings settings;
    const ConfigNode policy = root.Table("policy");
    settings.present = policy.Bool("present", true);
    settings.size = static_cast<uint32_t>(policy.Unsigned("size", sizeof(ProcessorPolicy), 0x1000));
    // The upper limit 0x1000 goes to Unsigned, the lower one is checked here. Start writes through
    // a ProcessorPolicy pointer, so a smaller record would be written past its end.
    if (settings.size < sizeof(ProcessorPolicy)) {
      throw ConfigError(fmt::format("{}: the record holds at least {:#x} bytes", policy.Where("size"),
                                    sizeof(ProcessorPolicy)));
    }
    settings.header = policy.Bytes("header").value_or(std::vector<uint8_t>(20, 0));
    // Start copies as many bytes as the header holds, so a longer one would run into what follows
    // it in the record.
    if (settings.header.size() != 20) {
      throw ConfigError(fmt::format("{}: the header is 20 bytes", policy.Where("header")));
    }
    settings.flags = static_cast<uint8_t>(policy.Unsigned("flags", 0x28, 0xFF));
    // The flags key has the last word: a header given as bytes still gets its PolicyFlags byte
    // replaced, by 0x28 when the key is not set.
    settings.header[offsetof(ProcessorPolicy, PolicyFlags)] = settings.flags;
    // What the four block pointers hold before this module attaches its blocks.
    settings.initialPointer = static_cast<uint32_t>(policy.Unsigned("initial_pointer", 0, 0xFFFFFFFF));
    return settings;
  }

  PolicyCreator(Machine& machine, const Settings& settings) : machine_(machine) {
    present_ = settings.present;
    size_ = settings.size;
    header_ = settings.header;
    flags_ = settings.flags;
    initialPointer_ = settings.initialPointer;
  }

  std::string_view Name() const override { return "policy"; }

  void Start() override {
    if (!present_) return;
    record_ = static_cast<uint8_t*>(machine_.GetFoundation().PlatformAllocate(size_, 0));
    // The header goes in first and the four pointers after it. Bytes of a larger record that
    // neither step touches stay as PlatformAllocate returned them.
    std::memcpy(record_, header_.data(), header_.size());
    auto* policy = reinterpret_cast<ProcessorPolicy*>(record_);
    policy->ProcessorFeatureBlockAddress = initialPointer_;
    policy->PowerManagementBlockAddress = initialPointer_;
    policy->SecurityBlockPairAddress = initialPointer_;
    policy->OverclockBlockAddress = initialPointer_;
    // The record has to be filled before the install, because a notification on this GUID may read
    // it at that moment, as PolicyConsumer's callback can.
    descriptor_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                   &kProcessorPolicyPpiGuid, record_};
    machine_.GetFoundation().InstallPpi(&descriptor_);
  }

  void Report(nlohmann::json& out) const override {
    out["present"] = present_;
    out["flags"] = fmt::format("{:#04x}", flags_);
    // The address is left out while there is no record, which is the case when the policy is
    // absent or Start has not run.
    if (record_ != nullptr) out["address"] = fmt::format("{:#010x}", reinterpret_cast<uintptr_t>(record_));
  }

 private:
  Machine& machine_;
  bool present_ = true;
  uint32_t size_ = sizeof(ProcessorPolicy);
  std::vector<uint8_t> header_;
  uint8_t flags_ = 0;
  uint32_t initialPointer_ = 0;
  uint8_t* record_ = nullptr;
  EFI_PEI_PPI_DESCRIPTOR descriptor_{};
};

std::unique_ptr<Device> Create(Machine& machine, const ConfigNode& root) {
  const auto settings = machine.Description().Compiled<PolicyCreator::Settings>(
      [&] { return PolicyCreator::ReadSettings(root); });
  return std::make_unique<PolicyCreator>(machine, *settings);
}

}  // namespace
SIM_REGISTER_DEVICE(policy_creator, 40, Create);
}  // namespace sim
