#include "security/Tpm12.h"

#include "cpu/Cpu.h"
#include "processor/TimeBase.h"
#include "security/TpmResend.h"
#include "support/MemoryHelpers.h"

namespace {

// TPM_STS bits.
constexpr uint8_t kStsValid = 0x80;
constexpr uint8_t kCommandReady = 0x40;
constexpr uint8_t kTpmGo = 0x20;
constexpr uint8_t kDataAvail = 0x10;
constexpr uint8_t kExpect = 0x08;

constexpr uint32_t kPollMicroseconds = 30;
constexpr uint32_t kLongTimeoutMicroseconds = 2'000'000;  // ready, and response available
constexpr uint32_t kShortTimeoutMicroseconds = 750'000;   // burst count, and status settling after sending

constexpr uint16_t kTagRequestCommand = 0x00C1;   // TPM_TAG_RQU_COMMAND
constexpr uint16_t kTagResponseCommand = 0x00C4;  // TPM_TAG_RSP_COMMAND
constexpr uint32_t kOrdinalNvReadValue = 0x000000CF;
constexpr uint32_t kNvIndex = 0x50000004;
constexpr uint32_t kReturnRetry = 0x800;  // TPM_RETRY: busy, send the identical command again
// TPM_DOING_SELFTEST: busy with its self-test, which ends by itself; resent like TPM_RETRY. Its neighbours
// are not: 0x801 (TPM_NEEDS_SELFTEST) waits for a self-test command, which a resend is not, and 0x803
// (TPM_DEFEND_LOCK_RUNNING) lasts the dictionary-attack lock-out, far beyond the resends' milliseconds.
constexpr uint32_t kReturnDoingSelftest = 0x802;

constexpr uint32_t kCommandSize = 22;
constexpr uint32_t kResponseCapacity = 22;
constexpr uint32_t kResponseHeaderSize = 10;  // tag, parameter size, return code
constexpr uint32_t kResponseDataOffset = 14;  // after the 32-bit data size

#pragma pack(push, 1)
// Every field big-endian.
struct NvReadValueCommand {
  uint8_t Tag[2];
  uint32_t ParameterSize;
  uint32_t Ordinal;
  uint32_t NvIndex;
  uint32_t Offset;
  uint32_t DataSize;
};
#pragma pack(pop)
static_assert(sizeof(NvReadValueCommand) == kCommandSize);
static_assert(offsetof(NvReadValueCommand, Tag) == 0);
static_assert(offsetof(NvReadValueCommand, ParameterSize) == 2);
static_assert(offsetof(NvReadValueCommand, Ordinal) == 6);
static_assert(offsetof(NvReadValueCommand, NvIndex) == 10);
static_assert(offsetof(NvReadValueCommand, Offset) == 14);
static_assert(offsetof(NvReadValueCommand, DataSize) == 18);

// Moves bytes through the FIFO until `target` of them are done, as the burst count allows, fetching a fresh
// count whenever it runs out; what is left of the count carries over to the next call. With `to` null the
// bytes of `from` are sent, else the bytes read are stored at `to`.
EFI_STATUS Transfer(const uint8_t* from, uint8_t* to, uint32_t* done, uint32_t target, uint16_t* burst) {
  while (*done < target) {
    if (*burst == 0 && EfiError(TisReadBurstCount(burst))) return EFI_TIMEOUT;
    for (; *burst > 0 && *done < target; --*burst, ++*done) {
      if (to == nullptr) {
        MmioWrite8(kTisDataFifo, from[*done]);
      } else {
        to[*done] = MmioRead8(kTisDataFifo);
      }
    }
  }
  return EFI_SUCCESS;
}

// Steps 3 to 8 of one exchange: everything between the TPM becoming ready and the final commandReady.
EFI_STATUS Exchange(const uint8_t* command, uint8_t* response) {
  uint32_t sent = 0;
  uint16_t burst = 0;
  if (EfiError(Transfer(command, nullptr, &sent, kCommandSize, &burst))) return EFI_TIMEOUT;
  // The TPM must have taken the whole command and expect no more bytes.
  if (EfiError(TisWaitStatus(kStsValid, kExpect, kShortTimeoutMicroseconds))) return EFI_BUFFER_TOO_SMALL;

  MmioWrite8(kTisStatus, kTpmGo);
  if (EfiError(TisWaitStatus(kStsValid | kDataAvail, 0, kLongTimeoutMicroseconds))) return EFI_TIMEOUT;

  uint32_t received = 0;
  burst = 0;
  if (EfiError(Transfer(nullptr, response, &received, kResponseHeaderSize, &burst))) return EFI_TIMEOUT;
  if (ReadBigEndian16(response) != kTagResponseCommand) return EFI_UNSUPPORTED;
  const uint32_t parameterSize = ReadBigEndian32(response + 2);
  if (parameterSize > kResponseCapacity) return EFI_BUFFER_TOO_SMALL;
  if (EfiError(Transfer(nullptr, response, &received, parameterSize, &burst))) return EFI_TIMEOUT;
  return EFI_SUCCESS;
}

}  // namespace

namespace {

struct StatusWait {
  uint8_t Mask;
  uint8_t Clear;
};

bool StatusReached(void* context) {
  const auto* wait = static_cast<const StatusWait*>(context);
  const uint8_t status = MmioRead8(kTisStatus);
  return (status & wait->Mask) == wait->Mask && (status & wait->Clear) == 0;
}

// Two separate byte reads, low first: the register is not read as one word.
bool BurstCountRead(void* context) {
  auto* count = static_cast<uint16_t*>(context);
  const uint8_t low = MmioRead8(kTisBurstCountLow);
  const uint8_t high = MmioRead8(kTisBurstCountHigh);
  *count = static_cast<uint16_t>(high * 256u + low);
  return *count != 0;
}

void PollDelay(void*) {
  DelayMicroseconds(kPollMicroseconds);
}

// Reads, then delays and reads again while the delays so far stay below the time-out; the delay after the
// last read ends a wait that timed out. So a wait makes ceil(timeout / poll) reads and as many delays.
bool PollWithin(bool (*probe)(void*), void* context, uint32_t timeoutMicroseconds) {
  if (probe(context)) return true;
  uint32_t delays = 0;
  if (PollAfterDelays(probe, PollDelay, context, (timeoutMicroseconds - 1) / kPollMicroseconds, &delays)) {
    return true;
  }
  DelayMicroseconds(kPollMicroseconds);
  return false;
}

}  // namespace

EFI_STATUS TisWaitStatus(uint8_t mask, uint8_t clear, uint32_t timeoutMicroseconds) {
  if (timeoutMicroseconds == 0) return EFI_TIMEOUT;
  StatusWait wait = {mask, clear};
  return PollWithin(StatusReached, &wait, timeoutMicroseconds) ? EFI_SUCCESS : EFI_TIMEOUT;
}

EFI_STATUS TisReadBurstCount(uint16_t* count) {
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  return PollWithin(BurstCountRead, count, kShortTimeoutMicroseconds) ? EFI_SUCCESS : EFI_TIMEOUT;
}

EFI_STATUS Tpm12ReadNv(uint32_t* size, uint8_t* buffer) {
  const uint32_t requested = *size;

  NvReadValueCommand command;
  command.Tag[0] = static_cast<uint8_t>(kTagRequestCommand >> 8);
  command.Tag[1] = static_cast<uint8_t>(kTagRequestCommand);
  command.ParameterSize = ByteSwap32(kCommandSize);
  command.Ordinal = ByteSwap32(kOrdinalNvReadValue);
  command.NvIndex = ByteSwap32(kNvIndex);
  command.Offset = 0;
  command.DataSize = ByteSwap32(requested);

  uint8_t response[kResponseCapacity];
  uint32_t returnCode;
  uint32_t tries = 0;
  do {
    // The locality is used as found: it is neither requested nor released here.
    MmioWrite8(kTisStatus, kCommandReady);
    if (EfiError(TisWaitStatus(kCommandReady, 0, kLongTimeoutMicroseconds))) return EFI_TIMEOUT;

    ZeroBytes(response, sizeof(response));
    const EFI_STATUS exchangeStatus = Exchange(reinterpret_cast<const uint8_t*>(&command), response);
    // Back to ready whatever happened, so that the next user of the TPM finds it idle.
    MmioWrite8(kTisStatus, kCommandReady);
    if (EfiError(exchangeStatus)) return exchangeStatus;
    returnCode = ReadBigEndian32(response + 6);
  } while (TpmResendAfterWarning(returnCode == kReturnRetry || returnCode == kReturnDoingSelftest, &tries));
  if (returnCode != 0) return EFI_DEVICE_ERROR;

  // A success carries its data size and data inside what was received; anything else is malformed, and data
  // that would not fit the caller's buffer is refused rather than copied past it.
  const uint32_t parameterSize = ReadBigEndian32(response + 2);
  if (parameterSize < kResponseDataOffset) return EFI_DEVICE_ERROR;
  const uint32_t dataSize = ReadBigEndian32(response + 10);
  if (dataSize > parameterSize - kResponseDataOffset) return EFI_DEVICE_ERROR;
  if (dataSize > requested) return EFI_BUFFER_TOO_SMALL;

  *size = dataSize;
  CopyBytes(buffer, response + kResponseDataOffset, dataSize);
  return EFI_SUCCESS;
}
