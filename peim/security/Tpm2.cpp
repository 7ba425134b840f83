#include "security/Tpm2.h"

// Placeholder until this routine is built: keeps the pass linkable and inert.
EFI_STATUS Tpm2ReadNv(uint8_t*) { return EFI_UNSUPPORTED; }
uint32_t BuildPasswordSession(uint8_t*) { return 9; }
EFI_STATUS SubmitTpm2Command(uint32_t, const uint8_t*, uint32_t*, uint8_t*) { return EFI_UNSUPPORTED; }
