// The module's entry point and its post-memory policy pass.
// Folder frame/: the roof of the module (entry, pass, publication, reset handling); it may include every
// floor, and nothing includes it but the simulator and the tests.
#pragma once

#include "pi/PiTypes.h"

// The memory-installed notification, the launch-version variable and the TPM instance ids are read by
// the pass alone.
inline constexpr EFI_GUID kPermanentMemoryInstalledPpiGuid = {
    0xF894643D, 0xC449, 0x42D1, {0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE}};
inline constexpr EFI_GUID kLaunchSvnVariableGuid = {
    0xACDC5EEE, 0x9014, 0x4DA4, {0x82, 0x0F, 0xD4, 0x3B, 0x78, 0x01, 0x0E, 0xC3}};
inline constexpr EFI_GUID kTpmInstanceTpm20Guid = {
    0x286BF25A, 0xC2C3, 0x408C, {0xB3, 0xB4, 0x25, 0xE6, 0x75, 0x8B, 0x73, 0x17}};
inline constexpr EFI_GUID kTpmInstanceTpm12Guid = {
    0x8B01E5B6, 0x4F19, 0x46E8, {0xAB, 0x93, 0x1C, 0x53, 0x67, 0x1B, 0x90, 0xCC}};

extern const EFI_PEI_NOTIFY_DESCRIPTOR MemoryInstalledNotifyList;

extern "C" EFI_STATUS EFIAPI PolicyModuleEntry(void* fileHandle, EFI_PEI_SERVICES_PTR peiServices);
extern "C" EFI_STATUS EFIAPI PostMemoryPolicyPass(EFI_PEI_SERVICES** peiServices,
                                                  EFI_PEI_NOTIFY_DESCRIPTOR* notifyDescriptor, void* ppi);
