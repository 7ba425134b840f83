// The TPM's "busy, send the same command again" answers, shared by both TPM families.
#pragma once

#include "pi/PiTypes.h"

constexpr uint32_t kTpmTries = 3;  // the first send and two resends
constexpr uint32_t kTpmResendDelayMicroseconds = 1000;

// Counts the try just made. When the TPM answered with a resend warning (`warned`) and tries remain, waits
// before the next one and returns true: the caller sends the identical command again. Otherwise returns
// false and the answer stands as it is.
bool TpmResendAfterWarning(bool warned, uint32_t* tries);
