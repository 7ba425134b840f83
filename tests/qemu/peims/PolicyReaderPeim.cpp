// Test module: notified on every installation of the processor policy PPI. When the record carries the
// policy module's blocks it writes, to the debug port, every block (walking the record's pointers), the
// inputs of the pass that it can read itself, and a terminator, then ends the emulator. A boot in which
// the policy is never published ends at the end of PEI with a line saying so.
//
// Lines (all numbers hexadecimal):
//   BLOCK <name> <address> <bytes>        SERVICES <idt base - 4 holds> <callback argument>
//   EFLAGS <value at the publication>    SERVICESENTRY: as SERVICES, at the reader's (pre-memory) entry
//   CPUID1 <eax> <ebx> <ecx> <edx>        MSR <index> <value>           PORT <port> <value>
//   PCI <bus> <dev> <fn> <256 bytes>      BOOTMODE <mode>               PPI <name> <0|1>
//   VARIABLE <name> <status> <size> [<status> <attributes> <bytes>]: the size query, then the read
//   VARIABLEPPI <instances> <ppi> <GetVariable>                         PCD8 <token> <value>
//   VARIABLEIMAGE <base> <size of image> <entry point> <time stamp>: the loaded image holding GetVariable
//   PCDPTR <token> <size> <bytes|null>    NOTIFY <count>                END published | END unpublished
//   PROBE <notification> inside|after|never  HOB / HOBAFTER <guid> <data>: before the pass / at publication
//   CMOS <index> <value>                  CF8 1f 2 40 <dword 0x40> <dword 0x44>
//   PMTIMER <port> <first> <second>       FLASH ffda0000 <32 bytes>
//   TIS <TPM_ACCESS> <TPM_STS>            TPMNV <the reader's own NV read: the response bytes>
#include "DebugPort.h"
#include "TisFifo.h"
#include "cpu/Cpu.h"
#include "frame/PolicyPass.h"
#include "frame/ResetHandling.h"
#include "pi/PiTypes.h"
#include "policy/ProcessorPolicy.h"
#include "security/Enclave.h"
#include "security/Tpm2.h"
#include "services/Guids.h"
#include "services/PlatformServices.h"

using namespace qemu_test;

namespace {

constexpr EFI_GUID kEndOfPeiPpiGuid = {
    0x605EA650, 0xC65C, 0x42E1, {0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6}};
constexpr uint32_t kEcamBase = 0xE0000000;
constexpr uint8_t kExitPublished = 0x10;    // QEMU status 33
constexpr uint8_t kExitUnpublished = 0x11;  // QEMU status 35

uint32_t gNotifications = 0;

EFI_STATUS EFIAPI OnPolicy(EFI_PEI_SERVICES** services, EFI_PEI_NOTIFY_DESCRIPTOR*, void* ppi);
EFI_STATUS EFIAPI OnEndOfPei(EFI_PEI_SERVICES** services, EFI_PEI_NOTIFY_DESCRIPTOR*, void* ppi);

const EFI_PEI_NOTIFY_DESCRIPTOR gNotifyList[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &kProcessorPolicyPpiGuid, OnPolicy},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kEndOfPeiPpiGuid,
     OnEndOfPei},
};

void Line(const char* tag) {
  PutText(tag);
}
void Space() {
  PutChar(' ');
}
void EndLine() {
  PutChar('\n');
}

const uint8_t* Block(const char* name, uint64_t address, uint32_t size) {
  if (address == 0 || address > 0xFFFFFFFFull) return nullptr;
  const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
  Line("BLOCK ");
  PutText(name);
  Space();
  PutHex(address, 8);
  Space();
  PutBytes(bytes, size);
  EndLine();
  return bytes;
}

uint64_t Read64(const uint8_t* block, uint32_t offset) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | block[offset + i];
  return value;
}
uint32_t Read32(const uint8_t* block, uint32_t offset) {
  return static_cast<uint32_t>(Read64(block, offset));
}

void WriteBlocks(const ProcessorPolicy* policy) {
  const auto* record = reinterpret_cast<const uint8_t*>(policy);
  Block("ProcessorPolicy", reinterpret_cast<uintptr_t>(policy), sizeof(ProcessorPolicy));
  if (const uint8_t* feature =
          Block("ProcessorFeatureBlock", Read32(record, 0x14), sizeof(ProcessorFeatureBlock))) {
    Block("FeatureSubBlock", Read64(feature, 0x18), sizeof(FeatureSubBlock));
  }
  if (const uint8_t* power =
          Block("PowerManagementBlock", Read32(record, 0x18), sizeof(PowerManagementBlock))) {
    Block("PmBlock48", Read64(power, 0x48), sizeof(PmBlock48));
    Block("RatioTableBlock", Read64(power, 0x50), sizeof(RatioTableBlock));
    Block("PmBlock58", Read64(power, 0x58), sizeof(PmBlock58));
    Block("PmBlock68", Read64(power, 0x68), sizeof(PmBlock68));
    Block("PmBlock70", Read64(power, 0x70), sizeof(PmBlock70));
    Block("PmBlock78", Read64(power, 0x78), sizeof(PmBlock78));
    Block("PmBlockF8", Read64(power, 0xF8), sizeof(PmBlockF8));
  }
  if (const uint8_t* pair = Block("SecurityBlockPair", Read32(record, 0x1C), sizeof(SecurityBlockPair))) {
    Block("FlashGuardBlock", Read32(pair, 0x00), sizeof(FlashGuardBlock));
    Block("LaunchSecurityBlock", Read32(pair, 0x04), sizeof(LaunchSecurityBlock));
  }
  Block("OverclockBlock", Read32(record, 0x20), sizeof(OverclockBlock));
}

void WriteProcessor() {
  uint32_t a, b, c, d;
  CpuidRaw(1, &a, &b, &c, &d);
  Line("CPUID1 ");
  PutHex(a, 8), Space(), PutHex(b, 8), Space(), PutHex(c, 8), Space(), PutHex(d, 8);
  EndLine();
  constexpr uint32_t kMsrs[] = {0x17, 0x35, 0xCE, 0x1AD, 0x194};
  for (uint32_t index : kMsrs) {
    Line("MSR "), PutHex(index, 8), Space(), PutHex(ReadMsr(index), 16), EndLine();
  }
  // The loaded microcode revision: clear the signature register, run CPUID leaf 1, read it back.
  WriteMsr(0x8B, 0);
  CpuidRaw(1, &a, &b, &c, &d);
  Line("MSR "), PutHex(0x8B, 8), Space(), PutHex(ReadMsr(0x8B), 16), EndLine();
  Line("PORT "), PutHex(0x66, 4), Space(), PutHex(IoRead8(0x66), 2), EndLine();
}

// Other inputs of the pass: the CMOS upper-bank byte that asks for a pending-reset check, the ACPI base and
// decode registers of 0:1f.2 through the legacy configuration ports (after the pass has programmed them),
// two reads of the power-management timer behind that base, and the start of the flash microcode region.
void WriteBoardInputs() {
  IoWrite8(0x72, 0x12);
  Line("CMOS "), PutHex(0x12, 2), Space(), PutHex(IoRead8(0x73), 2), EndLine();
  const uint32_t saved = IoRead32(0xCF8);
  IoWrite32(0xCF8, 0x80000000u | (0x1Fu << 11) | (2u << 8) | 0x40);
  const uint32_t base = IoRead32(0xCFC);
  IoWrite32(0xCF8, 0x80000000u | (0x1Fu << 11) | (2u << 8) | 0x44);
  const uint32_t decode = IoRead32(0xCFC);
  IoWrite32(0xCF8, saved);
  Line("CF8 1f 2 40 "), PutHex(base, 8), Space(), PutHex(decode, 8), EndLine();
  const uint16_t timerPort = static_cast<uint16_t>((base & 0xFFFC) + 8);
  const uint32_t first = IoRead32(timerPort);
  for (uint32_t spin = 0; spin < 100000; ++spin) CpuPause();
  const uint32_t second = IoRead32(timerPort);
  Line("PMTIMER "), PutHex(timerPort, 4), Space(), PutHex(first, 8), Space(), PutHex(second, 8), EndLine();
  Line("FLASH ffda0000 "), PutBytes(reinterpret_cast<const void*>(0xFFDA0000u), 32), EndLine();
}

// The TPM behind the interface registers at 0xFED40000, as the pass left it: TPM_ACCESS and TPM_STS of
// locality 0, then the launch-version index read with a TIS exchange of the reader's own (not the policy
// module's code), 8 bytes from offset 0: TPM_ORD_NV_ReadValue of 0x50000004 for a TPM 1.2, TPM2_NV_Read of
// 0x01800004 with an empty password for a TPM 2.0 (when a TPM 2.0 submit PPI is installed).
void WriteTpm(EFI_PEI_SERVICES_PTR services) {
  const uint8_t access = MmioRead8(kTis);
  const uint8_t status = MmioRead8(kTis + 0x18);
  Line("TIS "), PutHex(access, 2), Space(), PutHex(status, 2), EndLine();
  if (access == 0xFF || (access & 0x80) == 0) return;  // no interface registers (tpmRegValidSts clear)
  void* submit = nullptr;
  const bool tpm2 =
      !EfiError((*services)->LocatePpi(services, &kTpm2SubmitCommandPpiGuid, 0, nullptr, &submit));
  static constexpr uint8_t tpm12Read[22] = {0x00, 0xC1, 0, 0, 0, 22, 0, 0, 0, 0xCF, 0x50,
                                            0,    0,    4, 0, 0, 0,  0, 0, 0, 0,    8};
  static constexpr uint8_t tpm2Read[35] = {0x80, 0x02, 0,    0,    0, 35, 0, 0, 0x01, 0x4E, 0x01, 0x80,
                                           0,    4,    0x01, 0x80, 0, 4,  0, 0, 0,    9,    0x40, 0,
                                           0,    9,    0,    0,    0, 0,  0, 0, 8,    0,    0};
  uint8_t response[64];
  const uint32_t length = tpm2 ? TisExchange(tpm2Read, sizeof(tpm2Read), response, sizeof(response))
                               : TisExchange(tpm12Read, sizeof(tpm12Read), response, sizeof(response));
  Line("TPMNV "), PutBytes(response, length), EndLine();
}

void WritePciFunction(uint32_t bus, uint32_t device, uint32_t function) {
  const uint32_t base = kEcamBase + (bus << 20) + (device << 15) + (function << 12);
  Line("PCI "), PutHex(bus, 2), Space(), PutHex(device, 2), Space(), PutHex(function, 1), Space();
  for (uint32_t offset = 0; offset < 0x100; offset += 4) {
    const uint32_t value = MmioRead32(base + offset);
    PutBytes(&value, 4);
  }
  EndLine();
}

void WritePpis(EFI_PEI_SERVICES_PTR services) {
  struct Named {
    const char* Name;
    const EFI_GUID* Guid;
  };
  const Named ppis[] = {{"variable", &kReadOnlyVariable2PpiGuid}, {"pcd", &kPcdPpiGuid},
                        {"watchdog", &kWatchdogPpiGuid},          {"reset", &kPlatformResetPpiGuid},
                        {"mailbox", &kManagementMailboxPpiGuid},  {"tpm2", &kTpm2SubmitCommandPpiGuid}};
  for (const Named& ppi : ppis) {
    void* interface = nullptr;
    const EFI_STATUS status = (*services)->LocatePpi(services, ppi.Guid, 0, nullptr, &interface);
    Line("PPI "), PutText(ppi.Name), Space(), PutChar(EfiError(status) ? '0' : '1'), EndLine();
  }
}

// Which read-only variable service the foundation hands out (every installed instance is counted; the
// module takes instance 0), then each variable the module reads, with its data as that service gives it.
// The loaded PE32 image that holds `address`: its headers start on a page at or below it (a foundation
// loads an image into pages). Written as a fingerprint that the harness finds again among the volume's
// files: base, size of image, entry point and time stamp.
void WriteImageAround(uintptr_t address) {
  for (uintptr_t page = address & ~uintptr_t{0xFFF}, pages = 0; page != 0 && pages < 256;
       page -= 0x1000, ++pages) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(page);
    if (bytes[0] != 'M' || bytes[1] != 'Z') continue;
    const uint32_t pe = Read32(bytes, 0x3C);
    if (pe > 0x800 || bytes[pe] != 'P' || bytes[pe + 1] != 'E' || bytes[pe + 2] != 0 || bytes[pe + 3] != 0)
      continue;
    const uint32_t sizeOfImage = Read32(bytes, pe + 24 + 56);
    if (address - page >= sizeOfImage) continue;
    Line("VARIABLEIMAGE "), PutHex(page, 8), Space(), PutHex(sizeOfImage, 8), Space();
    PutHex(Read32(bytes, pe + 24 + 16), 8), Space(), PutHex(Read32(bytes, pe + 8), 8), EndLine();
    return;
  }
}

void WriteVariables(EFI_PEI_SERVICES_PTR services) {
  EFI_PEI_READ_ONLY_VARIABLE2_PPI* variables = nullptr;
  if (EfiError((*services)->LocatePpi(services, &kReadOnlyVariable2PpiGuid, 0, nullptr,
                                      reinterpret_cast<void**>(&variables)))) {
    return;
  }
  uint32_t instances = 1;
  for (void* other = nullptr;
       !EfiError((*services)->LocatePpi(services, &kReadOnlyVariable2PpiGuid, instances, nullptr, &other));)
    ++instances;
  Line("VARIABLEPPI "), PutHex(instances, 2), Space(), PutHex(reinterpret_cast<uintptr_t>(variables), 8);
  Space(), PutHex(reinterpret_cast<uintptr_t>(variables->GetVariable), 8), EndLine();
  WriteImageAround(reinterpret_cast<uintptr_t>(variables->GetVariable));
  struct Named {
    const char* Name;
    const char16_t* WideName;
    const EFI_GUID* Guid;
  };
  const Named names[] = {{"Setup", u"Setup", &kSetupVariableGuid},
                         {"VeskSvnSetup", u"VeskSvnSetup", &kLaunchSvnVariableGuid},
                         {"QivSetupVariable", u"QivSetupVariable", &kEnclaveSetupVariableGuid}};
  for (const Named& name : names) {
    UINTN size = 0;
    EFI_STATUS status = variables->GetVariable(variables, name.WideName, name.Guid, nullptr, &size, nullptr);
    Line("VARIABLE "), PutText(name.Name), Space(), PutHex(status, 8), Space(), PutHex(size, 8);
    void* data = nullptr;
    uint32_t attributes = 0;
    if (status == EFI_BUFFER_TOO_SMALL && !EfiError((*services)->AllocatePool(services, size, &data))) {
      status = variables->GetVariable(variables, name.WideName, name.Guid, &attributes, &size, data);
      Space(), PutHex(status, 8), Space(), PutHex(attributes, 8), Space();
      if (!EfiError(status)) PutBytes(data, size);
    }
    EndLine();
  }
}

void WriteHobs(EFI_PEI_SERVICES_PTR services, const char* tag) {
  void* list = nullptr;
  if (EfiError((*services)->GetHobList(services, &list)) || list == nullptr) return;
  const EFI_GUID* wanted[] = {&kEnclaveSettingsHobGuid, &kTscFrequencyHobGuid};
  for (const auto* hob = static_cast<const uint8_t*>(list);;) {
    const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header->HobLength < sizeof(*header)) break;
    if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      const auto* name =
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob)->Name);
      for (const EFI_GUID* guid : wanted) {
        bool same = true;
        for (uint32_t i = 0; i < sizeof(EFI_GUID); ++i)
          same = same && name[i] == reinterpret_cast<const uint8_t*>(guid)[i];
        if (!same) continue;
        Line(tag), PutBytes(name, sizeof(EFI_GUID)), Space();
        PutBytes(hob + sizeof(EFI_HOB_GUID_TYPE), header->HobLength - sizeof(EFI_HOB_GUID_TYPE));
        EndLine();
      }
    }
    hob += header->HobLength;
  }
}

void WritePcd(EFI_PEI_SERVICES_PTR services) {
  PCD_PPI* pcd = nullptr;
  if (EfiError((*services)->LocatePpi(services, &kPcdPpiGuid, 0, nullptr, reinterpret_cast<void**>(&pcd))))
    return;
  for (UINTN token = 6; token <= 10; ++token) {
    Line("PCD8 "), PutHex(token, 2), Space(), PutHex(pcd->Get8(token), 2), EndLine();
  }
  // Token 11 is read as a 16-byte identifier, token 0x16 with the size the database reports.
  const UINTN pointerTokens[] = {11, 0x16};
  for (UINTN token : pointerTokens) {
    const void* value = pcd->GetPtr(token);
    UINTN size = token == 11 ? sizeof(EFI_GUID) : pcd->GetSize(token);
    if (size > 0x100) size = 0x100;
    Line("PCDPTR "), PutHex(token, 2), Space(), PutHex(size, 8), Space();
    if (value == nullptr) {
      PutText("null");
    } else {
      PutBytes(value, size);
    }
    EndLine();
  }
}

// Probes of the foundation's notification timing, run at the reader's entry with PPIs of its own: whether
// a notification runs inside the service call that causes it or only after this module's entry returns.
// Each probe writes "PROBE <name> inside|after|never"; "never" is written at the publication for probes
// that have not run by then.
constexpr EFI_GUID kProbeInstalledGuid = {
    0x5E0B7C31, 0x1D2A, 0x4C6F, {0x9A, 0x11, 0x3B, 0x70, 0x22, 0x41, 0x0C, 0x01}};
constexpr EFI_GUID kProbeLaterGuid = {
    0x5E0B7C31, 0x1D2A, 0x4C6F, {0x9A, 0x11, 0x3B, 0x70, 0x22, 0x41, 0x0C, 0x02}};

enum ProbeIndex : uint32_t {
  kDispatchOnInstalled,  // dispatch notification registered for an installed PPI
  kCallbackOnInstalled,  // callback notification registered for an installed PPI
  kDispatchOnInstall,    // dispatch notification, then the PPI is installed
  kCallbackOnInstall,    // callback notification, then the PPI is installed
  kDispatchOnReinstall,  // dispatch notification of a PPI that is re-installed
  kCallbackOnReinstall,  // callback notification of a PPI that is re-installed
  kProbeCount
};
const char* const kProbeNames[kProbeCount] = {"dispatch-on-installed", "callback-on-installed",
                                              "dispatch-on-install",   "callback-on-install",
                                              "dispatch-on-reinstall", "callback-on-reinstall"};
uint32_t gProbeCalls[kProbeCount];
bool gProbesReported[kProbeCount];
bool gEntryReturned = false;
bool gInProbedCall = false;    // a notification that runs now runs inside the probed service call
bool gReinstallArmed = false;  // installed-GUID notifications count for the re-install probes from then on

void ReportProbe(uint32_t index, const char* when) {
  if (gProbesReported[index]) return;
  gProbesReported[index] = true;
  Line("PROBE "), PutText(kProbeNames[index]), Space(), PutText(when), EndLine();
}

void ProbeFired(uint32_t index) {
  ++gProbeCalls[index];
  if (gEntryReturned && !gInProbedCall) ReportProbe(index, "after");
}

EFI_STATUS EFIAPI OnProbeInstalledDispatch(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  ProbeFired(gReinstallArmed ? kDispatchOnReinstall : kDispatchOnInstalled);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OnProbeInstalledCallback(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  ProbeFired(gReinstallArmed ? kCallbackOnReinstall : kCallbackOnInstalled);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OnProbeLaterDispatch(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  ProbeFired(kDispatchOnInstall);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OnProbeLaterCallback(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  ProbeFired(kCallbackOnInstall);
  return EFI_SUCCESS;
}

uint8_t gProbeData[2];
EFI_PEI_PPI_DESCRIPTOR gProbeInstalled = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                          &kProbeInstalledGuid, &gProbeData[0]};
EFI_PEI_PPI_DESCRIPTOR gProbeReinstalled = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kProbeInstalledGuid, &gProbeData[1]};
EFI_PEI_PPI_DESCRIPTOR gProbeLater = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                      &kProbeLaterGuid, &gProbeData[0]};
const EFI_PEI_NOTIFY_DESCRIPTOR gProbeInstalledDispatch = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kProbeInstalledGuid,
    OnProbeInstalledDispatch};
const EFI_PEI_NOTIFY_DESCRIPTOR gProbeInstalledCallback = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kProbeInstalledGuid,
    OnProbeInstalledCallback};
const EFI_PEI_NOTIFY_DESCRIPTOR gProbeLaterNotifies[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, &kProbeLaterGuid, OnProbeLaterDispatch},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kProbeLaterGuid,
     OnProbeLaterCallback},
};

// Runs one service call and reports the probe as "inside" when its notification ran during the call.
void CheckInside(uint32_t index, uint32_t callsBefore) {
  if (gProbeCalls[index] != callsBefore) ReportProbe(index, "inside");
}

void RunProbes(EFI_PEI_SERVICES_PTR services) {
  (*services)->InstallPpi(services, &gProbeInstalled);
  (*services)->NotifyPpi(services, &gProbeInstalledDispatch);
  CheckInside(kDispatchOnInstalled, 0);
  (*services)->NotifyPpi(services, &gProbeInstalledCallback);
  CheckInside(kCallbackOnInstalled, 0);
  (*services)->NotifyPpi(services, gProbeLaterNotifies);
  (*services)->InstallPpi(services, &gProbeLater);
  CheckInside(kDispatchOnInstall, 0);
  CheckInside(kCallbackOnInstall, 0);
}

// The re-install probe runs when the creator installs the policy, inside the creator's dispatch, so that a
// notification deferred to the end of that dispatch is still seen before the publication.
void RunReinstallProbe(EFI_PEI_SERVICES_PTR services) {
  if (gReinstallArmed) return;
  gReinstallArmed = true;
  gInProbedCall = true;
  (*services)->ReInstallPpi(services, &gProbeInstalled, &gProbeReinstalled);
  gInProbedCall = false;
  CheckInside(kDispatchOnReinstall, 0);
  CheckInside(kCallbackOnReinstall, 0);
}

void ReportPendingProbes() {
  for (uint32_t index = 0; index < kProbeCount; ++index) ReportProbe(index, "never");
}

EFI_STATUS EFIAPI OnPolicy(EFI_PEI_SERVICES** callbackServices, EFI_PEI_NOTIFY_DESCRIPTOR*, void* ppi) {
  ++gNotifications;
  const auto* policy = static_cast<const ProcessorPolicy*>(ppi);
  // The creator's installation carries no blocks yet; only the policy module's publication does.
  if (policy == nullptr || policy->ProcessorFeatureBlockAddress == 0) {
    RunReinstallProbe(const_cast<EFI_PEI_SERVICES_PTR>(callbackServices));
    // The hand-off blocks an earlier module left, before the pass can add its own.
    WriteHobs(const_cast<EFI_PEI_SERVICES_PTR>(callbackServices), "HOB ");
    return EFI_SUCCESS;
  }

  IdtRegister idtr;
  ReadIdtr(&idtr);
  const uint32_t fromIdt = *reinterpret_cast<const uint32_t*>(idtr.Base - 4);
  auto services = const_cast<EFI_PEI_SERVICES_PTR>(callbackServices);
  Line("SERVICES "), PutHex(fromIdt, 8), Space(), PutHex(reinterpret_cast<uintptr_t>(callbackServices), 8),
      EndLine();
  Line("NOTIFY "), PutHex(gNotifications, 8), EndLine();
  WriteBlocks(policy);
  Line("EFLAGS "), PutHex(ReadEflags(), 8), EndLine();
  WriteProcessor();
  WritePciFunction(0, 0, 0);
  WritePciFunction(0, 1, 0);
  WritePciFunction(0, 0x1F, 2);
  EFI_BOOT_MODE mode = 0;
  (*services)->GetBootMode(services, &mode);
  Line("BOOTMODE "), PutHex(mode, 8), EndLine();
  WritePpis(services);
  WriteVariables(services);
  WriteHobs(services, "HOBAFTER ");
  WriteBoardInputs();
  WritePcd(services);
  WriteTpm(services);
  ReportPendingProbes();
  PutText("END published\n");
  ExitEmulator(kExitPublished);
}

EFI_STATUS EFIAPI OnEndOfPei(EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
  Line("NOTIFY "), PutHex(gNotifications, 8), EndLine();
  PutText("END unpublished\n");
  ExitEmulator(kExitUnpublished);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI TestPeimEntry(void* /*fileHandle*/, EFI_PEI_SERVICES_PTR services) {
  IdtRegister idtr;
  ReadIdtr(&idtr);
  Line("SERVICESENTRY "), PutHex(*reinterpret_cast<const uint32_t*>(idtr.Base - 4), 8), Space();
  PutHex(reinterpret_cast<uintptr_t>(services), 8), EndLine();
  RunProbes(services);
  const EFI_STATUS status = (*services)->NotifyPpi(services, gNotifyList);
  PutText("READER status="), PutHex(status, 8), EndLine();
  gEntryReturned = true;  // from here on, a probe that runs ran after the entry returned
  return status;
}
