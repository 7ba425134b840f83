#include "security/Enclave.h"

// Placeholder until this routine is built: keeps the pass linkable and inert.
EFI_STATUS ReadEnclaveSettings(EnclaveSetupRecord*) { return EFI_NOT_FOUND; }
