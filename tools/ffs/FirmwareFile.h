// Firmware file system structures and the writers of our PEIM file and of a minimal firmware volume that
// holds it. The layouts are the ones a PEI foundation walks in flash; every one is packed and proven.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "image/PeImage.h"

namespace fwfile {

// Bad input (unreadable image, malformed GUID, file too large): the tool reports it and exits with 2. The
// image reader's own error, so that an image it refuses is bad input too.
using FormatError = pe_image::FormatError;

using Bytes = std::vector<uint8_t>;

// A GUID in its in-memory byte order: the first three fields little-endian, the last eight bytes as written.
struct Guid {
  uint8_t bytes[16];

  // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", hexadecimal digits of either case.
  static Guid Parse(std::string_view text);
  std::string ToString() const;
};
static_assert(sizeof(Guid) == 16);

// File types and attributes of a file header.
constexpr uint8_t kFileTypePeim = 0x06;
constexpr uint8_t kFileTypePad = 0xF0;
constexpr uint8_t kFileAttributeChecksum =
    0x40;                                   // the data checksum covers the data; else it is kFixedChecksum
constexpr uint8_t kFileAlignmentShift = 3;  // bits 3..5: the data alignment code
constexpr uint8_t kFixedChecksum = 0xAA;
// State bits, written as set bits; a volume whose erased flash reads as ones stores them inverted.
constexpr uint8_t kStateHeaderConstruction = 0x01;
constexpr uint8_t kStateHeaderValid = 0x02;
constexpr uint8_t kStateDataValid = 0x04;
constexpr uint8_t kStateComplete = kStateHeaderConstruction | kStateHeaderValid | kStateDataValid;

// Section types.
constexpr uint8_t kSectionPe32 = 0x10;
constexpr uint8_t kSectionTe = 0x12;
constexpr uint8_t kSectionUserInterface = 0x15;
constexpr uint8_t kSectionRaw = 0x19;
constexpr uint8_t kSectionPeiDependency = 0x1B;

// Dependency expression opcodes.
constexpr uint8_t kDependencyTrue = 0x06;
constexpr uint8_t kDependencyEnd = 0x08;

// The largest size a 24-bit size field holds; larger files and sections need the extended headers that
// this file system revision does not have.
constexpr uint32_t kMaxSize24 = 0xFFFFFF;

#pragma pack(push, 1)
struct FileHeader {
  uint8_t Name[16];
  uint8_t HeaderChecksum;  // the header's bytes, with State and DataChecksum taken as 0, sum to 0
  uint8_t DataChecksum;    // the data's bytes plus this one sum to 0 (with kFileAttributeChecksum)
  uint8_t Type;
  uint8_t Attributes;
  uint8_t Size[3];  // header included
  uint8_t State;
};

struct SectionHeader {
  uint8_t Size[3];  // header included
  uint8_t Type;
};

struct BlockMapEntry {
  uint32_t NumBlocks;
  uint32_t Length;
};

struct VolumeHeader {
  uint8_t ZeroVector[16];
  uint8_t FileSystemGuid[16];
  uint64_t Length;
  uint32_t Signature;
  uint32_t Attributes;
  uint16_t HeaderLength;  // block map and its terminating entry included
  uint16_t Checksum;      // the header's 16-bit words sum to 0
  uint16_t ExtHeaderOffset;
  uint8_t Reserved;
  uint8_t Revision;
  // The block map follows.
};
#pragma pack(pop)
static_assert(sizeof(FileHeader) == 24);
static_assert(offsetof(FileHeader, HeaderChecksum) == 16);
static_assert(offsetof(FileHeader, DataChecksum) == 17);
static_assert(offsetof(FileHeader, Type) == 18);
static_assert(offsetof(FileHeader, Attributes) == 19);
static_assert(offsetof(FileHeader, Size) == 20);
static_assert(offsetof(FileHeader, State) == 23);
static_assert(sizeof(SectionHeader) == 4);
static_assert(offsetof(SectionHeader, Type) == 3);
static_assert(sizeof(BlockMapEntry) == 8);
static_assert(offsetof(BlockMapEntry, Length) == 4);
static_assert(sizeof(VolumeHeader) == 0x38);
static_assert(offsetof(VolumeHeader, FileSystemGuid) == 0x10);
static_assert(offsetof(VolumeHeader, Length) == 0x20);
static_assert(offsetof(VolumeHeader, Signature) == 0x28);
static_assert(offsetof(VolumeHeader, Attributes) == 0x2C);
static_assert(offsetof(VolumeHeader, HeaderLength) == 0x30);
static_assert(offsetof(VolumeHeader, Checksum) == 0x32);
static_assert(offsetof(VolumeHeader, ExtHeaderOffset) == 0x34);
static_assert(offsetof(VolumeHeader, Reserved) == 0x36);
static_assert(offsetof(VolumeHeader, Revision) == 0x37);

// The TE header and the image reader are shared with the other tools that read the image.
using pe_image::kTeSignature;
using pe_image::TeDataDirectory;
using pe_image::TeHeader;

constexpr uint32_t kVolumeSignature = 0x4856465F;  // "_FVH"
constexpr uint8_t kVolumeRevision = 2;
// Volume attributes: readable, memory-mapped, erased flash reads as ones; bits 16..20 hold log2 of the
// volume's alignment.
constexpr uint32_t kVolumeReadEnabledCap = 0x00000002;
constexpr uint32_t kVolumeReadStatus = 0x00000004;
constexpr uint32_t kVolumeMemoryMapped = 0x00000400;
constexpr uint32_t kVolumeErasePolarity = 0x00000800;
constexpr uint32_t kVolumeAlignmentShift = 16;
// The file system of files with 24-bit sizes, 8-byte file alignment and the file types used here.
constexpr Guid kFileSystem2Guid = {
    {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};

// What the PEIM file carries.
struct PeimFileContents {
  Guid name;
  Bytes image;         // the PE32 image, as linked, or its TE form (TerseImage)
  std::string uiName;  // the module's name, ASCII
  Bytes dependency;    // the dependency section's body, END included (CompileDependency)
};

// The TE form of a PE32 image that runs in place (each section at file offset == relative address): the TE
// header, then the PE32 image from its section table on. Throws FormatError when the image is not such a
// PE32 image, has a debug directory outside what stays, or its headers are too long for the 16-bit size.
Bytes TerseImage(const Bytes& pe32);
bool IsTerseImage(const Bytes& image);
// The smallest data alignment a file header can state that is at least `alignment`, as {code, bytes}.
std::pair<uint8_t, uint32_t> FileDataAlignment(uint32_t alignment);

// The PEIM file: the dependency section, the image section and a user-interface section with the
// name; State is written as complete. A PE32 image goes into a PE32 section whose body starts at the image's
// section alignment within the file data; a TE image into a TE section placed so that its relative address
// 0, StrippedSize - 40 bytes before the body, lies at that alignment (the sections then run in place).
Bytes BuildPeimFile(const PeimFileContents& contents);

// A firmware volume of the file system above with erased flash reading as ones, one block map entry of
// `blockSize` blocks, holding `files` in order (each placed at its data alignment, with pad files where
// needed) and ones after them. The block size is a nonzero multiple of 8 up to kMaxBlockSize.
inline constexpr uint32_t kMaxBlockSize = 16u << 20;
Bytes BuildVolume(const std::vector<Bytes>& files, uint32_t blockSize);

// Checksum helpers, also used by the tests.
uint8_t Sum8(const uint8_t* data, size_t size);
uint16_t Sum16(const uint8_t* data, size_t size);  // size even, little-endian words

}  // namespace fwfile
