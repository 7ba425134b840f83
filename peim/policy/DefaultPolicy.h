// Attaches every configuration block to the processor policy and fills the defaults.
#pragma once

#include "pi/PiTypes.h"
#include "policy/ProcessorPolicy.h"

// What the policy rules need to know about the running processor, asked once per routine.
struct ProcessorFacts {
  uint32_t Signature;
  uint32_t Stepping;
  uint32_t PackageClass;  // widened from the 8-bit class
  uint16_t CoreCount;     // bits 31..16 of the core/thread count register
};
ProcessorFacts GatherProcessorFacts();
// Bit 57 of the platform-info register, 0 or 1.
uint8_t ReadPlatformInfoCapability();

EFI_STATUS CreateDefaultPolicy(ProcessorPolicy** policy);
void ApplyHostBridgeRule(ProcessorFeatureBlock* block, uint32_t signature, uint32_t packageClass);
void FillDomainDefaults(PowerManagementBlock* block, uint32_t signature, uint32_t stepping,
                        uint32_t packageClass, uint16_t coreCount, uint8_t msrCeBit57);
// Package class 2 gets its own limit values and bit 17 of the power flags; other classes are left alone.
void ApplyPackageClassPowerRule(PowerManagementBlock* block, uint32_t packageClass);
// Allocates a fresh FeatureSubBlock, stores its pointer (zero on failure) and fills its two fields.
EFI_STATUS AttachFeatureSubBlock(ProcessorFeatureBlock* block);
// Allocates the seven PowerManagementBlock sub-blocks, storing each pointer right after its allocation;
// returns EFI_OUT_OF_RESOURCES when any of them is missing after all seven attempts.
EFI_STATUS AttachPowerSubBlocks(PowerManagementBlock* block);
