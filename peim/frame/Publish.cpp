/*
 * Wraps the policy in a newly allocated descriptor and hands it to the foundation, replacing the
 * descriptor found under the same GUID or installing a first one when none is found.
 */
#include "frame/Publish.h"

#include "services/Guids.h"
#include "services/PlatformServices.h"

EFI_STATUS PublishProcessorPolicy(ProcessorPolicy* policy) {
  // Allocated from the pool because the foundation keeps the descriptor's address after this call
  // returns.
  auto* descriptor = static_cast<EFI_PEI_PPI_DESCRIPTOR*>(AllocateZeroedPool(sizeof(EFI_PEI_PPI_DESCRIPTOR)));
  if (descriptor == nullptr) return EFI_OUT_OF_RESOURCES;
  descriptor->Ppi = policy;
  descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  descriptor->Guid = &kProcessorPolicyPpiGuid;

  EFI_PEI_PPI_DESCRIPTOR* installed = nullptr;
  void* installedPpi = nullptr;
  if (!EfiError(LocateFirstPpi(&kProcessorPolicyPpiGuid, &installed, &installedPpi))) {
    // Re-installing makes the foundation signal the policy's notifications again.
    EFI_PEI_SERVICES_PTR services = PeiServicesFromIdt();
    return (*services)->ReInstallPpi(services, installed, descriptor);
  }
  return InstallPpiList(descriptor);
}
