#include "policy/PowerUpdate.h"

// Placeholder until this routine is built: keeps the pass linkable and inert.
void UpdatePowerPolicyFromSetup(ProcessorPolicy*, const uint8_t*) {}
