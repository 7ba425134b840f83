// Watchdog arming, the pending-reset check and the ratio-override step of the pass.
#pragma once

#include "pi/PiTypes.h"

void ArmPlatformWatchdog();
uint8_t ReadResetRequestCmos();
EFI_STATUS QueryMailboxResetRequest(uint8_t* flag);
EFI_STATUS HandlePendingReset();
void ApplyRatioOverride(const uint8_t* setupImage);
