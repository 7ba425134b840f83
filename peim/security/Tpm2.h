// TPM 2.0 NV read through the platform's command-submission PPI.
#pragma once

#include "pi/PiTypes.h"

inline constexpr EFI_GUID kTpm2SubmitCommandPpiGuid = {
    0x9D910B61, 0x85BD, 0x4473, {0x81, 0x31, 0x40, 0x95, 0x9D, 0x60, 0xC7, 0xEE}};

constexpr uint32_t kTpm2ResponseBufferSize = 1173;
constexpr uint32_t kTpm2NvDataCapacity = 1024;  // data bytes of the pass's output buffer

EFI_STATUS Tpm2ReadNv(uint8_t* output);
EFI_STATUS SubmitTpm2Command(uint32_t commandLength, const uint8_t* command, uint32_t* responseLength,
                             uint8_t* response);
