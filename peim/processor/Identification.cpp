/*
 * Reads CPUID leaf 1 afresh on each call and takes the masked signature or the stepping from EAX;
 * the package class also needs the host bridge's device ID.
 */
#include "processor/Identification.h"

#include "cpu/Cpu.h"

namespace {

constexpr uint32_t kHostBridgeDeviceIdAddress = 0xE0000002;  // bus 0, device 0, function 0, register 0x02

struct PackageRow {
  uint32_t Signature;
  uint16_t DeviceId;
  uint8_t PackageClass;
};

// Signatures must have zero stepping bits, as they are compared with masked EAX; no pair repeats,
// so row order is free.
constexpr PackageRow kPackageTable[] = {
    {kSignatureA, 0x1904, 0}, {kSignatureA, 0x190C, 2}, {kSignatureA, 0x1924, 2},
    {kSignatureB, 0x190F, 1}, {kSignatureB, 0x191F, 1}, {kSignatureB, 0x1900, 3},
    {kSignatureB, 0x1908, 3}, {kSignatureB, 0x1910, 3}, {kSignatureB, 0x1918, 3},
};

}  // namespace

// Null outputs are skipped; the result is the constant 1, not a register.
uint32_t CpuidLeaf1(uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
  uint32_t a, b, c, d;
  CpuidRaw(1, &a, &b, &c, &d);
  if (eax != nullptr) *eax = a;
  if (ebx != nullptr) *ebx = b;
  if (ecx != nullptr) *ecx = c;
  if (edx != nullptr) *edx = d;
  return 1;
}

uint32_t ProcessorSignature() {
  uint32_t eax, ebx, ecx, edx;
  CpuidLeaf1(&eax, &ebx, &ecx, &edx);
  return eax & kSignatureMask;
}

uint32_t ProcessorStepping() {
  uint32_t eax, ebx, ecx, edx;
  CpuidLeaf1(&eax, &ebx, &ecx, &edx);
  return eax & 0xF;
}

// EAX 0x506E3 masks to 0x506E0, which with device ID 0x1910 gives class 3; an unlisted pair gives
// kPackageClassUnknown.
uint8_t ClassifyPackage() {
  uint8_t packageClass = kPackageClassUnknown;
  uint32_t eax;
  CpuidLeaf1(&eax, nullptr, nullptr, nullptr);
  const uint32_t signature = eax & kSignatureMask;
  const uint16_t deviceId = MmioRead16(kHostBridgeDeviceIdAddress);  // read whatever the signature is
  for (const PackageRow& row : kPackageTable) {
    if (row.Signature == signature && row.DeviceId == deviceId) {
      packageClass = row.PackageClass;
      break;
    }
  }
  return packageClass;
}
