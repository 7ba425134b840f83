// Processor signature, stepping and package class from CPUID leaf 1 and the host bridge.
// Folder processor/: identification, the microcode locator and the time base; includes the floors below
// (pi/, cpu/, support/, services/).
#pragma once

#include <cstdint>

constexpr uint32_t kSignatureMask = 0x0FFF0FF0;
constexpr uint32_t kSignatureA = 0x406E0;
constexpr uint32_t kSignatureB = 0x506E0;
constexpr uint8_t kPackageClassUnknown = 4;

uint32_t CpuidLeaf1(uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
uint32_t ProcessorSignature();
uint32_t ProcessorStepping();
uint8_t ClassifyPackage();
