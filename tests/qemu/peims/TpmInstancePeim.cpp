// Test module, ours and not the firmware's: presents a TPM device-instance GUID at PCD token 11. The
// emulator's firmware keeps its detected TPM instance under another token and answers token 11 with other
// data, so a case that boots with a TPM hands the GUID over in the emulator's configuration file
// "opt/tpm-instance" (16 bytes), and this module puts a PCD PPI in front of the firmware's: the same table,
// except GetPtr and GetSize, which answer token 11 themselves. Without that file it does nothing.
//
// The front takes the firmware's descriptor's place (instance 0, which is what the policy module locates).
// The firmware's PCD module installs its PPI again when it runs from memory; a callback on the PCD GUID then
// takes the new table and puts the front back.
//
// With the TPM 2.0 instance it also installs the TPM 2.0 submit PPI, which the emulator's firmware does not
// provide: ours too, sending each command through the TIS registers (locality 0) and reading the response.
//
// Lines: TPMINSTANCE <guid bytes> <firmware's PCD PPI> <status>   (each time the front is put in place)
//        TPM2SUBMIT ours installed <status>
//        TPM2SUBMIT ours <command bytes> <response bytes>         (each command)
#include "DebugPort.h"
#include "FwCfg.h"
#include "TisFifo.h"
#include "cpu/Cpu.h"
#include "pi/PiTypes.h"
#include "pi/PlatformPpis.h"
#include "security/Tpm2.h"
#include "services/PlatformServices.h"

using namespace qemu_test;

namespace {

constexpr UINTN kTpmInstanceToken = 11;

// The PCD PPI's whole table: the eight members the module knows, then the rest (the Ex, Set and callback
// members), copied as they are.
struct PcdTable {
  PCD_PPI Known;
  void* Rest[26];
};
static_assert(sizeof(PcdTable) == 34 * 4);

EFI_GUID gInstance;
const PcdTable* gFirmware = nullptr;
PcdTable gFront;

void* EFIAPI FrontGetPtr(UINTN token) {
  if (token == kTpmInstanceToken) return &gInstance;
  return gFirmware->Known.GetPtr(token);
}

UINTN EFIAPI FrontGetSize(UINTN token) {
  if (token == kTpmInstanceToken) return sizeof(EFI_GUID);
  return gFirmware->Known.GetSize(token);
}

EFI_PEI_PPI_DESCRIPTOR gFrontDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                           &kPcdPpiGuid, &gFront};

void PutFrontInPlace(EFI_PEI_SERVICES_PTR services, const void* firmwareTable) {
  gFirmware = static_cast<const PcdTable*>(firmwareTable);
  // Byte by byte, not as an assignment: clang makes a copy of this size a call to memcpy, which no image
  // here links.
  const auto* from = reinterpret_cast<const uint8_t*>(gFirmware);
  auto* to = reinterpret_cast<uint8_t*>(&gFront);
  for (size_t i = 0; i < sizeof gFront; ++i) to[i] = from[i];
  gFront.Known.GetPtr = FrontGetPtr;
  gFront.Known.GetSize = FrontGetSize;
  EFI_PEI_PPI_DESCRIPTOR* first = nullptr;
  void* interface = nullptr;
  EFI_STATUS status = (*services)->LocatePpi(services, &kPcdPpiGuid, 0, &first, &interface);
  if (!EfiError(status) && interface != &gFront)
    status = (*services)->ReInstallPpi(services, first, &gFrontDescriptor);
  PutText("TPMINSTANCE "), PutBytes(&gInstance, sizeof(gInstance)), PutChar(' ');
  PutHex(reinterpret_cast<uintptr_t>(firmwareTable), 8), PutChar(' '), PutHex(status, 8), PutChar('\n');
}

EFI_STATUS EFIAPI OnPcdInstalled(EFI_PEI_SERVICES** services, EFI_PEI_NOTIFY_DESCRIPTOR*, void* ppi) {
  if (ppi == &gFront) return EFI_SUCCESS;  // our own installation
  PutFrontInPlace(const_cast<EFI_PEI_SERVICES_PTR>(services), ppi);
  return EFI_SUCCESS;
}

const EFI_PEI_NOTIFY_DESCRIPTOR gPcdNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kPcdPpiGuid,
    OnPcdInstalled};

constexpr EFI_GUID kTpm20InstanceGuid = {
    0x286BF25A, 0xC2C3, 0x408C, {0xB3, 0xB4, 0x25, 0xE6, 0x75, 0x8B, 0x73, 0x17}};

EFI_STATUS EFIAPI SubmitThroughTis(EFI_PEI_SERVICES_PTR, Tpm2SubmitCommandPpi*, const uint8_t* command,
                                   uint32_t commandLength, uint8_t* response, uint32_t* responseLength) {
  const uint32_t received = TisExchange(command, commandLength, response, *responseLength);
  PutText("TPM2SUBMIT ours "), PutBytes(command, commandLength), PutChar(' '), PutBytes(response, received);
  PutChar('\n');
  if (received < 10) return EFI_DEVICE_ERROR;
  *responseLength = received;
  return EFI_SUCCESS;
}

Tpm2SubmitCommandPpi gSubmit = {SubmitThroughTis};
EFI_PEI_PPI_DESCRIPTOR gSubmitDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kTpm2SubmitCommandPpiGuid, &gSubmit};

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  const auto* x = reinterpret_cast<const uint8_t*>(&a);
  const auto* y = reinterpret_cast<const uint8_t*>(&b);
  for (uint32_t i = 0; i < sizeof(EFI_GUID); ++i)
    if (x[i] != y[i]) return false;
  return true;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI TestPeimEntry(void* /*fileHandle*/, EFI_PEI_SERVICES_PTR services) {
  if (FwCfgReadFile("opt/tpm-instance", reinterpret_cast<uint8_t*>(&gInstance), sizeof(gInstance)) !=
      static_cast<int32_t>(sizeof(gInstance))) {
    return EFI_SUCCESS;
  }
  void* firmwareTable = nullptr;
  if (EfiError((*services)->LocatePpi(services, &kPcdPpiGuid, 0, nullptr, &firmwareTable))) {
    PutText("TPMINSTANCE no PCD PPI\n");
    return EFI_NOT_FOUND;
  }
  PutFrontInPlace(services, firmwareTable);
  if (SameGuid(gInstance, kTpm20InstanceGuid)) {
    const EFI_STATUS installed = (*services)->InstallPpi(services, &gSubmitDescriptor);
    PutText("TPM2SUBMIT ours installed "), PutHex(installed, 8), PutChar('\n');
  }
  return (*services)->NotifyPpi(services, &gPcdNotify);
}
