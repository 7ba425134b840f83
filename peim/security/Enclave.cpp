#include "security/Enclave.h"

#include "services/Guids.h"
#include "services/PlatformServices.h"
#include "support/MemoryHelpers.h"

namespace {

constexpr char16_t kEnclaveSetupVariableName[] = u"QivSetupVariable";

}  // namespace

EFI_STATUS ReadEnclaveSettings(EnclaveSetupRecord* record) {
  EFI_PEI_READ_ONLY_VARIABLE2_PPI* variables = nullptr;
  const EFI_STATUS locateStatus =
      LocateFirstPpi(&kReadOnlyVariable2PpiGuid, nullptr, reinterpret_cast<void**>(&variables));
  if (EfiError(locateStatus)) return locateStatus;

  UINTN dataSize = kEnclaveSetupRecordSize;
  const EFI_STATUS variableStatus = variables->GetVariable(
      variables, kEnclaveSetupVariableName, &kEnclaveSetupVariableGuid, nullptr, &dataSize, record);
  if (!EfiError(variableStatus)) return variableStatus;

  // The hand-off block of an earlier module is the fallback. One too short to hold a whole record is not a
  // record at all: it is passed over as if it were not there, so that nothing beyond its end is read.
  const auto* hob =
      static_cast<const uint8_t*>(FindGuidHobData(&kEnclaveSettingsHobGuid, kEnclaveSetupRecordSize));
  if (hob == nullptr) return EFI_NOT_FOUND;

  // As much as the failed read said the record holds, never more than the record.
  const uint32_t copySize = dataSize < kEnclaveSetupRecordSize ? dataSize : kEnclaveSetupRecordSize;
  CopyBytes(record, hob + sizeof(EFI_HOB_GUID_TYPE), copySize);
  return EFI_SUCCESS;
}
