#include "security/Tpm2.h"

#include "pi/PlatformPpis.h"
#include "security/TpmResend.h"
#include "services/PlatformServices.h"
#include "support/MemoryHelpers.h"

namespace {

constexpr uint16_t kTagSessions = 0x8002;  // TPM_ST_SESSIONS
constexpr uint32_t kCommandCodeNvRead = 0x0000014E;
constexpr uint32_t kNvIndex = 0x01800004;                // authorizes its own read
constexpr uint32_t kPasswordSessionHandle = 0x40000009;  // TPM_RS_PW
constexpr uint16_t kReadCount = 8;
constexpr uint16_t kReadOffset = 0;

constexpr uint32_t kCommandCapacity = 35;
constexpr uint32_t kResponseHeaderSize = 10;  // tag, response size, response code
constexpr uint32_t kResponseCodeOffset = 6;
constexpr uint32_t kResponseDataSizeOffset = 14;  // after the 32-bit parameter size
constexpr uint32_t kResponseDataOffset = 16;

// Warnings that ask for the identical command again: the TPM was busy and did nothing.
constexpr uint32_t kRcYielded = 0x908;  // TPM_RC_YIELDED
constexpr uint32_t kRcTesting = 0x90A;  // TPM_RC_TESTING
constexpr uint32_t kRcRetry = 0x922;    // TPM_RC_RETRY

// Appends big-endian fields to a command buffer. Every field of the NV read is fixed, so the command is
// built once by the compiler (kNvReadCommand) and sent as it is.
struct CommandWriter {
  uint8_t* bytes;
  uint32_t length;

  constexpr void Put8(uint8_t value) { bytes[length++] = value; }
  constexpr void Put16(uint16_t value) {
    Put8(static_cast<uint8_t>(value >> 8));
    Put8(static_cast<uint8_t>(value));
  }
  constexpr void Put32(uint32_t value) {
    Put16(static_cast<uint16_t>(value >> 16));
    Put16(static_cast<uint16_t>(value));
  }
};

// Four bytes a row: every response code mapped is below 0x1000, every status an error code, kept as the
// code below the error bit.
struct ResponseCodeMapping {
  constexpr ResponseCodeMapping(uint16_t responseCode, EFI_STATUS status)
      : ResponseCode(responseCode), StatusCode(static_cast<uint16_t>(status & ~kEfiErrorBit)) {}
  uint16_t ResponseCode;
  uint16_t StatusCode;
  constexpr EFI_STATUS Status() const { return kEfiErrorBit | StatusCode; }
};
static_assert(sizeof(ResponseCodeMapping) == 4);

// TPM response codes of an NV read and what they mean to the caller; any other code is a device error.
constexpr ResponseCodeMapping kResponseCodeMap[] = {
    {0x12F, EFI_INVALID_PARAMETER},   // TPM_RC_AUTH_UNAVAILABLE
    {0x146, EFI_BAD_BUFFER_SIZE},     // TPM_RC_NV_RANGE
    {0x148, EFI_ACCESS_DENIED},       // TPM_RC_NV_LOCKED
    {0x149, EFI_SECURITY_VIOLATION},  // TPM_RC_NV_AUTHORIZATION
    {0x14A, EFI_NOT_READY},           // TPM_RC_NV_UNINITIALIZED
    {0x184, EFI_INVALID_PARAMETER},   // TPM_RC_VALUE, handle 1
    {0x18B, EFI_INVALID_PARAMETER},   // TPM_RC_HANDLE, handle 1
    {0x284, EFI_INVALID_PARAMETER},   // TPM_RC_VALUE, handle 2
    {0x28B, EFI_NOT_FOUND},           // TPM_RC_HANDLE, handle 2: no such index
    {0x982, EFI_UNSUPPORTED},         // TPM_RC_ATTRIBUTES, session 1
    {0x98E, EFI_INVALID_PARAMETER},   // TPM_RC_AUTH_FAIL, session 1
    {0x9A2, EFI_INVALID_PARAMETER},   // TPM_RC_BAD_AUTH, session 1
};

// The 9-byte authorization area of an empty-password session; returns its length.
constexpr uint32_t BuildPasswordSession(uint8_t* area) {
  CommandWriter writer{area, 0};
  writer.Put32(kPasswordSessionHandle);
  writer.Put16(0);  // empty nonce
  writer.Put8(0);   // session attributes
  writer.Put16(0);  // empty password
  return writer.length;
}

struct NvReadCommand {
  uint8_t Bytes[kCommandCapacity];
  uint32_t Length;
};

// Header, the two handles, the authorization area with its size, then the count and offset to read; the
// size field holds the length actually written.
constexpr NvReadCommand BuildNvReadCommand() {
  NvReadCommand command{};
  CommandWriter writer{command.Bytes, 0};
  writer.Put16(kTagSessions);
  const uint32_t sizeOffset = writer.length;
  writer.Put32(0);  // command size, filled in once the command is complete
  writer.Put32(kCommandCodeNvRead);
  writer.Put32(kNvIndex);  // authorization handle
  writer.Put32(kNvIndex);  // the index read
  const uint32_t areaSizeOffset = writer.length;
  writer.Put32(0);  // authorization area size
  const uint32_t areaSize = BuildPasswordSession(command.Bytes + writer.length);
  writer.length += areaSize;
  writer.Put16(kReadCount);
  writer.Put16(kReadOffset);

  CommandWriter{command.Bytes, areaSizeOffset}.Put32(areaSize);
  CommandWriter{command.Bytes, sizeOffset}.Put32(writer.length);
  command.Length = writer.length;
  return command;
}

constexpr NvReadCommand kNvReadCommand = BuildNvReadCommand();
static_assert(kNvReadCommand.Length == kCommandCapacity);

EFI_STATUS StatusOfResponseCode(uint32_t responseCode) {
  for (const ResponseCodeMapping& mapping : kResponseCodeMap) {
    if (mapping.ResponseCode == responseCode) return mapping.Status();
  }
  return EFI_DEVICE_ERROR;
}

}  // namespace

EFI_STATUS SubmitTpm2Command(uint32_t commandLength, const uint8_t* command, uint32_t* responseLength,
                             uint8_t* response) {
  EFI_PEI_SERVICES_PTR services = PeiServicesFromIdt();
  // Coverage: the services table is always below the IDT in this phase; null is a guard only.
  if (services == nullptr) return EFI_INVALID_PARAMETER;  // GCOVR_EXCL_BR_LINE
  void* ppi = nullptr;
  const EFI_STATUS status = (*services)->LocatePpi(services, &kTpm2SubmitCommandPpiGuid, 0, nullptr, &ppi);
  if (EfiError(status)) return status;
  auto* submit = static_cast<Tpm2SubmitCommandPpi*>(ppi);
  return submit->SubmitCommand(services, submit, command, commandLength, response, responseLength);
}

EFI_STATUS Tpm2ReadNv(uint8_t* output) {
  uint8_t response[kTpm2ResponseBufferSize];
  uint32_t responseLength;
  uint32_t responseCode;
  uint32_t tries = 0;
  do {
    responseLength = sizeof(response);
    const EFI_STATUS status =
        SubmitTpm2Command(kNvReadCommand.Length, kNvReadCommand.Bytes, &responseLength, response);
    if (EfiError(status)) return status;
    if (responseLength < kResponseHeaderSize) return EFI_DEVICE_ERROR;
    responseCode = ReadBigEndian32(response + kResponseCodeOffset);
  } while (TpmResendAfterWarning(
      responseCode == kRcRetry || responseCode == kRcYielded || responseCode == kRcTesting, &tries));
  if (responseCode != 0) return StatusOfResponseCode(responseCode);

  // A success must carry its data size and its data within what was received, and the data must fit the
  // caller's buffer; otherwise nothing is copied.
  if (responseLength < kResponseDataOffset) return EFI_DEVICE_ERROR;
  const uint16_t dataSize = ReadBigEndian16(response + kResponseDataSizeOffset);
  if (dataSize > responseLength - kResponseDataOffset) return EFI_DEVICE_ERROR;
  if (dataSize > kTpm2NvDataCapacity) return EFI_BUFFER_TOO_SMALL;

  output[0] = static_cast<uint8_t>(dataSize);  // host order
  output[1] = static_cast<uint8_t>(dataSize >> 8);
  CopyBytes(output + sizeof(dataSize), response + kResponseDataOffset, dataSize);
  return EFI_SUCCESS;
}
