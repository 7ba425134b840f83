#include "services/PoolDigest.h"

#include "services/PlatformServices.h"
#include "support/MemoryHelpers.h"
#include "support/Sha256.h"

EFI_STATUS Sha256Digest(const uint8_t* data, uint32_t size, uint8_t* digest) {
  if (data == nullptr || digest == nullptr) return EFI_INVALID_PARAMETER;
  // Pool memory is not returned in this phase; the final step leaves the state wiped.
  auto* state = static_cast<Sha256State*>(AllocateZeroedPool(Sha256ContextSize()));
  if (state == nullptr) return EFI_OUT_OF_RESOURCES;
  if (!Sha256Init(state)) return EFI_SECURITY_VIOLATION;
  if (!Sha256Update(state, data, size)) return EFI_SECURITY_VIOLATION;
  ZeroBytes(digest, kSha256DigestSize);
  if (!Sha256Final(state, digest)) return EFI_SECURITY_VIOLATION;
  return EFI_SUCCESS;
}
