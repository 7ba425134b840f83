#include "policy/FlashGuard.h"

// Placeholder until this routine is built: keeps the pass linkable and inert.
void FillGuardDefaults(FlashGuardBlock*, const uint8_t*) {}
void FillGuardFromSetup(FlashGuardBlock*, const uint8_t*, uint8_t) {}
