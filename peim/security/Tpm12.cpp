#include "security/Tpm12.h"

// Placeholder until this routine is built: keeps the pass linkable and inert.
EFI_STATUS Tpm12ReadNv(uint32_t*, uint8_t*) { return EFI_UNSUPPORTED; }
EFI_STATUS TisWaitStatus(uint8_t, uint8_t, uint32_t) { return EFI_TIMEOUT; }
EFI_STATUS TisReadBurstCount(uint16_t*) { return EFI_TIMEOUT; }
