// Byte handshake on the embedded controller's ports and the access callback left for later modules.
#pragma once

#include "pi/PiTypes.h"

constexpr uint16_t kEcCommandPort = 0x66;  // EC_SC: status on read, command on write
constexpr uint16_t kEcDataPort = 0x62;     // EC_DATA
constexpr uint8_t kEcStatusObf = 0x01;
constexpr uint8_t kEcStatusIbf = 0x02;
constexpr uint32_t kEcPollLimit = 0x20000;
constexpr uint32_t kEcPollDelayMicroseconds = 15;
constexpr uint32_t kEcDrainLimit = 8;  // bytes dropped at most before a command

// Operation codes of EcAccess.
constexpr uint32_t kEcAccessSendCommand = 1;
constexpr uint32_t kEcAccessWriteData = 2;
constexpr uint32_t kEcAccessReadData = 3;

extern uint8_t EcPresent;  // set once by the entry point

EFI_STATUS EcReadStatus(uint8_t* status);
EFI_STATUS EcSendCommand(uint8_t command);
EFI_STATUS EcWriteData(uint8_t data);
EFI_STATUS EcReadData(uint8_t* data);
EFI_STATUS EcDrainOutput();
extern "C" EFI_STATUS EFIAPI EcAccess(void* context, uint32_t operation, uint8_t command, uint8_t data,
                                      uint8_t* dataOut);
