/*
 * Checks each controller command against a fixed table before running its byte exchange, and works
 * out the board's identity from one such command. EcCommand drains stale output, sends the command
 * byte, writes the input bytes and then reads the reply; the first step that fails ends the
 * exchange with its status. GetBoardIdentity takes the id through ReadBoardId and turns it into
 * three codes with LookUpBoardCodes. Board id 0xFF is the signal between these steps that the PCD
 * database supplies the identity instead.
 */
#include "ec/EcCommand.h"

#include "ec/EcPort.h"
#include "services/PlatformServices.h"

// Every command the controller knows, with the data bytes that go each way; only rows marked 1 may be sent.
const EcCommandRow EcCommandTable[kEcCommandCount] = {
    {0x04, 0, 0, 0}, {0x05, 0, 0, 0}, {0x06, 0, 1, 1}, {0x09, 0, 2, 1}, {0x0A, 0, 1, 1}, {0x0D, 0, 2, 1},
    {0x22, 0, 0, 1}, {0x2C, 0, 0, 0}, {0x2D, 0, 0, 1}, {0x2E, 0, 0, 1}, {0x2F, 2, 0, 1}, {0x46, 0, 0, 1},
    {0x47, 0, 0, 1}, {0x4E, 1, 0, 1}, {0x58, 1, 0, 1}, {0x5E, 0, 0, 0}, {0x5F, 0, 0, 0}, {0x60, 0, 0, 0},
    {0x61, 0, 0, 0}, {0x68, 0, 0, 0}, {0x69, 0, 0, 0}, {0x6B, 0, 0, 0}, {0x6C, 0, 0, 0}, {0x6D, 0, 0, 0},
    {0x6E, 0, 0, 0}, {0x70, 0, 1, 1}, {0x71, 0, 0, 0}, {0x72, 0, 1, 1}, {0x75, 0, 0, 0}, {0x76, 0, 0, 0},
    {0x80, 1, 1, 1}, {0x81, 2, 0, 1}, {0x8A, 0, 1, 1}, {0x90, 0, 2, 1}, {0x94, 0, 2, 1}, {0x95, 0, 2, 1},
    {0xAA, 0, 0, 1}, {0xAB, 0, 0, 1}, {0xBA, 0, 0, 0}, {0xBC, 0, 0, 1}, {0xBD, 0, 0, 1},
};

namespace {

constexpr uint8_t kImplemented = 1;
constexpr uint8_t kBoardIdFromPcd = 0xFF;
constexpr uint8_t kEcQueryOff = 0xFF;
constexpr uint8_t kBoardIdReplyBytes = 2;
constexpr uint8_t kFabIdShift = 9;
constexpr uint8_t kFabIdMask = 7;

// The range rule behind the kind-8 boards.
constexpr uint8_t RangeFamily(uint8_t boardId) {
  return boardId <= 0x3F ? 1 : 2;
}
constexpr uint8_t RangeVariant(uint8_t boardId) {
  return boardId <= 0x1F ? 1 : boardId <= 0x3F ? 2 : 1;
}

struct BoardCodes {
  uint8_t BoardId;
  uint8_t Family;
  uint8_t Variant;
  uint8_t Kind;
};

// Builds a table row at compile time: RangeRow(0x09) gives family 1, variant 1, and RangeRow(0x20)
// gives family 1, variant 2, both with kind 8.
constexpr BoardCodes RangeRow(uint8_t boardId) {
  return {boardId, RangeFamily(boardId), RangeVariant(boardId), 8};
}

// Boards with known codes; every other board id (except 0xFF, which defers to PCD) has codes 0, 0, 0.
constexpr BoardCodes kBoardCodes[] = {
    {0x01, 1, 2, 0}, {0x02, 1, 2, 0}, {0x04, 1, 2, 0}, {0x05, 1, 2, 0}, {0x08, 1, 2, 0}, {0x0A, 1, 2, 0},
    {0x0B, 1, 2, 0}, {0x0C, 1, 2, 0}, RangeRow(0x09),  {0x14, 1, 2, 2}, {0x1B, 1, 2, 2}, RangeRow(0x20),
    RangeRow(0x21),  RangeRow(0x23),  {0x40, 2, 1, 0}, {0x41, 2, 1, 0}, {0x42, 2, 1, 0}, {0x43, 2, 1, 0},
    {0x49, 2, 1, 0}, {0x51, 2, 1, 0}, {0x44, 1, 1, 0}, {0x48, 1, 1, 0}, {0x45, 1, 1, 2}, {0x46, 2, 1, 2},
};

const EcCommandRow* FindCommandRow(uint8_t command) {
  for (const EcCommandRow& row : EcCommandTable) {
    if (row.command == command) return &row;
  }
  return nullptr;
}

// Without a PCD database the result is 0, so ReadBoardId then still queries the controller.
uint8_t PcdByte(UINTN token) {
  PCD_PPI* pcd = LocatePcdPpi();
  return pcd == nullptr ? 0 : pcd->Get8(token);
}

}  // namespace

uint8_t LookUpBoardCodes(uint8_t boardId, uint8_t* familyCode, uint8_t* variantCode, uint8_t* kindCode) {
  *familyCode = *variantCode = *kindCode = 0;
  if (boardId == kBoardIdFromPcd) return 0;
  // The scan runs to the end without a break; the ids in the table are unique, so at most one row
  // matches. With no match the zeros stored above stay and the result is still 1.
  for (const BoardCodes& row : kBoardCodes) {
    if (row.BoardId == boardId) {
      *familyCode = row.Family;
      *variantCode = row.Variant;
      *kindCode = row.Kind;
    }
  }
  return 1;
}

EFI_STATUS EcCommand(uint8_t command, uint8_t* buffer, uint8_t* size) {
  const EcCommandRow* row = FindCommandRow(command);
  // A byte the table does not know is refused like an unimplemented one: nothing unknown reaches the EC.
  if (row == nullptr || row->implemented != kImplemented) return EFI_UNSUPPORTED;
  // Commands without data bytes skip this check, so they accept null for both pointers.
  if (row->inputBytes != 0 || row->outputBytes != 0) {
    if (size == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
    // Input and reply share one buffer, so it must hold the larger of the two counts; reply bytes
    // overwrite the input from index 0. The check comes before any port access, so a caller told
    // the needed size can simply retry.
    const uint8_t need = row->inputBytes > row->outputBytes ? row->inputBytes : row->outputBytes;
    if (*size < need) {
      *size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
  }
  EFI_STATUS status = EcDrainOutput();
  if (EfiError(status)) return status;
  status = EcSendCommand(command);
  if (EfiError(status)) return status;
  for (uint8_t i = 0; i < row->inputBytes; ++i) {
    status = EcWriteData(buffer[i]);
    if (EfiError(status)) return status;
  }
  for (uint8_t i = 0; i < row->outputBytes; ++i) {
    status = EcReadData(&buffer[i]);
    if (EfiError(status)) return status;
    *size = static_cast<uint8_t>(i + 1);  // after a failure the count tells how many bytes arrived
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReadBoardId(uint8_t* boardId, uint8_t* fabId) {
  if (PcdByte(kPcdEcBoardIdDisable) == kEcQueryOff) {
    *fabId = 0xFF;
    *boardId = 0xFF;
    return EFI_UNSUPPORTED;
  }
  uint8_t reply[kBoardIdReplyBytes] = {0, 0};
  uint8_t count = kBoardIdReplyBytes;
  const EFI_STATUS status = EcCommand(kEcCommandBoardId, reply, &count);
  if (status != EFI_SUCCESS) return status;
  // The first reply byte is the high one. Reply 0x06, 0x44 makes 0x0644: board id 0x44 from the
  // low byte, fab id 3 from bits 9 to 11.
  const uint16_t word = static_cast<uint16_t>((reply[0] << 8) | reply[1]);
  *boardId = static_cast<uint8_t>(word);
  *fabId = static_cast<uint8_t>((word >> kFabIdShift) & kFabIdMask);
  return EFI_SUCCESS;
}

EFI_STATUS GetBoardIdentity(uint8_t* boardId, uint8_t* familyCode, uint8_t* variantCode, uint8_t* kindCode) {
  uint8_t fabId = 0;
  ReadBoardId(boardId, &fabId);
  // Reached with 0xFF when the query is switched off or the controller itself reports that id; all
  // four outputs then come from PCD, the board id included.
  if (LookUpBoardCodes(*boardId, familyCode, variantCode, kindCode) == 0) {
    *boardId = PcdByte(kPcdBoardId);
    *kindCode = PcdByte(kPcdKindCode);
    *variantCode = PcdByte(kPcdVariantCode);
    *familyCode = PcdByte(kPcdFamilyCode);
  }
  return EFI_SUCCESS;
}
