#include "support/Sha256.h"

// Placeholder until this routine is built: keeps the pass linkable and inert.
int32_t Sha256CoreInit(Sha256State*) { return kSha256NullPointer; }
int32_t Sha256CoreUpdate(Sha256State*, const uint8_t*, uint32_t) { return kSha256NullPointer; }
int32_t Sha256CoreFinal(Sha256State*, uint8_t*, int32_t) { return kSha256NullPointer; }
void Sha256Compress(Sha256State*, const uint8_t*) {}
uint32_t Sha256ContextSize() { return kSha256ContextSize; }
bool Sha256Init(Sha256State*) { return false; }
bool Sha256Update(Sha256State*, const uint8_t*, uint32_t) { return false; }
bool Sha256Final(Sha256State*, uint8_t*) { return false; }
EFI_STATUS Sha256Digest(const uint8_t*, uint32_t, uint8_t*) { return EFI_UNSUPPORTED; }
