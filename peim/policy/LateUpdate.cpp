#include "policy/LateUpdate.h"

// Placeholder until this routine is built: keeps the pass linkable and inert.
void LatePowerPolicyUpdate(ProcessorPolicy*) {}
