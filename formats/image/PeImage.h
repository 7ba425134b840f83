// One reader of the module's image in either of its forms, a PE32 image or its Terse Executable (TE) form,
// for everything on the host that looks into it (the report, fwfile, the image engine's loader): the
// headers' fields, the section table and the bytes at a relative address.
// Folder image/ of formats/: host-side readers of binary formats; it includes nothing of the module, the
// simulator or the tools, which all may include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace pe_image {

// The bytes are neither image form, or one whose headers point outside the file; the message is one line
// saying what was wrong, without a file name.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest file the tools read: far above any module or firmware file, so that only a wrong file (a
// device such as /dev/zero) is refused, before it fills the memory.
constexpr size_t kMaxFileBytes = 16u << 20;

// The whole of a file of at most `maxBytes`; FormatError naming it otherwise.
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path, size_t maxBytes = kMaxFileBytes);

constexpr uint16_t kDosSignature = 0x5A4D;     // "MZ"
constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kTeSignature = 0x5A56;  // "VZ"
constexpr size_t kSectionHeaderSize = 40;
constexpr uint32_t kImportDirectory = 1;
constexpr uint32_t kBaseRelocationDirectory = 5;
constexpr uint32_t kDebugDirectory = 6;
constexpr uint32_t kSectionContainsCode = 0x00000020;
constexpr uint32_t kSectionWritable = 0x80000000;

// The Terse Executable header that replaces a PE32 image's DOS, file and optional headers. The section
// table and everything after it stay as they are; StrippedSize says how many bytes of the PE32 image the
// header replaced, so that relative address A lies at A - StrippedSize + sizeof(TeHeader) in the TE image.
#pragma pack(push, 1)
struct TeDataDirectory {
  uint32_t VirtualAddress;
  uint32_t Size;
};
struct TeHeader {
  uint16_t Signature;  // "VZ"
  uint16_t Machine;
  uint8_t NumberOfSections;
  uint8_t Subsystem;
  uint16_t StrippedSize;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint64_t ImageBase;
  TeDataDirectory BaseRelocations;
  TeDataDirectory Debug;
};
#pragma pack(pop)
static_assert(sizeof(TeHeader) == 40);
static_assert(offsetof(TeHeader, Machine) == 2);
static_assert(offsetof(TeHeader, NumberOfSections) == 4);
static_assert(offsetof(TeHeader, Subsystem) == 5);
static_assert(offsetof(TeHeader, StrippedSize) == 6);
static_assert(offsetof(TeHeader, AddressOfEntryPoint) == 8);
static_assert(offsetof(TeHeader, BaseOfCode) == 12);
static_assert(offsetof(TeHeader, ImageBase) == 16);
static_assert(offsetof(TeHeader, BaseRelocations) == 24);
static_assert(offsetof(TeHeader, Debug) == 32);
constexpr size_t kTeHeaderSize = sizeof(TeHeader);

struct Section {
  std::string name;
  uint32_t virtualSize = 0;     // the section's size in memory
  uint32_t virtualAddress = 0;  // relative address
  uint32_t rawSize = 0;         // what it occupies in the file, alignment included
  uint32_t rawPointer = 0;      // file offset as the PE32 headers state it (a TE image keeps it unchanged)
  uint32_t characteristics = 0;
};

// One entry of the base relocation blocks.
struct Relocation {
  uint32_t entry;    // relative address of the entry itself, in the relocation directory
  uint32_t address;  // relative address of what it moves: its block's page plus its own offset
  uint16_t type;     // 0: padding; 3: a 32-bit word (the one kind an IA32 image has)
};
constexpr uint16_t kRelocationPadding = 0;
constexpr uint16_t kRelocationWord = 3;

struct DataDirectory {
  uint32_t address = 0;
  uint32_t size = 0;
};

struct Image {
  bool terse = false;
  uint16_t machine = 0;
  uint16_t subsystem = 0;
  uint32_t entryPoint = 0;  // relative address
  uint32_t baseOfCode = 0;
  uint32_t imageBase = 0;
  uint32_t imageBaseHigh = 0;  // a TE header's base is 64 bits: its upper half (0 for a PE32 image)
  // PE32: the optional header's. TE, which does not carry it: the largest power of two, up to a page, that
  // divides every section's relative address.
  uint32_t sectionAlignment = 0;
  // PE32: SizeOfImage. TE: the same figure, the end of the last section rounded up to the section
  // alignment, counted from relative address 0.
  uint32_t sizeOfImage = 0;
  uint32_t headerBytes = 0;       // PE32: SizeOfHeaders; TE: its header and the section table
  size_t sectionTableOffset = 0;  // in the file
  // Of a PE32 image: the file offset of its section table, i.e. what a TE form cuts. Of a TE image: its
  // header's StrippedSize. Relative address A lies at file offset A - StrippedSize + 40 in a TE image.
  uint32_t strippedSize = 0;
  std::vector<DataDirectory> directories;  // by index; a TE image has the relocation and debug entries
  std::vector<Section> sections;
  std::vector<uint8_t> bytes;  // the whole file

  // Throws FormatError (the reason, without a file name) unless `bytes` is a PE32 or TE image whose
  // headers and section table lie within it.
  static Image Parse(std::vector<uint8_t> bytes);
  // Reads and parses a file; FormatError names the file.
  static Image Read(const std::filesystem::path& path);

  DataDirectory Directory(uint32_t index) const {
    return index < directories.size() ? directories[index] : DataDirectory{};
  }
  // The file bytes of `size` bytes at relative address `address`; throws FormatError when they are not all
  // in the file.
  std::span<const uint8_t> At(uint32_t address, uint32_t size) const;
  // The section holding relative address `address`, or nullptr.
  const Section* SectionAt(uint32_t address) const;
  // Every entry of the base relocation blocks, padding included, in their order. FormatError when the
  // directory is not in the file or a block's size is below its own header or runs past the directory.
  std::vector<Relocation> Relocations() const;
  // Where a section's data starts in the file: its raw pointer, less what a TE form cut. Negative when a TE
  // header's stripped size puts it before the file's start.
  int64_t FileOffset(const Section& section) const;
};

// Little-endian fields of a byte string, each throwing FormatError("truncated") past the end.
uint16_t Read16(std::span<const uint8_t> bytes, size_t offset);
uint32_t Read32(std::span<const uint8_t> bytes, size_t offset);

}  // namespace pe_image
