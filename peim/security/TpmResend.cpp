/*
 * Paces command resends; the third straight warning returns false without waiting.
 */
#include "security/TpmResend.h"

#include "processor/TimeBase.h"

bool TpmResendAfterWarning(bool warned, uint32_t* tries) {
  if (!warned || ++*tries >= kTpmTries) return false;
  DelayMicroseconds(kTpmResendDelayMicroseconds);
  return true;
}
