// Attaches every configuration block to the processor policy and fills the defaults.
#pragma once

#include "pi/PiTypes.h"
#include "policy/ProcessorPolicy.h"

EFI_STATUS CreateDefaultPolicy(ProcessorPolicy** policy);
void ApplyHostBridgeRule(ProcessorFeatureBlock* block, uint32_t signature, uint32_t packageClass);
void FillDomainDefaults(PowerManagementBlock* block, uint32_t signature, uint32_t stepping, uint32_t packageClass,
                        uint16_t coreCount, uint8_t msrCeBit57);
// Allocates the seven PowerManagementBlock sub-blocks, storing each pointer right after its allocation;
// returns EFI_OUT_OF_RESOURCES when any of them is missing after all seven attempts.
EFI_STATUS AttachPowerSubBlocks(PowerManagementBlock* block);
