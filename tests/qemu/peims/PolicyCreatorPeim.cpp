// Test module: installs the processor policy PPI with a fresh record whose PolicyFlags the firmware
// builder patches into this image (the byte after the marker below), or that the emulator hands over in its
// configuration file "opt/policy-flags" (one byte), before the policy module's pass runs.
#include "DebugPort.h"
#include "FwCfg.h"
#include "cpu/Cpu.h"
#include "pi/PiTypes.h"
#include "policy/ProcessorPolicy.h"
#include "services/Guids.h"

namespace {

struct PatchableFlags {
  char Marker[12];
  uint8_t PolicyFlags;
};

// Volatile so that the compiler keeps the stored byte and reads it at run time.
volatile PatchableFlags gFlags = {{'P', 'O', 'L', 'I', 'C', 'Y', 'F', 'L', 'A', 'G', 'S', '='}, 0x00};

ProcessorPolicy gPolicy;  // .bss inside .data: zero in the image
EFI_PEI_PPI_DESCRIPTOR gDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                      &kProcessorPolicyPpiGuid, &gPolicy};

}  // namespace

extern "C" EFI_STATUS EFIAPI TestPeimEntry(void* /*fileHandle*/, EFI_PEI_SERVICES_PTR services) {
  gPolicy.PolicyFlags = gFlags.PolicyFlags;
  uint8_t fromEmulator = 0;
  if (qemu_test::FwCfgReadFile("opt/policy-flags", &fromEmulator, 1) == 1) gPolicy.PolicyFlags = fromEmulator;
  const EFI_STATUS status = (*services)->InstallPpi(services, &gDescriptor);
  qemu_test::PutText("CREATOR flags=");
  qemu_test::PutHex(gPolicy.PolicyFlags, 2);
  qemu_test::PutText(" record=");
  qemu_test::PutHex(reinterpret_cast<uintptr_t>(&gPolicy), 8);
  qemu_test::PutText(" status=");
  qemu_test::PutHex(status, 8);
  qemu_test::PutChar('\n');
  return status;
}
