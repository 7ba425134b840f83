// Types of the Platform Initialization interfaces that this module crosses: status codes, GUIDs, the PEI
// services table, PPI and notify descriptors, HOB headers and the boot mode. Every structure is laid out
// exactly as a 32-bit x86 PEI foundation expects it.
// Folder pi/: the PI types and PPI layouts the module crosses, written for this module; includes nothing
// of the module.
#pragma once

#include <cstddef>
#include <cstdint>

// Calling convention of every function pointer that crosses the PI boundary: cdecl on IA32, all arguments
// on the stack, the caller removes them.
#if defined(__i386__)
#define EFIAPI __attribute__((cdecl))
#else
#define EFIAPI
#endif

using UINTN = uint32_t;  // the natural width of the IA32 target; the host build is 32-bit as well
// UINTN is fixed at 32 bits and the offsets checked below count four bytes per pointer, so a
// 64-bit build has to stop here.
static_assert(sizeof(void*) == 4, "the module and its simulator are built for IA32 only");

using EFI_STATUS = UINTN;
using EFI_PHYSICAL_ADDRESS = uint64_t;
using EFI_BOOT_MODE = uint32_t;
using CHAR16 = char16_t;

// Bit 31 is the top bit of the 32-bit status. Each error ORs it with a small number, so
// EFI_NOT_FOUND is 0x8000000E.
constexpr EFI_STATUS kEfiErrorBit = 0x80000000u;
constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = kEfiErrorBit | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = kEfiErrorBit | 3;
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = kEfiErrorBit | 4;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = kEfiErrorBit | 5;
constexpr EFI_STATUS EFI_NOT_READY = kEfiErrorBit | 6;
constexpr EFI_STATUS EFI_DEVICE_ERROR = kEfiErrorBit | 7;
// The numbers are the UEFI ones and have gaps, here from 7 to 9. A new code takes its specified
// number, not the next free one, or other modules would misread it.
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = kEfiErrorBit | 9;
constexpr EFI_STATUS EFI_NOT_FOUND = kEfiErrorBit | 14;
constexpr EFI_STATUS EFI_ACCESS_DENIED = kEfiErrorBit | 15;
constexpr EFI_STATUS EFI_TIMEOUT = kEfiErrorBit | 18;
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = kEfiErrorBit | 26;

// Callers test the sign: an error has the high bit set.
constexpr bool EfiError(EFI_STATUS status) {
  // A non-zero status without bit 31 is a warning and counts as success: 0x80000005 gives true,
  // 0x00000005 gives false. Comparing with EFI_SUCCESS instead would turn warnings into failures.
  return (status & kEfiErrorBit) != 0;
}

// Full configuration is zero, so a zero-initialised boot mode already means a normal boot. Test it
// by equality, not as a bit flag.
constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION = 0x00;
constexpr EFI_BOOT_MODE BOOT_IN_RECOVERY_MODE = 0x20;

// Goes into the MemoryType argument of AllocatePages. The operating system may reclaim memory of
// this type once boot services have ended.
constexpr uint32_t EfiBootServicesData = 4;  // memory type of the pages the module allocates

#pragma pack(push, 1)

// The first three fields are little-endian integers in memory and Data4 is a plain byte sequence.
// A Data1 of 0xF894643D is stored as 3D 64 94 F8, which matters when a GUID is compared with raw
// bytes.
struct EFI_GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);
static_assert(offsetof(EFI_GUID, Data1) == 0);
static_assert(offsetof(EFI_GUID, Data2) == 4);
static_assert(offsetof(EFI_GUID, Data3) == 6);
static_assert(offsetof(EFI_GUID, Data4) == 8);

// Its 24 bytes put the first service pointer of the table at offset 0x18.
struct EFI_TABLE_HEADER {
  uint64_t Signature;
  uint32_t Revision;
  uint32_t HeaderSize;
  uint32_t CRC32;
  uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(offsetof(EFI_TABLE_HEADER, Signature) == 0);
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8);
static_assert(offsetof(EFI_TABLE_HEADER, HeaderSize) == 12);
static_assert(offsetof(EFI_TABLE_HEADER, CRC32) == 16);
static_assert(offsetof(EFI_TABLE_HEADER, Reserved) == 20);

// Declared early because the notify callback type names the table before its definition.
struct EFI_PEI_SERVICES;

// PPI descriptor flags.
constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_PIC = 0x00000001;
// Marks a descriptor whose third member is an interface pointer. The two notify flags below mark
// one whose third member is a function.
constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
// A callback runs as soon as the PPI is installed, while a dispatch notification is queued until
// the dispatcher gets to it.
constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040;
// Mask of both notify kinds, 0x20 | 0x40, for telling a notify descriptor from a PPI descriptor.
constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES = 0x00000060;
// Lists are passed without a count, so the last descriptor must carry this flag or the foundation
// reads past the end. A list of one needs it too: a single PPI descriptor has Flags 0x80000010.
constexpr uint32_t EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

// The foundation records the address of a descriptor and does not copy it, so the descriptor, its
// GUID and its interface must stay valid after installation. A descriptor on the stack would
// dangle.
struct EFI_PEI_PPI_DESCRIPTOR {
  uint32_t Flags;
  const EFI_GUID* Guid;
  void* Ppi;
};
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Flags) == 0);
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Guid) == 4);
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 8);

// The callback type takes a pointer to the descriptor and the descriptor holds a callback, so one
// of the two has to be declared first.
struct EFI_PEI_NOTIFY_DESCRIPTOR;
using EFI_PEIM_NOTIFY_ENTRY_POINT = EFI_STATUS(EFIAPI*)(EFI_PEI_SERVICES** PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                                        void* Ppi);

// Has the same shape as EFI_PEI_PPI_DESCRIPTOR, with a function where the interface pointer would
// be. Only Flags tells the two apart, so a wrong flag would make the foundation treat code as data
// or the reverse.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  uint32_t Flags;
  const EFI_GUID* Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12);
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Flags) == 0);
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Guid) == 4);
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 8);

// HOBs.
constexpr uint16_t EFI_HOB_TYPE_HANDOFF = 0x0001;
constexpr uint16_t EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
constexpr uint16_t EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
// Carries module-defined data. The type is shared by all such HOBs, so a reader must also compare
// the GUID that follows the header.
constexpr uint16_t EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
constexpr uint16_t EFI_HOB_TYPE_MEMORY_POOL = 0x0007;
// Marks a HOB whose content is void. Its length still holds, so a walk steps over it like any
// other.
constexpr uint16_t EFI_HOB_TYPE_UNUSED = 0xFFFE;
// Ends the list. A walk must test for it before stepping on, since nothing valid follows.
constexpr uint16_t EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

// Starts every HOB. HobLength counts this header as well as the data, so the next HOB lies at the
// current address plus HobLength. Lengths are multiples of 8, which keeps each header aligned; a
// zero length would make a walk loop forever.
struct EFI_HOB_GENERIC_HEADER {
  uint16_t HobType;
  uint16_t HobLength;
  uint32_t Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, HobType) == 0);
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, HobLength) == 2);
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, Reserved) == 4);

// The data begins at offset 0x18, and its size is HobLength - 0x18. That size includes the
// padding: 5 data bytes make 29 in all, rounded up to 32, so a reader computes 8.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  // data follows
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 0x18);
static_assert(offsetof(EFI_HOB_GUID_TYPE, Header) == 0);
static_assert(offsetof(EFI_HOB_GUID_TYPE, Name) == 8);

// The first HOB of the list, describing the memory the foundation works in. The header and two
// 32-bit fields fill 16 bytes, so the five 64-bit addresses are naturally aligned: 16 + 5 * 8 =
// 56.
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  uint32_t Version;
  EFI_BOOT_MODE BootMode;
  // Physical addresses are 64 bits wide even on IA32, so they need an explicit narrowing before
  // use as pointers.
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, Version) == 8);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) == 12);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 16);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryBottom) == 24);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryTop) == 32);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom) == 40);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48);

// PEI services. The member order is the binary contract with the foundation; the module calls only
// InstallPpi, ReInstallPpi, LocatePpi, NotifyPpi, GetBootMode, GetHobList, CreateHob, AllocatePages and
// AllocatePool, but every slot is declared so that the offsets are right.
using EFI_PEI_SERVICES_PTR = const EFI_PEI_SERVICES**;

// After the 24-byte header come 28 slots of four bytes: 0x18 + 28 * 4 = 0x88. Services are reached
// through a double pointer, which most of them also take as first argument:
// (*services)->InstallPpi(services, list).
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // The formatter breaks each member between its name and its parameter list: kept as written.
  // clang-format off
  EFI_STATUS(EFIAPI* InstallPpi)(EFI_PEI_SERVICES_PTR PeiServices, const EFI_PEI_PPI_DESCRIPTOR* PpiList);
  // OldPpi must be the very descriptor that is installed, as LocatePpi returns it. The foundation
  // matches it by address, so an equal copy is not found.
  EFI_STATUS(EFIAPI* ReInstallPpi)(EFI_PEI_SERVICES_PTR PeiServices, const EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                                   const EFI_PEI_PPI_DESCRIPTOR* NewPpi);
  // Instance counts from 0 among the PPIs installed under the same GUID. PpiDescriptor is
  // optional; it is needed when the PPI is to be reinstalled.
  EFI_STATUS(EFIAPI* LocatePpi)(EFI_PEI_SERVICES_PTR PeiServices, const EFI_GUID* Guid, UINTN Instance,
                                EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, void** Ppi);
  // A PPI that is already installed also triggers the notification, so a callback can run before
  // this call returns. Whatever it relies on must be ready beforehand.
  EFI_STATUS(EFIAPI* NotifyPpi)(EFI_PEI_SERVICES_PTR PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);
  EFI_STATUS(EFIAPI* GetBootMode)(EFI_PEI_SERVICES_PTR PeiServices, EFI_BOOT_MODE* BootMode);
  EFI_STATUS(EFIAPI* SetBootMode)(EFI_PEI_SERVICES_PTR PeiServices, EFI_BOOT_MODE BootMode);
  // Yields the address of the handoff HOB, from which the rest of the list is walked by HobLength.
  EFI_STATUS(EFIAPI* GetHobList)(EFI_PEI_SERVICES_PTR PeiServices, void** HobList);
  // Length includes the header and is only 16 bits wide, so a sum computed in a wider type must be
  // checked before it is passed. The foundation rounds it up to a multiple of 8.
  EFI_STATUS(EFIAPI* CreateHob)(EFI_PEI_SERVICES_PTR PeiServices, uint16_t Type, uint16_t Length, void** Hob);
  EFI_STATUS(EFIAPI* FfsFindNextVolume)(EFI_PEI_SERVICES_PTR PeiServices, UINTN Instance, void** VolumeHandle);
  EFI_STATUS(EFIAPI* FfsFindNextFile)(EFI_PEI_SERVICES_PTR PeiServices, uint8_t SearchType, void* VolumeHandle,
                                      void** FileHandle);
  EFI_STATUS(EFIAPI* FfsFindSectionData)(EFI_PEI_SERVICES_PTR PeiServices, uint8_t SectionType, void* FileHandle,
                                         void** SectionData);
  EFI_STATUS(EFIAPI* InstallPeiMemory)(EFI_PEI_SERVICES_PTR PeiServices, EFI_PHYSICAL_ADDRESS MemoryBegin,
                                       uint64_t MemoryLength);
  // Pages are units of 4 KiB, so 0x1801 bytes need 2. The result is a 64-bit address, not a
  // pointer.
  EFI_STATUS(EFIAPI* AllocatePages)(EFI_PEI_SERVICES_PTR PeiServices, uint32_t MemoryType, UINTN Pages,
                                    EFI_PHYSICAL_ADDRESS* Memory);
  // The table has no matching call to free pool memory, so repeated allocations add up.
  EFI_STATUS(EFIAPI* AllocatePool)(EFI_PEI_SERVICES_PTR PeiServices, UINTN Size, void** Buffer);
  void(EFIAPI* CopyMem)(void* Destination, const void* Source, UINTN Length);
  // Size comes before Value, the reverse of memset.
  void(EFIAPI* SetMem)(void* Buffer, UINTN Size, uint8_t Value);
  EFI_STATUS(EFIAPI* ReportStatusCode)(EFI_PEI_SERVICES_PTR PeiServices, uint32_t Type, uint32_t Value,
                                       uint32_t Instance, const EFI_GUID* CallerId, const void* Data);
  EFI_STATUS(EFIAPI* ResetSystem)(EFI_PEI_SERVICES_PTR PeiServices);
  // This slot and the next hold interface pointers, not functions. They are left untyped, since
  // only their width matters to the offsets.
  void* CpuIo;
  void* PciCfg;
  // This service and the next three take no PeiServices argument.
  EFI_STATUS(EFIAPI* FfsFindFileByName)(const EFI_GUID* FileName, void* VolumeHandle, void** FileHandle);
  EFI_STATUS(EFIAPI* FfsGetFileInfo)(void* FileHandle, void* FileInfo);
  EFI_STATUS(EFIAPI* FfsGetVolumeInfo)(void* VolumeHandle, void* VolumeInfo);
  EFI_STATUS(EFIAPI* RegisterForShadow)(void* FileHandle);
  EFI_STATUS(EFIAPI* FindSectionData3)(EFI_PEI_SERVICES_PTR PeiServices, uint8_t SectionType,
                                       UINTN SectionInstance, void* FileHandle, void** SectionData,
                                       uint32_t* AuthenticationStatus);
  EFI_STATUS(EFIAPI* FfsGetFileInfo2)(void* FileHandle, void* FileInfo);
  void(EFIAPI* ResetSystem2)(uint32_t ResetType, EFI_STATUS ResetStatus, UINTN DataSize, void* ResetData);
  EFI_STATUS(EFIAPI* FreePages)(EFI_PEI_SERVICES_PTR PeiServices, EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  // clang-format on
};
// Catches a slot that was added or dropped; the offset checks below also catch services moved to
// another place. Two slots swapped by mistake would otherwise compile and call the wrong service.
static_assert(sizeof(EFI_PEI_SERVICES) == 0x88);
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 0x18);
static_assert(offsetof(EFI_PEI_SERVICES, ReInstallPpi) == 0x1C);
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 0x20);
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 0x24);
static_assert(offsetof(EFI_PEI_SERVICES, GetBootMode) == 0x28);
static_assert(offsetof(EFI_PEI_SERVICES, SetBootMode) == 0x2C);
static_assert(offsetof(EFI_PEI_SERVICES, GetHobList) == 0x30);
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 0x34);
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindNextVolume) == 0x38);
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindNextFile) == 0x3C);
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindSectionData) == 0x40);
static_assert(offsetof(EFI_PEI_SERVICES, InstallPeiMemory) == 0x44);
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePages) == 0x48);
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePool) == 0x4C);
static_assert(offsetof(EFI_PEI_SERVICES, CopyMem) == 0x50);
static_assert(offsetof(EFI_PEI_SERVICES, SetMem) == 0x54);
static_assert(offsetof(EFI_PEI_SERVICES, ReportStatusCode) == 0x58);
static_assert(offsetof(EFI_PEI_SERVICES, ResetSystem) == 0x5C);
static_assert(offsetof(EFI_PEI_SERVICES, CpuIo) == 0x60);
static_assert(offsetof(EFI_PEI_SERVICES, PciCfg) == 0x64);
static_assert(offsetof(EFI_PEI_SERVICES, FfsFindFileByName) == 0x68);
static_assert(offsetof(EFI_PEI_SERVICES, FfsGetFileInfo) == 0x6C);
static_assert(offsetof(EFI_PEI_SERVICES, FfsGetVolumeInfo) == 0x70);
static_assert(offsetof(EFI_PEI_SERVICES, RegisterForShadow) == 0x74);
static_assert(offsetof(EFI_PEI_SERVICES, FindSectionData3) == 0x78);
static_assert(offsetof(EFI_PEI_SERVICES, FfsGetFileInfo2) == 0x7C);
static_assert(offsetof(EFI_PEI_SERVICES, ResetSystem2) == 0x80);
static_assert(offsetof(EFI_PEI_SERVICES, FreePages) == 0x84);

// EFI_PEI_READ_ONLY_VARIABLE2_PPI.
struct EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  // The formatter breaks each member between its name and its parameter list: kept as written.
  // clang-format off
  EFI_STATUS(EFIAPI* GetVariable)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This, const CHAR16* VariableName,
                                  const EFI_GUID* VariableGuid, uint32_t* Attributes, UINTN* DataSize,
                                  void* Data);
  // VariableName and VariableGuid are both input and output: the previous result goes in and the
  // next comes out, so a caller leaves them unchanged between calls. VariableNameSize is in bytes,
  // so 10 characters and the terminator need 22.
  EFI_STATUS(EFIAPI* NextVariableName)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This, UINTN* VariableNameSize,
                                       CHAR16* VariableName, EFI_GUID* VariableGuid);
  // clang-format on
};
static_assert(sizeof(EFI_PEI_READ_ONLY_VARIABLE2_PPI) == 8);
static_assert(offsetof(EFI_PEI_READ_ONLY_VARIABLE2_PPI, GetVariable) == 0);
static_assert(offsetof(EFI_PEI_READ_ONLY_VARIABLE2_PPI, NextVariableName) == 4);

// The platform configuration database PPI. Members take the token number only (no This pointer).
struct PCD_PPI {
  void(EFIAPI* SetSku)(UINTN SkuId);
  // The getter must match the declared width of the token. The pending token number is all that
  // selects the value, so nothing here checks the pairing.
  uint8_t(EFIAPI* Get8)(UINTN TokenNumber);
  uint16_t(EFIAPI* Get16)(UINTN TokenNumber);
  uint32_t(EFIAPI* Get32)(UINTN TokenNumber);
  uint64_t(EFIAPI* Get64)(UINTN TokenNumber);
  // Returns a pointer to the value itself; GetSize gives its length in bytes for the same token.
  void*(EFIAPI* GetPtr)(UINTN TokenNumber);
  // The result is a byte, to be tested against zero.
  uint8_t(EFIAPI* GetBool)(UINTN TokenNumber);
  UINTN(EFIAPI* GetSize)(UINTN TokenNumber);
};
// Eight members of four bytes each, with no header in front, so SetSku is at offset 0.
static_assert(sizeof(PCD_PPI) == 32);
static_assert(offsetof(PCD_PPI, SetSku) == 0);
static_assert(offsetof(PCD_PPI, Get8) == 4);
static_assert(offsetof(PCD_PPI, Get16) == 8);
static_assert(offsetof(PCD_PPI, Get32) == 12);
static_assert(offsetof(PCD_PPI, Get64) == 16);
static_assert(offsetof(PCD_PPI, GetPtr) == 20);
static_assert(offsetof(PCD_PPI, GetBool) == 24);
static_assert(offsetof(PCD_PPI, GetSize) == 28);

#pragma pack(pop)
