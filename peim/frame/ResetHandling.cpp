#include "frame/ResetHandling.h"

// Placeholder until this routine is built: keeps the pass linkable and inert.
void ArmPlatformWatchdog() {}
uint8_t ReadResetRequestCmos() { return 0; }
EFI_STATUS QueryMailboxResetRequest(uint8_t*) { return EFI_NOT_FOUND; }
EFI_STATUS HandlePendingReset() { return EFI_SUCCESS; }
void ApplyRatioOverride(const uint8_t*) {}
