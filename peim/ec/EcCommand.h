// The embedded controller's command table and the board identity built on it.
// Folder ec/: the controller's port protocol, its command table and the board identity; includes the floors
// below and processor/ (delays), never frame/.
#pragma once

#include "pi/PiTypes.h"

#pragma pack(push, 1)
struct EcCommandRow {
  uint8_t command;
  uint8_t inputBytes;
  uint8_t outputBytes;
  uint8_t implemented;
};
#pragma pack(pop)
static_assert(sizeof(EcCommandRow) == 4);

constexpr uint32_t kEcCommandCount = 41;
extern const EcCommandRow EcCommandTable[kEcCommandCount];

constexpr uint8_t kEcCommandBoardId = 0x0D;

EFI_STATUS EcCommand(uint8_t command, uint8_t* buffer, uint8_t* size);
EFI_STATUS ReadBoardId(uint8_t* boardId, uint8_t* fabId);
// The codes of a board id from the module's table: 1 when the table decides them (0, 0, 0 for an unknown
// board), 0 for board id 0xFF, whose codes come from PCD. No hardware access.
uint8_t LookUpBoardCodes(uint8_t boardId, uint8_t* familyCode, uint8_t* variantCode, uint8_t* kindCode);
EFI_STATUS GetBoardIdentity(uint8_t* boardId, uint8_t* familyCode, uint8_t* variantCode, uint8_t* kindCode);
