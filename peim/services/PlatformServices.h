// Thin routines over the PEI services table and the PCD PPI. Each is one service call with fixed extra
// arguments; none keeps state, and the services table is found afresh through the IDT on every call.
// Folder services/: the PEI-services wrappers, HOB and PPI lookups, PCD tokens, the GUIDs that more than
// one part uses and the pool-backed digest; includes pi/, cpu/ and support/ only, never a subsystem.
#pragma once

#include "pi/PiTypes.h"

inline constexpr EFI_GUID kPcdPpiGuid = {
    0x06E81C58, 0x4AD7, 0x44BC, {0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80}};

// PCD tokens the module reads.
constexpr UINTN kPcdEcBoardIdDisable = 6;  // 0xFF: do not ask the embedded controller for the board id
constexpr UINTN kPcdBoardId = 7;
constexpr UINTN kPcdKindCode = 8;
constexpr UINTN kPcdVariantCode = 9;
constexpr UINTN kPcdFamilyCode = 10;
constexpr UINTN kPcdTpmInstanceGuid = 11;
constexpr UINTN kPcdPlatformId = 0x16;

EFI_PEI_SERVICES_PTR PeiServicesFromIdt();
EFI_STATUS LocateFirstPpi(const EFI_GUID* guid, EFI_PEI_PPI_DESCRIPTOR** descriptor, void** ppi);
EFI_STATUS InstallPpiList(const EFI_PEI_PPI_DESCRIPTOR* descriptor);
void GetBootModeValue(EFI_BOOT_MODE* bootMode);
void* GetHobListHead();
// Where the HOB list ends (the end-of-list HOB), as the hand-off header at its head records it.
const void* HobListEnd(const void* head);
// Walks from `start` up to `end` (HobListEnd); a malformed HOB, or an end-of-list HOB before `end`, ends the
// walk. When it ends so, before `end`, and `cutShort` is given, *cutShort is set: the HOBs the foundation
// creates from now on land at `end`, out of reach of every later walk.
void* NextHobOfType(const void* start, const void* end, uint16_t type, bool* cutShort = nullptr);
void* NextGuidHob(const void* start, const void* end, const EFI_GUID* guid, bool* cutShort = nullptr);
// The first GUID-extension HOB of the list with this name whose data holds at least `dataSize` bytes and,
// when `usable` is given, whose data it accepts: any other is passed over. `cutShort` as for the walks.
void* FindGuidHobData(const EFI_GUID* guid, uint16_t dataSize, bool* cutShort = nullptr,
                      bool (*usable)(const uint8_t* data) = nullptr);
void* CreateGuidExtensionHob(uint16_t length);
void CopyTscFrequencyGuid(void* destination);
uint8_t GuidsEqual(const EFI_GUID* first, const EFI_GUID* second);
uint32_t AllocateBootPages(uint32_t pages);
void* AllocatePoolBytes(uint32_t size);
void* AllocateZeroedPool(uint32_t size);
PCD_PPI* LocatePcdPpi();
