// The enclave settings record, from NVRAM or, failing that, from a hand-off block.
#pragma once

#include "pi/PiTypes.h"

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
