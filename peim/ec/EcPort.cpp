#include "ec/EcPort.h"

#include "cpu/Cpu.h"
#include "processor/TimeBase.h"

uint8_t EcPresent = 0;

namespace {

constexpr uint8_t kEcAbsentStatus = 0xFF;  // an undriven bus

// An EC that did not answer at entry is asked again on every operation: it may have come up since.
bool EcAnswers() {
  return EcPresent == 1 || IoRead8(kEcCommandPort) != kEcAbsentStatus;
}

struct StatusWait {
  uint8_t Mask;
  uint8_t Wanted;
  uint8_t Status;
};

bool StatusReached(void* context) {
  auto* wait = static_cast<StatusWait*>(context);
  EcReadStatus(&wait->Status);  // a failed read leaves the byte as it was
  return (wait->Status & wait->Mask) == wait->Wanted;
}

void PollDelay(void*) {
  DelayMicroseconds(kEcPollDelayMicroseconds);
}

// Reads the status until (status & mask) == wanted, with one delay before each re-read. Returns false when
// the poll limit was reached, even when that last re-read saw the wanted state.
bool PollStatus(uint8_t mask, uint8_t wanted) {
  StatusWait wait = {mask, wanted, 0};
  if (StatusReached(&wait)) return true;
  MarkWaitBegin(kWaitEcStatus);
  uint32_t rereads = 0;
  PollAfterDelays(StatusReached, PollDelay, &wait, kEcPollLimit, &rereads);
  MarkWaitEnd(kWaitEcStatus);
  return rereads < kEcPollLimit;
}

}  // namespace

EFI_STATUS EcReadStatus(uint8_t* status) {
  if (!EcAnswers()) return EFI_DEVICE_ERROR;
  *status = IoRead8(kEcCommandPort);
  return EFI_SUCCESS;
}

EFI_STATUS EcSendCommand(uint8_t command) {
  if (!EcAnswers()) return EFI_DEVICE_ERROR;
  if (!PollStatus(kEcStatusIbf, 0)) return EFI_TIMEOUT;
  IoWrite8(kEcCommandPort, command);
  return EFI_SUCCESS;
}

// A time-out on the data port is reported as a device error, unlike the other two waits.
EFI_STATUS EcWriteData(uint8_t data) {
  if (!EcAnswers()) return EFI_DEVICE_ERROR;
  if (!PollStatus(kEcStatusIbf, 0)) return EFI_DEVICE_ERROR;
  IoWrite8(kEcDataPort, data);
  return EFI_SUCCESS;
}

EFI_STATUS EcReadData(uint8_t* data) {
  if (!EcAnswers()) return EFI_DEVICE_ERROR;
  if (!PollStatus(kEcStatusObf, kEcStatusObf)) return EFI_TIMEOUT;
  *data = IoRead8(kEcDataPort);
  return EFI_SUCCESS;
}

// A byte an earlier user of the controller left unread would be taken for the first byte of the next reply:
// what waits in the output buffer is read and dropped, at most kEcDrainLimit bytes, without waiting for more.
// An output buffer still full after that would hand a stale byte to the next read as its reply: the
// controller is not in a state to answer a command, and the drain fails.
EFI_STATUS EcDrainOutput() {
  for (uint32_t dropped = 0;; ++dropped) {
    uint8_t status = 0;
    if (EfiError(EcReadStatus(&status))) return EFI_DEVICE_ERROR;
    if ((status & kEcStatusObf) == 0) return EFI_SUCCESS;
    if (dropped == kEcDrainLimit) return EFI_DEVICE_ERROR;
    IoRead8(kEcDataPort);
  }
}

extern "C" EFI_STATUS EFIAPI EcAccess(void* context, uint32_t operation, uint8_t command, uint8_t data,
                                      uint8_t* dataOut) {
  if (context == nullptr) return EFI_OUT_OF_RESOURCES;
  switch (operation) {
    case kEcAccessSendCommand:
      return EcSendCommand(command);
    case kEcAccessWriteData:
      return EcWriteData(data);
    case kEcAccessReadData:
      if (dataOut == nullptr) return EFI_INVALID_PARAMETER;
      return EcReadData(dataOut);
    default:
      return EFI_DEVICE_ERROR;
  }
}
