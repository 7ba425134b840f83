#include "processor/Microcode.h"

#include "cpu/Cpu.h"
#include "processor/Identification.h"
#include "services/PlatformServices.h"
#include "support/MemoryHelpers.h"

namespace {

constexpr uint32_t kMsrPlatformId = 0x17;
constexpr uint32_t kPlatformIdShift = 50;  // bits 50..52
constexpr uint32_t kMsrMicrocodeSignature = 0x8B;
constexpr uint32_t kSupportedHeaderVersion = 1;
constexpr uint32_t kPageSize = 4096;

const MicrocodePatchHeader* HeaderAt(const uint8_t* patch) {
  return reinterpret_cast<const MicrocodePatchHeader*>(patch);
}

// Bytes the patch occupies: a total-size field of 0 is the older fixed-size form.
uint32_t PatchBytes(uint32_t totalSize) {
  return totalSize == 0 ? kMicrocodeFixedPatchSize : totalSize;
}

// Distance to the next candidate: the patch rounded up to the 2 KiB grid. A size beyond the region is
// clamped first, so that the rounding cannot wrap to a step of 0 (or backwards) and loop for ever.
uint32_t CandidateStep(uint32_t totalSize) {
  const uint32_t bytes = PatchBytes(totalSize);
  if (bytes >= kMicrocodeRegionSize) return kMicrocodeRegionSize;
  return (bytes + kMicrocodeAlignment - 1) & ~(kMicrocodeAlignment - 1);
}

// A patch must hold at least its own header, and must end inside the region: a shorter one would hand the
// later stages a copy whose header is cut off, and the tail of one running past the end is not microcode.
bool IsWholePatch(uint32_t candidate, uint32_t totalSize) {
  const uint32_t bytes = PatchBytes(totalSize);
  return bytes >= sizeof(MicrocodePatchHeader) && bytes <= kMicrocodeRegionEnd - candidate;
}

// A patch not newer than the loaded one is skipped; anything goes when none is loaded, and a negative
// revision (a debug patch) is always loadable.
bool RevisionQualifies(uint32_t updateRevision, uint32_t loadedRevision) {
  if (static_cast<int32_t>(updateRevision) < 0) return true;
  if (updateRevision > loadedRevision) return true;
  return loadedRevision == 0;
}

bool ServesProcessor(uint32_t patchSignature, uint32_t patchFlags, uint32_t signature,
                     uint32_t platformMask) {
  return patchSignature == signature && (patchFlags & platformMask) != 0;
}

// Looks for the processor in the extended signature table, which sits after the data and must lie wholly
// inside the patch; entries the table has no room for are not read, whatever its count says.
bool ExtendedTableServes(const uint8_t* patch, uint32_t signature, uint32_t platformMask) {
  const MicrocodePatchHeader* header = HeaderAt(patch);
  if (header->DataSize == 0) return false;
  const uint64_t tableOffset = static_cast<uint64_t>(sizeof(MicrocodePatchHeader)) + header->DataSize;
  if (tableOffset >= header->TotalSize) return false;  // no table, or data past the patch's end
  const uint32_t tableBytes = header->TotalSize - static_cast<uint32_t>(tableOffset);
  if (tableBytes % 4 != 0) return false;
  if (tableBytes < sizeof(MicrocodeExtendedTableHeader)) return false;
  const uint8_t* table = patch + static_cast<uint32_t>(tableOffset);
  const uint32_t count = reinterpret_cast<const MicrocodeExtendedTableHeader*>(table)->EntryCount;
  if (count == 0) return false;
  const uint32_t room = (tableBytes - sizeof(MicrocodeExtendedTableHeader)) / sizeof(MicrocodeExtendedEntry);
  const uint32_t entries = count < room ? count : room;
  const auto* entry =
      reinterpret_cast<const MicrocodeExtendedEntry*>(table + sizeof(MicrocodeExtendedTableHeader));
  for (uint32_t i = 0; i < entries; ++i, ++entry) {
    if (ServesProcessor(entry->ProcessorSignature, entry->ProcessorFlags, signature, platformMask))
      return true;
  }
  return false;
}

// Copies the patch into fresh boot-services pages; 0 when it is too large or no pages can be had.
uint64_t CopyPatch(const uint8_t* patch, uint32_t totalSize) {
  if (totalSize > kMicrocodeLargestCopy) return 0;
  const uint32_t bytes = PatchBytes(totalSize);
  const uint32_t pages = (bytes + kPageSize - 1) / kPageSize;
  const uint32_t copy = AllocateBootPages(pages);
  if (copy == 0) return 0;
  CopyBytes(reinterpret_cast<void*>(static_cast<uintptr_t>(copy)), patch, bytes);
  return copy;
}

}  // namespace

uint8_t MicrocodePatchMatches(const uint8_t* header, uint32_t signature, const uint32_t* loadedRevision) {
  if (header == nullptr) return 0;
  const uint32_t platformId = static_cast<uint32_t>(ReadMsr(kMsrPlatformId) >> kPlatformIdShift) & 7;
  const uint32_t platformMask = 1u << platformId;
  const MicrocodePatchHeader* patch = HeaderAt(header);
  if (patch->HeaderVersion != kSupportedHeaderVersion) return 0;
  if (!RevisionQualifies(patch->UpdateRevision, *loadedRevision)) return 0;
  if (ServesProcessor(patch->ProcessorSignature, patch->ProcessorFlags, signature, platformMask)) return 1;
  return ExtendedTableServes(header, signature, platformMask) ? 1 : 0;
}

uint64_t FindMicrocodePatch() {
  uint32_t signature = 0;
  CpuidLeaf1(&signature, nullptr, nullptr, nullptr);
  // The processor reports the loaded revision in the high half of 0x8B once CPUID runs after a clear.
  WriteMsr(kMsrMicrocodeSignature, 0);
  CpuidLeaf1(nullptr, nullptr, nullptr, nullptr);
  const uint32_t loadedRevision = static_cast<uint32_t>(ReadMsr(kMsrMicrocodeSignature) >> 32);

  uint32_t candidate = kMicrocodeRegionStart;
  const uint8_t* patch = FlashPointer(candidate);
  for (;;) {
    const uint32_t totalSize = HeaderAt(patch)->TotalSize;
    if (IsWholePatch(candidate, totalSize) && MicrocodePatchMatches(patch, signature, &loadedRevision)) {
      return CopyPatch(patch, totalSize);
    }
    const uint32_t step = CandidateStep(totalSize);
    if (step >= kMicrocodeRegionEnd - candidate) return 0;
    candidate += step;
    patch = FlashPointer(candidate);
    if (HeaderAt(patch)->TotalSize == kMicrocodeErased) return 0;
  }
}
