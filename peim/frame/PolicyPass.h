// The module's entry point and its post-memory policy pass.
#pragma once

#include "pi/PiTypes.h"

extern const EFI_PEI_NOTIFY_DESCRIPTOR MemoryInstalledNotifyList;

extern "C" EFI_STATUS EFIAPI PolicyModuleEntry(void* fileHandle, EFI_PEI_SERVICES_PTR peiServices);
extern "C" EFI_STATUS EFIAPI PostMemoryPolicyPass(EFI_PEI_SERVICES** peiServices,
                                                  EFI_PEI_NOTIFY_DESCRIPTOR* notifyDescriptor, void* ppi);
