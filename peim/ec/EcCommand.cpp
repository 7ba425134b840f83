#include "ec/EcCommand.h"

// Placeholder until this routine is built: keeps the pass linkable and inert.
const EcCommandRow EcCommandTable[kEcCommandCount] = {};
EFI_STATUS EcCommand(uint8_t, uint8_t*, uint8_t*) { return EFI_UNSUPPORTED; }
EFI_STATUS ReadBoardId(uint8_t*, uint8_t*) { return EFI_UNSUPPORTED; }
EFI_STATUS GetBoardIdentity(uint8_t* boardId, uint8_t* familyCode, uint8_t* variantCode, uint8_t* kindCode) {
  *boardId = *familyCode = *variantCode = *kindCode = 0;
  return EFI_SUCCESS;
}
