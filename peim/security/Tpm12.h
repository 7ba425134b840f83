// TPM 1.2 NV read over the TIS FIFO of locality 0.
#pragma once

#include "pi/PiTypes.h"

constexpr uint32_t kTisStatus = 0xFED40018;
constexpr uint32_t kTisBurstCountLow = 0xFED40019;
constexpr uint32_t kTisBurstCountHigh = 0xFED4001A;
constexpr uint32_t kTisDataFifo = 0xFED40024;

EFI_STATUS Tpm12ReadNv(uint32_t* size, uint8_t* buffer);
EFI_STATUS TisWaitStatus(uint8_t mask, uint8_t clear, uint32_t timeoutMicroseconds);
EFI_STATUS TisReadBurstCount(uint16_t* count);
