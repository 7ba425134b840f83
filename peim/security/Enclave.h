// The enclave settings record, from NVRAM or, failing that, from a hand-off block.
// Folder security/: the launch-version readers (TPM 1.2 over TIS, TPM 2.0 over the submit PPI) and the
// enclave settings; includes the floors below and processor/ (delays), never frame/.
#pragma once

#include "pi/PiTypes.h"

// The enclave settings variable and the hand-off block it falls back to.
inline constexpr EFI_GUID kEnclaveSetupVariableGuid = {
    0x45B5ACB9, 0x0359, 0x49BE, {0xAD, 0xB1, 0x49, 0x37, 0x7B, 0xD6, 0x07, 0xF7}};
inline constexpr EFI_GUID kEnclaveSettingsHobGuid = {
    0x92224ADE, 0x2DCC, 0x414F, {0x9A, 0xE0, 0x6F, 0x80, 0x3F, 0xAD, 0x5C, 0x69}};

constexpr uint32_t kEnclaveSetupRecordSize = 26;

#pragma pack(push, 1)
struct EnclaveSetupRecord {
  uint8_t Settings[10];
  uint32_t Epoch[4];  // unaligned
};
#pragma pack(pop)
static_assert(sizeof(EnclaveSetupRecord) == kEnclaveSetupRecordSize);
static_assert(offsetof(EnclaveSetupRecord, Settings) == 0);
static_assert(offsetof(EnclaveSetupRecord, Epoch) == 10);

EFI_STATUS ReadEnclaveSettings(EnclaveSetupRecord* record);
