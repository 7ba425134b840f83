#include "processor/Microcode.h"

// Placeholder until this routine is built: keeps the pass linkable and inert.
uint64_t FindMicrocodePatch() { return 0; }
uint8_t MicrocodePatchMatches(const uint8_t*, uint32_t, const uint32_t*) { return 0; }
