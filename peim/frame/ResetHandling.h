// Watchdog arming, the pending-reset check and the ratio-override step of the pass.
#pragma once

#include "pi/PiTypes.h"

// The PPIs the pending-reset check asks.
inline constexpr EFI_GUID kPlatformResetPpiGuid = {
    0x433E0F9F, 0x05AE, 0x410A, {0xA0, 0xC3, 0xBF, 0x29, 0x8E, 0xCB, 0x25, 0xAC}};
inline constexpr EFI_GUID kManagementMailboxPpiGuid = {
    0xD14319E2, 0x407A, 0x9580, {0x8D, 0xE5, 0x51, 0xA8, 0xFF, 0xC6, 0xD7, 0xD7}};

// True when there was a watchdog to arm.
bool ArmPlatformWatchdog();
uint8_t ReadResetRequestCmos();
EFI_STATUS QueryMailboxResetRequest(uint8_t* flag);
// EFI_SUCCESS when no reset is pending. A pending reset does not return, unless neither the reset service
// nor the watchdog is there to end the boot: the reset is then left to a notification on the reset
// service's arrival, and the result is EFI_NOT_READY.
EFI_STATUS HandlePendingReset();
void ApplyRatioOverride(const uint8_t* setupImage);
