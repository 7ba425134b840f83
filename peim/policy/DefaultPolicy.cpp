#include "policy/DefaultPolicy.h"

#include "frame/Guids.h"
#include "frame/PlatformServices.h"

// Placeholder until this routine is built: keeps the pass linkable and inert. It attaches every block so that the pass and the
// simulator have a complete record to work on; the default values come with the real routine.
EFI_STATUS AttachPowerSubBlocks(PowerManagementBlock* block) {
  block->PmBlock48Address = AddressField(AllocateZeroedPool(sizeof(PmBlock48)));
  block->RatioTableBlockAddress = AddressField(AllocateZeroedPool(sizeof(RatioTableBlock)));
  block->PmBlock58Address = AddressField(AllocateZeroedPool(sizeof(PmBlock58)));
  block->PmBlock68Address = AddressField(AllocateZeroedPool(sizeof(PmBlock68)));
  block->PmBlock70Address = AddressField(AllocateZeroedPool(sizeof(PmBlock70)));
  block->PmBlock78Address = AddressField(AllocateZeroedPool(sizeof(PmBlock78)));
  block->PmBlockF8Address = AddressField(AllocateZeroedPool(sizeof(PmBlockF8)));
  const uint64_t fields[] = {block->PmBlock48Address, block->RatioTableBlockAddress, block->PmBlock58Address,
                             block->PmBlock68Address, block->PmBlock70Address,       block->PmBlock78Address,
                             block->PmBlockF8Address};
  for (uint64_t field : fields) {
    if (field == 0) return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

void ApplyHostBridgeRule(ProcessorFeatureBlock*, uint32_t, uint32_t) {}
void FillDomainDefaults(PowerManagementBlock*, uint32_t, uint32_t, uint32_t, uint16_t, uint8_t) {}

EFI_STATUS CreateDefaultPolicy(ProcessorPolicy** policyOut) {
  void* ppi = nullptr;
  if (EfiError(LocateFirstPpi(&kProcessorPolicyPpiGuid, nullptr, &ppi))) return EFI_UNSUPPORTED;
  auto* policy = static_cast<ProcessorPolicy*>(ppi);
  auto* feature = static_cast<ProcessorFeatureBlock*>(AllocateZeroedPool(sizeof(ProcessorFeatureBlock)));
  auto* pair = static_cast<SecurityBlockPair*>(AllocateZeroedPool(sizeof(SecurityBlockPair)));
  auto* guard = static_cast<FlashGuardBlock*>(AllocateZeroedPool(sizeof(FlashGuardBlock)));
  auto* power = static_cast<PowerManagementBlock*>(AllocateZeroedPool(sizeof(PowerManagementBlock)));
  auto* overclock = static_cast<OverclockBlock*>(AllocateZeroedPool(sizeof(OverclockBlock)));
  auto* launch = static_cast<LaunchSecurityBlock*>(AllocateZeroedPool(sizeof(LaunchSecurityBlock)));
  if (!feature || !pair || !guard || !power || !overclock || !launch) return EFI_OUT_OF_RESOURCES;
  policy->ProcessorFeatureBlockAddress = Address32(feature);
  policy->SecurityBlockPairAddress = Address32(pair);
  pair->FlashGuardBlockAddress = Address32(guard);
  policy->PowerManagementBlockAddress = Address32(power);
  policy->OverclockBlockAddress = Address32(overclock);
  pair->LaunchSecurityBlockAddress = Address32(launch);
  feature->FeatureSubBlockAddress = AddressField(AllocateZeroedPool(sizeof(FeatureSubBlock)));
  if (feature->FeatureSubBlockAddress == 0) return EFI_OUT_OF_RESOURCES;
  const EFI_STATUS status = AttachPowerSubBlocks(power);
  if (EfiError(status)) return status;
  *policyOut = policy;
  return EFI_SUCCESS;
}
