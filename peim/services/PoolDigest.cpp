#include "services/PoolDigest.h"

#include "services/PlatformServices.h"
#include "support/Sha256.h"

EFI_STATUS Sha256Digest(const uint8_t* data, uint32_t size, uint8_t* digest) {
  if (data == nullptr || digest == nullptr) return EFI_INVALID_PARAMETER;
  // Pool memory is not returned in this phase; the digest leaves the state wiped.
  auto* state = static_cast<Sha256State*>(AllocateZeroedPool(kSha256ContextSize));
  if (state == nullptr) return EFI_OUT_OF_RESOURCES;
  Sha256OneShot(state, data, size, digest);
  return EFI_SUCCESS;
}
