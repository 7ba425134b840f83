#include "frame/PolicyPass.h"

#include "cpu/Cpu.h"
#include "ec/EcCommand.h"
#include "ec/EcPort.h"
#include "frame/Publish.h"
#include "frame/ResetHandling.h"
#include "pi/PlatformPpis.h"
#include "policy/CoreUpdate.h"
#include "policy/DefaultPolicy.h"
#include "policy/LateUpdate.h"
#include "policy/PowerUpdate.h"
#include "policy/SetupCopy.h"
#include "processor/Microcode.h"
#include "security/Enclave.h"
#include "security/Tpm12.h"
#include "security/Tpm2.h"
#include "services/Guids.h"
#include "services/PlatformServices.h"
#include "support/MemoryHelpers.h"

// Dispatch notification (0x40) on the memory-installed PPI, terminating the list.
const EFI_PEI_NOTIFY_DESCRIPTOR MemoryInstalledNotifyList = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &kPermanentMemoryInstalledPpiGuid,
    PostMemoryPolicyPass,
};

namespace {

constexpr char16_t kLaunchSvnName[] = u"VeskSvnSetup";

constexpr uint8_t kAlwaysByte05 = 0x55;
constexpr uint8_t kRecoveryBoardIdFirst = 0x42;
constexpr uint8_t kRecoveryBoardIdLast = 0x44;
constexpr uint16_t kOverclockEnableSource = 0x2E4;

constexpr uint16_t kFeatureFlags = offsetof(ProcessorFeatureBlock, Flags);
constexpr uint16_t kPowerFlags = offsetof(PowerManagementBlock, Flags);

// Feature flags copied straight from Setup as soon as the policy is located, before the board id is read
// (neither depends on it).
constexpr SetupCopy kFeatureCopiesBeforeBoardId[] = {
    BitFrom(0x1E6, kFeatureFlags, 8),
    BitsFrom(0x19E, kFeatureFlags, 11, 12),
};
// Bits 20-21 come from Setup except on the recovery boards in recovery mode, where they are cleared: the
// copy waits until the board id and the boot mode are known.
constexpr SetupCopy kFeatureRecoveryFieldCopy = BitsFrom(0x86D, kFeatureFlags, 20, 21);
// Bits 28 and 29 are copied on either side of the store of the controller callback; the three writes keep
// this order.
constexpr SetupCopy kFeatureCopyBeforeCallback = BitFrom(0x918, kFeatureFlags, 28);
constexpr SetupCopy kFeatureCopyAfterCallback = BitFrom(0xD7A, kFeatureFlags, 29);

// Power-management values copied after the feature flags: a byte, a dword and two flag bits.
constexpr SetupCopy kPowerCopies[] = {
    ByteFrom(0x8F3, offsetof(PowerManagementBlock, Byte10), 1),
    DwordFrom(0x8EA, offsetof(PowerManagementBlock, Dword100)),
    BitFrom(0x8EE, kPowerFlags, 17),
    BitFrom(0x8EF, kPowerFlags, 18),
};
// The overclocking enable bit, copied before the watchdog check that may clear it again.
constexpr SetupCopy kOverclockEnableCopy =
    BitFrom(kOverclockEnableSource, offsetof(OverclockBlock, Flags), 2);

// One voltage set of the overclocking table: its mode bit picks which of two words carries the value.
struct VoltageSet {
  uint16_t ModeSource;
  BitRange ModeBit;
  uint16_t ModeOneSource;   // value used in mode 1
  uint16_t ModeZeroSource;  // value used in mode 0
  uint16_t MagnitudeSource;
  uint16_t SignSource;
  uint16_t ModeOneTarget;
  uint16_t ModeZeroTarget;
  uint16_t OffsetTarget;
};

constexpr VoltageSet kFirstVoltageSet = {0x3EE,
                                         OverclockFlags::kFirstSetMode,
                                         0x3F1,
                                         0x3EF,
                                         0x3F3,
                                         0x3F5,
                                         offsetof(OverclockBlock, Word06),
                                         offsetof(OverclockBlock, Word08),
                                         offsetof(OverclockBlock, Word04)};
constexpr VoltageSet kSecondVoltageSet = {0x909,
                                          OverclockFlags::kSecondSetMode,
                                          0x90A,
                                          0x90F,
                                          0x90C,
                                          0x90E,
                                          offsetof(OverclockBlock, Word0E),
                                          offsetof(OverclockBlock, Word10),
                                          offsetof(OverclockBlock, Word0C)};

// Little-endian, byte by byte: the field need not be aligned, and the compiler makes it one store.
void WriteWord(OverclockBlock* block, uint16_t offset, uint16_t value) {
  uint8_t* field = reinterpret_cast<uint8_t*>(block) + offset;
  field[0] = static_cast<uint8_t>(value);
  field[1] = static_cast<uint8_t>(value >> 8);
}

void FillVoltageSet(OverclockBlock* block, const uint8_t* setupImage, const VoltageSet& set) {
  block->Flags = WithBits(block->Flags, set.ModeBit, setupImage[set.ModeSource]);
  // The mode is read back from the block after it was set.
  if (GetBits(block->Flags, set.ModeBit) == 1) {
    WriteWord(block, set.ModeOneTarget, ReadUnaligned16(setupImage + set.ModeOneSource));
    WriteWord(block, set.ModeZeroTarget, 0);
  } else {
    WriteWord(block, set.ModeOneTarget, 0);
    WriteWord(block, set.ModeZeroTarget, ReadUnaligned16(setupImage + set.ModeZeroSource));
  }
  uint16_t magnitude = ReadUnaligned16(setupImage + set.MagnitudeSource);
  if (setupImage[set.SignSource] == 1) magnitude = static_cast<uint16_t>(0u - magnitude);
  WriteWord(block, set.OffsetTarget, magnitude);
}

void FillOverclockFields(OverclockBlock* block, const uint8_t* setupImage) {
  FillVoltageSet(block, setupImage, kFirstVoltageSet);
  block->Word0A = ReadUnaligned16(setupImage + 0x3EC);
  block->Flags = WithBits(block->Flags, OverclockFlags::kBits3To8, ReadUnaligned16(setupImage + 0xF8E));
  FillVoltageSet(block, setupImage, kSecondVoltageSet);
  block->Byte12 = setupImage[0x908];
  block->Byte13 = setupImage[0xC01];
}

EFI_STATUS ReadVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* variables, const char16_t* name,
                        const EFI_GUID* guid, UINTN size, void* buffer) {
  if (variables == nullptr) return EFI_NOT_FOUND;
  UINTN dataSize = size;
  return variables->GetVariable(variables, name, guid, nullptr, &dataSize, buffer);
}

bool TpmInstanceIs(const EFI_GUID* expected) {
  PCD_PPI* pcd = LocatePcdPpi();
  if (pcd == nullptr) return false;
  const auto* instance = static_cast<const EFI_GUID*>(pcd->GetPtr(kPcdTpmInstanceGuid));
  // Coverage: the database returns a pointer for every token it holds; null is a guard only.
  return instance != nullptr && GuidsEqual(instance, expected) == 1;  // GCOVR_EXCL_BR_LINE
}

uint8_t BoardIdFromPcd() {
  PCD_PPI* pcd = LocatePcdPpi();
  // Coverage: only reached after the database was found; the test is a guard.
  return pcd == nullptr ? 0 : pcd->Get8(kPcdBoardId);  // GCOVR_EXCL_BR_LINE
}

}  // namespace

extern "C" EFI_STATUS EFIAPI PolicyModuleEntry(void* /*fileHandle*/, EFI_PEI_SERVICES_PTR /*peiServices*/) {
  EcPresent = IoRead8(kEcCommandPort) != 0xFF ? 1 : 0;
  EFI_PEI_SERVICES_PTR services = PeiServicesFromIdt();
  return (*services)->NotifyPpi(services, &MemoryInstalledNotifyList);
}

extern "C" EFI_STATUS EFIAPI PostMemoryPolicyPass(EFI_PEI_SERVICES** /*peiServices*/,
                                                  EFI_PEI_NOTIFY_DESCRIPTOR* /*notifyDescriptor*/,
                                                  void* /*ppi*/) {
  // An unreadable Setup behaves as all zeros, never as stack contents.
  uint8_t setupImage[kSetupImageSize];
  ReadSetupImage(setupImage);

  ProcessorPolicy* policy = nullptr;
  const EFI_STATUS defaultStatus = CreateDefaultPolicy(&policy);
  // Without the default policy there is no valid record to work on: nothing may be touched or published.
  // Coverage: a successful default policy always has its record; null is a guard only.
  if (EfiError(defaultStatus) || policy == nullptr) return defaultStatus;  // GCOVR_EXCL_BR_LINE

  // The enclave record is zeroed first so that a missing source never copies stack contents.
  EnclaveSetupRecord enclave;
  ZeroBytes(&enclave, sizeof(enclave));
  ReadEnclaveSettings(&enclave);

  auto* feature = BlockAt32<ProcessorFeatureBlock>(policy->ProcessorFeatureBlockAddress);
  auto* power = BlockAt32<PowerManagementBlock>(policy->PowerManagementBlockAddress);
  auto* overclock = BlockAt32<OverclockBlock>(policy->OverclockBlockAddress);
  auto* launch = BlockAt32<LaunchSecurityBlock>(
      BlockAt32<SecurityBlockPair>(policy->SecurityBlockPairAddress)->LaunchSecurityBlockAddress);

  UpdatePolicyFromSetup(setupImage, &policy);

  EFI_PEI_READ_ONLY_VARIABLE2_PPI* variables = nullptr;
  LocateFirstPpi(&kReadOnlyVariable2PpiGuid, nullptr, reinterpret_cast<void**>(&variables));
  WatchdogPpi* watchdog = nullptr;
  LocateFirstPpi(&kWatchdogPpiGuid, nullptr, reinterpret_cast<void**>(&watchdog));

  feature->MicrocodePatchAddress = FindMicrocodePatch();

  feature->Byte05 = kAlwaysByte05;
  ApplySetupCopies(feature, setupImage, kFeatureCopiesBeforeBoardId);

  uint8_t boardId = 0;
  uint8_t fabId = 0;
  if (EfiError(ReadBoardId(&boardId, &fabId))) boardId = BoardIdFromPcd();

  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  GetBootModeValue(&bootMode);

  if (bootMode == BOOT_IN_RECOVERY_MODE && boardId >= kRecoveryBoardIdFirst &&
      boardId <= kRecoveryBoardIdLast) {
    feature->Flags = WithBits(feature->Flags, FeatureFlags::kBits20To21, 0);
  } else {
    ApplySetupCopy(feature, setupImage, kFeatureRecoveryFieldCopy);
  }
  ApplySetupCopy(feature, setupImage, kFeatureCopyBeforeCallback);
  feature->EcAccessCallback = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&EcAccess));
  ApplySetupCopy(feature, setupImage, kFeatureCopyAfterCallback);

  ApplySetupCopies(power, setupImage, kPowerCopies);
  ApplySetupCopy(overclock, setupImage, kOverclockEnableCopy);

  // Overclocking needs the watchdog, so that a hang caused by a new ratio ends in a reset: without one
  // (also one that arrives after this query) overclocking stays off, as after a failed overclocked boot.
  // The pending-reset check still runs; a reset it could not make keeps overclocking off as well.
  uint8_t watchdogStatus = 1;
  if (watchdog != nullptr) watchdogStatus = watchdog->GetStatus();
  if (watchdog == nullptr || watchdogStatus == 0) {
    if (EfiError(HandlePendingReset())) watchdogStatus = 1;  // does not return when it resets
  }
  if (watchdogStatus != 0) overclock->Flags = WithBits(overclock->Flags, OverclockFlags::kEnable, 0);
  if (watchdogStatus == 0 && setupImage[kOverclockEnableSource] != 0) {
    FillOverclockFields(overclock, setupImage);
    ApplyRatioOverride(setupImage);
  }

  UpdatePowerPolicyFromSetup(policy, setupImage);

  if ((policy->PolicyFlags & kPolicyFlagEnclaveEpochs) != 0) {
    for (uint32_t word = 0; word < 4; ++word) launch->EnclaveEpoch[word] = enclave.Epoch[word];
  }

  uint8_t launchSvn = 0;
  const EFI_STATUS svnStatus =
      ReadVariable(variables, kLaunchSvnName, &kLaunchSvnVariableGuid, 1, &launchSvn);
  launch->SetupLaunchSvn = EfiError(svnStatus) ? 0 : launchSvn;

  if (TpmInstanceIs(&kTpmInstanceTpm20Guid)) {
    // 16-bit size, then the data bytes.
    uint8_t tpm2Data[2 + kTpm2NvDataCapacity];
    ZeroBytes(tpm2Data, sizeof(tpm2Data));
    if (!EfiError(Tpm2ReadNv(tpm2Data))) launch->TpmLaunchSvn = tpm2Data[2];
  }
  if (TpmInstanceIs(&kTpmInstanceTpm12Guid)) {
    uint32_t tpm12Size = 8;
    uint8_t tpm12Data[8];
    ZeroBytes(tpm12Data, sizeof(tpm12Data));
    if (!EfiError(Tpm12ReadNv(&tpm12Size, tpm12Data))) launch->TpmLaunchSvn = tpm12Data[0];
  }

  LatePowerPolicyUpdate(policy);
  return PublishProcessorPolicy(policy);
}
