// Finds the microcode patch for the running processor in the flash microcode region and copies it to pages.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kMicrocodeRegionStart = 0xFFDA0000;
constexpr uint32_t kMicrocodeRegionEnd = 0xFFE40000;  // exclusive
constexpr uint32_t kMicrocodeRegionSize = kMicrocodeRegionEnd - kMicrocodeRegionStart;
constexpr uint32_t kMicrocodeAlignment = 2048;       // patches start on these boundaries in the region
constexpr uint32_t kMicrocodeFixedPatchSize = 2048;  // the size of a patch whose total-size field is 0
constexpr uint32_t kMicrocodeLargestCopy = 0x20000;  // a larger matching patch is not copied
constexpr uint32_t kMicrocodeErased = 0xFFFFFFFF;    // a total-size field of erased flash

#pragma pack(push, 1)
// Header of a microcode update, as it sits at the start of every patch.
struct MicrocodePatchHeader {
  uint32_t HeaderVersion;   // 1
  uint32_t UpdateRevision;  // signed: a negative revision is always loadable
  uint32_t Date;
  uint32_t ProcessorSignature;  // CPUID leaf 1 EAX, stepping included
  uint32_t Checksum;
  uint32_t LoaderRevision;
  uint32_t ProcessorFlags;  // bit n set: serves platform id n
  uint32_t DataSize;        // 0: no extended signature table follows
  uint32_t TotalSize;       // 0: the fixed 2048-byte form
  uint8_t Reserved24[12];
};

// Optional table after the data that lists further processors the same patch serves.
struct MicrocodeExtendedTableHeader {
  uint32_t EntryCount;
  uint32_t Checksum;
  uint8_t Reserved08[12];
};

struct MicrocodeExtendedEntry {
  uint32_t ProcessorSignature;
  uint32_t ProcessorFlags;
  uint32_t Checksum;
};
#pragma pack(pop)
static_assert(sizeof(MicrocodePatchHeader) == 48);
static_assert(offsetof(MicrocodePatchHeader, HeaderVersion) == 0x00);
static_assert(offsetof(MicrocodePatchHeader, UpdateRevision) == 0x04);
static_assert(offsetof(MicrocodePatchHeader, Date) == 0x08);
static_assert(offsetof(MicrocodePatchHeader, ProcessorSignature) == 0x0C);
static_assert(offsetof(MicrocodePatchHeader, Checksum) == 0x10);
static_assert(offsetof(MicrocodePatchHeader, LoaderRevision) == 0x14);
static_assert(offsetof(MicrocodePatchHeader, ProcessorFlags) == 0x18);
static_assert(offsetof(MicrocodePatchHeader, DataSize) == 0x1C);
static_assert(offsetof(MicrocodePatchHeader, TotalSize) == 0x20);
static_assert(offsetof(MicrocodePatchHeader, Reserved24) == 0x24);
static_assert(sizeof(MicrocodeExtendedTableHeader) == 20);
static_assert(offsetof(MicrocodeExtendedTableHeader, EntryCount) == 0x00);
static_assert(offsetof(MicrocodeExtendedTableHeader, Checksum) == 0x04);
static_assert(offsetof(MicrocodeExtendedTableHeader, Reserved08) == 0x08);
static_assert(sizeof(MicrocodeExtendedEntry) == 12);
static_assert(offsetof(MicrocodeExtendedEntry, ProcessorSignature) == 0x00);
static_assert(offsetof(MicrocodeExtendedEntry, ProcessorFlags) == 0x04);
static_assert(offsetof(MicrocodeExtendedEntry, Checksum) == 0x08);

// Address of a page copy of the first patch in the region that fits this processor and is newer than the
// loaded microcode (high 32 bits 0), or 0 when there is none or it cannot be copied.
uint64_t FindMicrocodePatch();
// Whether the patch at `header` serves `signature` on this platform and may replace `*loadedRevision`.
// Reads nothing beyond the header and the patch's own total size.
uint8_t MicrocodePatchMatches(const uint8_t* header, uint32_t signature, const uint32_t* loadedRevision);
