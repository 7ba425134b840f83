/*
 * Wraps calls to the PEI foundation and searches its HOB list. Nothing is cached between calls:
 * the wrappers fetch the services pointer again each time. The HOB searches are layered:
 * FindGuidHobData gets the head and end, NextGuidHob filters by name, and NextHobOfType does the
 * bounded stepping. The allocating wrappers turn a failed status into null or 0, so callers test
 * the result.
 */
#include "services/PlatformServices.h"

#include "cpu/Cpu.h"
#include "services/Guids.h"
#include "support/MemoryHelpers.h"

// On IA32 the foundation keeps the PEI services pointer in the four bytes just below the IDT base.
EFI_PEI_SERVICES_PTR PeiServicesFromIdt() {
  IdtRegister idtr;
  ReadIdtr(&idtr);
  uint32_t pointer;
  CopyBytes(&pointer, reinterpret_cast<const void*>(idtr.Base - 4), sizeof(pointer));
  return reinterpret_cast<EFI_PEI_SERVICES_PTR>(pointer);
}

EFI_STATUS LocateFirstPpi(const EFI_GUID* guid, EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi) {
  EFI_PEI_SERVICES_PTR services = PeiServicesFromIdt();
  return (*services)->LocatePpi(services, guid, 0, descriptor, ppi);
}

// The foundation records pointers to the descriptors instead of copying them, so the list must
// stay in place after the call and end with a terminating entry.
EFI_STATUS InstallPpiList(const EFI_PEI_PPI_DESCRIPTOR* descriptor) {
  EFI_PEI_SERVICES_PTR services = PeiServicesFromIdt();
  return (*services)->InstallPpi(services, descriptor);
}

// After permanent memory the boot mode is always available; a failing service leaves the caller's
// value as it was.
void GetBootModeValue(EFI_BOOT_MODE* bootMode) {
  EFI_PEI_SERVICES_PTR services = PeiServicesFromIdt();
  (*services)->GetBootMode(services, bootMode);
}

void* GetHobListHead() {
  EFI_PEI_SERVICES_PTR services = PeiServicesFromIdt();
  // The call's status is dropped; null set beforehand reads as an empty list in HobListEnd and the
  // walks.
  void* hobList = nullptr;
  (*services)->GetHobList(services, &hobList);
  return hobList;
}

// The foundation keeps the address of the end-of-list HOB in the hand-off header, the list's first HOB.
const void* HobListEnd(const void* head) {
  if (head == nullptr) return nullptr;
  // The field is a 64-bit physical address; its low half is the whole pointer on IA32.
  return reinterpret_cast<const void*>(static_cast<uintptr_t>(ReadUnaligned32(
      static_cast<const uint8_t*>(head) + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList))));
}

// Each HOB is walked only when its header lies before the end and its length keeps it inside the list: a
// length below the header (0 included) or past the end ends the walk instead of looping or running on.
void* NextHobOfType(const void* start, const void* end, uint16_t type, bool* cutShort) {
  auto at = reinterpret_cast<uintptr_t>(start);
  const auto limit = reinterpret_cast<uintptr_t>(end);
  // Testing at < limit first keeps the unsigned limit - at from wrapping.
  while (start != nullptr && at < limit && limit - at >= sizeof(EFI_HOB_GENERIC_HEADER)) {
    const auto* hob = reinterpret_cast<const uint8_t*>(at);
    const uint16_t hobType = ReadUnaligned16(hob);
    const uint16_t length = ReadUnaligned16(hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
    if (hobType == EFI_HOB_TYPE_END_OF_HOB_LIST || length < sizeof(EFI_HOB_GENERIC_HEADER) ||
        length > limit - at) {
      break;
    }
    if (hobType == type) return const_cast<uint8_t*>(hob);
    at += length;
  }
  // A complete walk lands exactly on the end. The flag is only ever set here, so the caller must
  // clear it beforehand.
  if (cutShort != nullptr && at != limit) *cutShort = true;
  return nullptr;
}

void* NextGuidHob(const void* start, const void* end, const EFI_GUID* guid, bool* cutShort) {
  const auto* hob = static_cast<const uint8_t*>(start);
  for (;;) {
    hob = static_cast<const uint8_t*>(NextHobOfType(hob, end, EFI_HOB_TYPE_GUID_EXTENSION, cutShort));
    if (hob == nullptr) return nullptr;
    const uint16_t length = ReadUnaligned16(hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
    // Lengths 8 to 23 pass the generic walk, yet the 16-byte name after the header would run past
    // the HOB.
    if (length < sizeof(EFI_HOB_GUID_TYPE)) {  // too short for its name: malformed
      if (cutShort != nullptr) *cutShort = true;
      return nullptr;
    }
    if (GuidsEqual(reinterpret_cast<const EFI_GUID*>(hob + offsetof(EFI_HOB_GUID_TYPE, Name)), guid)) {
      return const_cast<uint8_t*>(hob);
    }
    hob += length;
  }
}

void* FindGuidHobData(const EFI_GUID* guid, uint16_t dataSize, bool* cutShort,
                      bool (*usable)(const uint8_t* data)) {
  const void* head = GetHobListHead();
  const void* end = HobListEnd(head);
  for (auto* hob = static_cast<uint8_t*>(NextGuidHob(head, end, guid, cutShort)); hob != nullptr;) {
    const uint16_t length = ReadUnaligned16(hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
    // NextGuidHob guarantees a length of at least 24, so the subtraction cannot wrap: a length of
    // 40 leaves 16 data bytes.
    if (length - sizeof(EFI_HOB_GUID_TYPE) >= dataSize &&
        (usable == nullptr || usable(hob + sizeof(EFI_HOB_GUID_TYPE)))) {
      // The result points at the HOB header; the data starts sizeof(EFI_HOB_GUID_TYPE) further on.
      return hob;
    }
    hob = static_cast<uint8_t*>(NextGuidHob(hob + length, end, guid, cutShort));
  }
  return nullptr;
}

// The length counts header and name too, so 16 data bytes need 40. The service fills only the
// generic header; the caller writes name and data.
void* CreateGuidExtensionHob(uint16_t length) {
  EFI_PEI_SERVICES_PTR services = PeiServicesFromIdt();
  void* hob = nullptr;
  const EFI_STATUS status = (*services)->CreateHob(services, EFI_HOB_TYPE_GUID_EXTENSION, length, &hob);
  return EfiError(status) ? nullptr : hob;
}

void CopyTscFrequencyGuid(void* destination) {
  uint32_t words[4];
  CopyBytes(words, &kTscFrequencyHobGuid, sizeof(words));
  CopyBytes(destination, words, sizeof(words));
}

// Compares four words through byte reads, so neither GUID needs alignment.
uint8_t GuidsEqual(const EFI_GUID* first, const EFI_GUID* second) {
  const auto* a = reinterpret_cast<const uint8_t*>(first);
  const auto* b = reinterpret_cast<const uint8_t*>(second);
  for (uint32_t word = 0; word < 4; ++word) {
    if (ReadUnaligned32(a + 4 * word) != ReadUnaligned32(b + 4 * word)) return 0;
  }
  return 1;
}

// A result of 0 means either failure or a request for no pages.
uint32_t AllocateBootPages(uint32_t pages) {
  if (pages == 0) return 0;
  EFI_PEI_SERVICES_PTR services = PeiServicesFromIdt();
  EFI_PHYSICAL_ADDRESS address = 0;
  const EFI_STATUS status = (*services)->AllocatePages(services, EfiBootServicesData, pages, &address);
  return EfiError(status) ? 0 : static_cast<uint32_t>(address);
}

void* AllocatePoolBytes(uint32_t size) {
  EFI_PEI_SERVICES_PTR services = PeiServicesFromIdt();
  void* buffer = nullptr;
  const EFI_STATUS status = (*services)->AllocatePool(services, size, &buffer);
  return EfiError(status) ? nullptr : buffer;
}

void* AllocateZeroedPool(uint32_t size) {
  void* buffer = AllocatePoolBytes(size);
  // ZeroBytes does not check its pointer, so a failed allocation must leave here.
  if (buffer == nullptr) return nullptr;
  return ZeroBytes(buffer, size);
}

PCD_PPI* LocatePcdPpi() {
  void* ppi = nullptr;
  // The status is dropped; callers detect a missing PPI by the null set above.
  LocateFirstPpi(&kPcdPpiGuid, nullptr, &ppi);
  return static_cast<PCD_PPI*>(ppi);
}
