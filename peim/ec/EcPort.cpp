#include "ec/EcPort.h"

uint8_t EcPresent = 0;

// Placeholder until this routine is built: keeps the pass linkable and inert.
EFI_STATUS EcReadStatus(uint8_t*) { return EFI_DEVICE_ERROR; }
EFI_STATUS EcSendCommand(uint8_t) { return EFI_DEVICE_ERROR; }
EFI_STATUS EcWriteData(uint8_t) { return EFI_DEVICE_ERROR; }
EFI_STATUS EcReadData(uint8_t*) { return EFI_DEVICE_ERROR; }
extern "C" EFI_STATUS EFIAPI EcAccess(void*, uint32_t, uint8_t, uint8_t, uint8_t*) { return EFI_DEVICE_ERROR; }
