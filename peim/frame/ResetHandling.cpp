#include "frame/ResetHandling.h"

#include "cpu/Cpu.h"
#include "ec/EcCommand.h"
#include "pi/PlatformPpis.h"
#include "processor/TimeBase.h"
#include "services/Guids.h"
#include "services/PlatformServices.h"

namespace {

constexpr uint32_t kWatchdogArmValue = 60;
constexpr uint32_t kPlatformResetType = 1;

// The reset request flag lives in the CMOS upper bank.
constexpr uint16_t kCmosUpperIndexPort = 0x72;
constexpr uint16_t kCmosUpperDataPort = 0x73;
constexpr uint8_t kCmosResetRequestIndex = 0x12;

// The management controller's pending-reset query.
constexpr uint32_t kMailboxResetQuery = 0x000001F1;
constexpr uint32_t kMailboxResultCodeMask = 0xFF000000;
constexpr uint32_t kMailboxResetPending = 0x1;
constexpr uint32_t kMailboxMessageLength = 8;
constexpr uint32_t kMailboxDeviceIndex = 0;
constexpr uint32_t kMailboxHostAddress = 0;
constexpr uint32_t kMailboxTargetAddress = 7;

// The ratio-override register: bits 8..15 the ratio, bit 16 the enable.
constexpr uint32_t kRatioOverrideMsr = 0x194;
constexpr uint32_t kRatioOverrideKeepMask = 0xFFFE00FF;
constexpr uint32_t kRatioOverrideEnable = 0x10000;
constexpr uint32_t kRatioShift = 8;

constexpr uint16_t kSetupRatioOverrideEnable = 0x2E6;
constexpr uint16_t kSetupRatio = 0x2E7;
constexpr uint16_t kSetupSettleDelayAllowed = 0x954;
constexpr uint32_t kSettleDelayMicroseconds = 2000;

template <typename Ppi>
Ppi* LocatePlatformPpi(const EFI_GUID* guid) {
  void* ppi = nullptr;
  if (EfiError(LocateFirstPpi(guid, nullptr, &ppi))) return nullptr;
  return static_cast<Ppi*>(ppi);
}

// Boards of these families need time for the new ratio to settle, unless they are variant 2 or kind 6.
bool NeedsSettleDelay(uint8_t familyCode, uint8_t variantCode, uint8_t kindCode) {
  const bool family = familyCode == 1 || familyCode == 2 || familyCode == 3 || familyCode == 5;
  return family && variantCode != 2 && kindCode != 6;
}

// Resets the platform when the reset service arrives after a pending reset found none (and no watchdog).
EFI_STATUS EFIAPI ResetOnArrival(EFI_PEI_SERVICES** /*peiServices*/, EFI_PEI_NOTIFY_DESCRIPTOR* /*notify*/,
                                 void* ppi) {
  auto* reset = static_cast<PlatformResetPpi*>(ppi);
  // The simulated reset ends the boot inside the call: neither its return nor the line after it is run.
  reset->Reset(reset, kPlatformResetType);  // GCOVR_EXCL_BR_LINE
  return EFI_SUCCESS;                       // GCOVR_EXCL_LINE
}

const EFI_PEI_NOTIFY_DESCRIPTOR kResetOnArrivalNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &kPlatformResetPpiGuid,
    ResetOnArrival,
};

}  // namespace

// A platform without the watchdog has nothing to arm.
bool ArmPlatformWatchdog() {
  auto* watchdog = LocatePlatformPpi<WatchdogPpi>(&kWatchdogPpiGuid);
  if (watchdog == nullptr) return false;
  watchdog->Arm(kWatchdogArmValue);
  return true;
}

uint8_t ReadResetRequestCmos() {
  const uint32_t flags = ReadEflags();
  DisableInterrupts();
  IoWrite8(kCmosUpperIndexPort, kCmosResetRequestIndex);
  const uint8_t value = IoRead8(kCmosUpperDataPort);
  if ((flags & kEflagsInterruptEnable) != 0) EnableInterrupts();
  return value;
}

EFI_STATUS QueryMailboxResetRequest(uint8_t* flag) {
  auto* mailbox = LocatePlatformPpi<ManagementMailboxPpi>(&kManagementMailboxPpiGuid);
  if (mailbox == nullptr) return EFI_NOT_FOUND;
  uint32_t message[2] = {kMailboxResetQuery, 0};
  uint32_t replyLength = kMailboxMessageLength;
  EFI_STATUS status = mailbox->SendAndReceive(kMailboxDeviceIndex, message, kMailboxMessageLength,
                                              &replyLength, kMailboxHostAddress, kMailboxTargetAddress);
  if (!EfiError(status) && (message[0] & kMailboxResultCodeMask) != 0) status = EFI_DEVICE_ERROR;
  // The reply's pending bit decides, whatever the status says.
  if ((message[1] & kMailboxResetPending) != 0) *flag = 1;
  return status;
}

EFI_STATUS HandlePendingReset() {
  if (ReadResetRequestCmos() == 0) return EFI_SUCCESS;
  uint8_t pending = 0;
  QueryMailboxResetRequest(&pending);
  if (pending != 1) return EFI_SUCCESS;
  const bool armed = ArmPlatformWatchdog();
  // Without the reset service the armed watchdog ends the boot from the dead loop. With neither, nothing
  // could end that wait: the reset is made when the service arrives, and the pass goes on meanwhile.
  if (auto* reset = LocatePlatformPpi<PlatformResetPpi>(&kPlatformResetPpiGuid)) {
    reset->Reset(reset, kPlatformResetType);
  } else if (!armed) {
    EFI_PEI_SERVICES_PTR services = PeiServicesFromIdt();
    (*services)->NotifyPpi(services, &kResetOnArrivalNotify);
    return EFI_NOT_READY;
  }
  CpuDeadLoop();
}

void ApplyRatioOverride(const uint8_t* setupImage) {
  ArmPlatformWatchdog();
  if (setupImage[kSetupRatioOverrideEnable] != 0) {
    const uint64_t value = ReadMsr(kRatioOverrideMsr);
    uint32_t low = static_cast<uint32_t>(value) & kRatioOverrideKeepMask;
    low |= (static_cast<uint32_t>(setupImage[kSetupRatio]) << kRatioShift) | kRatioOverrideEnable;
    WriteMsr(kRatioOverrideMsr, (value & 0xFFFFFFFF00000000ull) | low);
  }
  // When the EC gives no board id, the codes follow the platform's configured board id, as the pass does.
  uint8_t boardId = 0;
  PCD_PPI* pcd = LocatePcdPpi();
  if (pcd != nullptr) boardId = pcd->Get8(kPcdBoardId);
  uint8_t familyCode = 0;
  uint8_t variantCode = 0;
  uint8_t kindCode = 0;
  GetBoardIdentity(&boardId, &familyCode, &variantCode, &kindCode);
  if (setupImage[kSetupSettleDelayAllowed] != 0 && NeedsSettleDelay(familyCode, variantCode, kindCode)) {
    DelayMicroseconds(kSettleDelayMicroseconds);
  }
}
