#include "policy/CoreUpdate.h"

// Placeholder until this routine is built: keeps the pass linkable and inert.
EFI_STATUS UpdatePolicyFromSetup(const uint8_t*, ProcessorPolicy**) { return EFI_SUCCESS; }
