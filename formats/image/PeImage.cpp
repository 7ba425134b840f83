/*
 * Turns the bytes of a PE32 or TE file into an Image, then answers questions about it by relative
 * address. Reading a file leads to Parse, which picks one of two parsers by the first two bytes;
 * each fills the header fields, and must set the section table's offset before the shared section
 * reader runs. Later lookups go from a relative address to its section and from there to file
 * bytes, and the relocation walk is built on that path. Malformed input ends in a FormatError. The
 * Image owns the bytes, and the spans handed out point into them.
 */
#include "image/PeImage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace pe_image {

// Little-endian. The offset is compared with the size first, so that the subtraction after it
// cannot wrap.
uint16_t Read16(std::span<const uint8_t> bytes, size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 2) throw FormatError("truncated");
  return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

// The low half comes first: the bytes 78 56 34 12 give 0x12345678.
uint32_t Read32(std::span<const uint8_t> bytes, size_t offset) {
  return Read16(bytes, offset) | uint32_t{Read16(bytes, offset + 2)} << 16;
}

namespace {

// A header field: FormatError naming it and where the file ends when the file is shorter.
uint32_t Field(std::span<const uint8_t> bytes, size_t offset, unsigned width, const char* what) {
  if (offset > bytes.size() || bytes.size() - offset < width)
    throw FormatError(
        fmt::format("the file ends at {:#x}, before its {} at {:#x}", bytes.size(), what, offset));
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint32_t{bytes[offset + i]} << (8 * i);
  return value;
}
uint16_t Field16(std::span<const uint8_t> bytes, size_t offset, const char* what) {
  return static_cast<uint16_t>(Field(bytes, offset, 2, what));
}
uint32_t Field32(std::span<const uint8_t> bytes, size_t offset, const char* what) {
  return Field(bytes, offset, 4, what);
}

// The optional header's fields, by offset from its start.
constexpr size_t kOptionalEntryPoint = 16;
constexpr size_t kOptionalBaseOfCode = 20;
constexpr size_t kOptionalImageBase = 28;
constexpr size_t kOptionalSectionAlignment = 32;
constexpr size_t kOptionalSizeOfImage = 56;
constexpr size_t kOptionalSizeOfHeaders = 60;
constexpr size_t kOptionalSubsystem = 68;
constexpr size_t kOptionalDirectoryCount = 92;
constexpr size_t kOptionalDirectories = 96;
constexpr uint32_t kMostDirectories = 16;

// The sum is taken in 64 bits so that it cannot wrap before the division. With alignment 0x1000,
// 0x1234 becomes 0x2000 and 0x2000 stays. The alignment must not be zero.
uint32_t RoundUp(uint32_t value, uint32_t alignment) {
  return static_cast<uint32_t>((uint64_t{value} + alignment - 1) / alignment * alignment);
}

// Needs image.sectionTableOffset set. The one size check up front covers the whole table, so a
// table cut short fails before any section is added.
void ReadSections(Image& image, uint32_t count) {
  const std::span<const uint8_t> bytes(image.bytes);
  if (image.sectionTableOffset + kSectionHeaderSize * count > bytes.size())
    throw FormatError("the section table is cut off");
  for (uint32_t i = 0; i < count; ++i) {
    const size_t header = image.sectionTableOffset + kSectionHeaderSize * i;
    Section section;
    // A name of eight characters has no terminating zero, so the length bounds the loop as well.
    for (size_t c = 0; c < 8 && bytes[header + c] != 0; ++c)
      section.name += static_cast<char>(bytes[header + c]);
    section.virtualSize = Read32(bytes, header + 8);
    section.virtualAddress = Read32(bytes, header + 12);
    section.rawSize = Read32(bytes, header + 16);
    section.rawPointer = Read32(bytes, header + 20);
    section.characteristics = Read32(bytes, header + 36);
    image.sections.push_back(section);
  }
}

void ParsePe32(Image& image) {
  const std::span<const uint8_t> bytes(image.bytes);
  const uint32_t pe = Field32(bytes, 0x3C, "PE header offset");
  if (Field32(bytes, pe, "PE signature") != kPeSignature)
    throw FormatError(fmt::format("no PE signature at {:#x}", pe));
  // Widened before adding, since pe comes from the file and may be close to the top of 32 bits.
  const size_t fileHeader = size_t{pe} + 4;
  const size_t optional = fileHeader + 20;
  image.machine = Field16(bytes, fileHeader, "machine");
  const uint32_t sectionCount = Field16(bytes, fileHeader + 2, "section count");
  const uint16_t optionalSize = Field16(bytes, fileHeader + 16, "optional header size");
  const uint16_t magic = Field16(bytes, optional, "optional header");
  if (magic != kPe32Magic)
    throw FormatError(fmt::format("the optional header is {:#x}, not PE32 (0x10b)", magic));
  // The table's place follows from the size the file header declares, not from the fields read
  // below, so an optional header of another length still leads to the right table.
  image.sectionTableOffset = optional + optionalSize;
  image.strippedSize = static_cast<uint32_t>(std::min<size_t>(image.sectionTableOffset, UINT32_MAX));
  image.entryPoint = Field32(bytes, optional + kOptionalEntryPoint, "entry point");
  image.baseOfCode = Field32(bytes, optional + kOptionalBaseOfCode, "base of code");
  image.imageBase = Field32(bytes, optional + kOptionalImageBase, "image base");
  image.sectionAlignment = Field32(bytes, optional + kOptionalSectionAlignment, "section alignment");
  // A power of two shares no bit with the number below it: 0x1000 & 0xFFF is 0, while 0x1800 &
  // 0x17FF is 0x1000. Zero would pass that test, hence its own check.
  if (image.sectionAlignment == 0 || (image.sectionAlignment & (image.sectionAlignment - 1)) != 0)
    throw FormatError(
        fmt::format("the section alignment {:#x} is not a power of two", image.sectionAlignment));
  image.sizeOfImage = Field32(bytes, optional + kOptionalSizeOfImage, "image size");
  image.headerBytes = Field32(bytes, optional + kOptionalSizeOfHeaders, "header size");
  image.subsystem = Field16(bytes, optional + kOptionalSubsystem, "subsystem");
  // The directories the optional header holds: as many as it counts, within its own size.
  const uint32_t room = optionalSize > kOptionalDirectories ? (optionalSize - kOptionalDirectories) / 8 : 0;
  // An optional header of 224 bytes has room for (224 - 96) / 8 = 16 entries, one of 112 for 2,
  // whatever count the file claims. Without the room limit, section headers could be read as
  // directories.
  const uint32_t directoryCount = std::min(
      {Field32(bytes, optional + kOptionalDirectoryCount, "directory count"), kMostDirectories, room});
  for (uint32_t i = 0; i < directoryCount; ++i) {
    const size_t entry = optional + kOptionalDirectories + size_t{8} * i;
    image.directories.push_back(
        {Field32(bytes, entry, "data directory"), Field32(bytes, entry + 4, "data directory")});
  }
  ReadSections(image, sectionCount);
}

// Parse has already checked that the TE header's bytes are there, which the copy below relies on.
void ParseTerse(Image& image) {
  image.terse = true;
  TeHeader header;
  std::memcpy(&header, image.bytes.data(), sizeof header);
  image.machine = header.Machine;
  const uint32_t sectionCount = header.NumberOfSections;
  image.subsystem = header.Subsystem;
  image.strippedSize = header.StrippedSize;
  // Later code subtracts the header size from the stripped size in unsigned arithmetic; a smaller
  // value would wrap there.
  if (image.strippedSize < kTeHeaderSize)
    throw FormatError("the TE stripped size is below the TE header's own");
  image.entryPoint = header.AddressOfEntryPoint;
  image.baseOfCode = header.BaseOfCode;
  image.imageBase = static_cast<uint32_t>(header.ImageBase);  // a PE32 image's base is 32 bits
  image.imageBaseHigh = static_cast<uint32_t>(header.ImageBase >> 32);
  // A TE header carries just two directories. They go to their PE32 indexes so that lookups work
  // alike for both formats; the other entries stay empty.
  image.directories.resize(kDebugDirectory + 1);
  image.directories[kBaseRelocationDirectory] = {header.BaseRelocations.VirtualAddress,
                                                 header.BaseRelocations.Size};
  image.directories[kDebugDirectory] = {header.Debug.VirtualAddress, header.Debug.Size};
  image.sectionTableOffset = kTeHeaderSize;
  image.headerBytes = static_cast<uint32_t>(kTeHeaderSize + kSectionHeaderSize * sectionCount);
  ReadSections(image, sectionCount);
  // The TE header has no alignment field, so it is derived: start at 4096 and halve, down to 4 at
  // the least, until it divides every section's address. Sections at 0x1000 and 0x2E0 give 0x20.
  image.sectionAlignment = 4096;
  // The highest section end becomes the image size below. An end of 0x2F10 with alignment 0x20 and
  // stripped size 0x1B8 gives 0x2F20 - 0x190 = 0x2D90.
  uint32_t end = 0;
  for (const Section& section : image.sections) {
    while (image.sectionAlignment > 4 && section.virtualAddress % image.sectionAlignment != 0)
      image.sectionAlignment /= 2;
    end = std::max(end, section.virtualAddress + section.virtualSize);
  }
  // Counted from the TE image's first byte, which stands StrippedSize - 40 bytes above relative address 0.
  image.sizeOfImage =
      RoundUp(end, image.sectionAlignment) - (image.strippedSize - static_cast<uint32_t>(kTeHeaderSize));
}

}  // namespace

Image Image::Parse(std::vector<uint8_t> bytes) {
  Image image;
  image.bytes = std::move(bytes);
  const uint16_t signature = Field16(image.bytes, 0, "signature");
  if (signature == kDosSignature) {
    ParsePe32(image);
  } else if (signature == kTeSignature) {
    if (image.bytes.size() < kTeHeaderSize)
      throw FormatError(fmt::format("the file ends at {:#x}, inside its TE header", image.bytes.size()));
    ParseTerse(image);
  } else {
    throw FormatError(
        fmt::format("the file starts with {:#06x}, neither a PE32 (MZ) nor a TE (VZ) image", signature));
  }
  return image;
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path, size_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FormatError(fmt::format("{}: cannot read: {}", path.string(), std::strerror(errno)));
  // One byte past the limit tells a file that is too large without reading a device that never ends.
  std::vector<uint8_t> bytes(maxBytes + 1);
  // A file shorter than the buffer sets the stream's fail bit, which is expected here. Only bad()
  // means a read error, and gcount() gives the true length.
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) throw FormatError(fmt::format("{}: cannot read: {}", path.string(), std::strerror(errno)));
  if (static_cast<size_t>(in.gcount()) > maxBytes)
    throw FormatError(fmt::format("{}: cannot read: larger than {} bytes", path.string(), maxBytes));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

Image Image::Read(const std::filesystem::path& path) {
  // Read outside the try block, because these errors already name the path.
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  try {
    return Parse(std::move(bytes));
  } catch (const FormatError& error) {
    throw FormatError(fmt::format("{}: not a PE32 or TE image ({})", path.string(), error.what()));
  }
}

// Subtracting the start avoids an end address that could wrap. A section at 0x1000 of virtual size
// 0x200 holds 0x11FF but not 0x1200. When sections overlap, the first in the table wins. The
// pointer is into the sections vector and is null when no section matches, as for an address in
// the headers alone.
const Section* Image::SectionAt(uint32_t address) const {
  for (const Section& section : sections) {
    if (address >= section.virtualAddress && address - section.virtualAddress < section.virtualSize)
      return &section;
  }
  return nullptr;
}

std::vector<Relocation> Image::Relocations() const {
  std::vector<Relocation> relocations;
  const DataDirectory directory = Directory(kBaseRelocationDirectory);
  // The size is tested before 8 is taken from it, so an empty directory yields an empty list
  // instead of wrapping.
  for (uint32_t block = 0; directory.size >= 8 && block <= directory.size - 8;) {
    const uint32_t at = directory.address + block;
    const auto header = At(at, 8);
    const uint32_t page = Read32(header, 0), size = Read32(header, 4);
    // A size below 8 would wrap in the subtraction that follows, and a size of zero would keep the
    // loop on the same block for ever.
    if (size < 8 || size > directory.size - block)
      throw FormatError(fmt::format("the base relocation block at {:#x} has the size {:#x}", at, size));
    const auto entries = At(at + 8, size - 8);
    for (uint32_t i = 0; i + 1 < entries.size(); i += 2) {
      const uint16_t entry = Read16(entries, i);
      // The top four bits are the type, the low twelve the offset in the page: 0x3123 in page
      // 0x2000 is type 3 at 0x2123. Entries of every type are kept, padding of type 0 included, so
      // callers must tell them apart.
      relocations.push_back({at + 8 + i, page + (entry & 0xFFFu), static_cast<uint16_t>(entry >> 12)});
    }
    block += size;
  }
  return relocations;
}

// A TE file keeps the raw pointers of the PE file it was made from, whose first strippedSize bytes
// gave way to the TE header. With stripped size 0x1B8, a raw pointer of 0x260 lies at 0x260 -
// 0x190 = 0xD0. The result is signed because a pointer below the cut gives a negative offset.
int64_t Image::FileOffset(const Section& section) const {
  const int64_t cut = terse ? int64_t{strippedSize} - int64_t{kTeHeaderSize} : 0;
  return int64_t{section.rawPointer} - cut;
}

std::span<const uint8_t> Image::At(uint32_t address, uint32_t size) const {
  const Section* section = SectionAt(address);
  const uint32_t offsetInSection = section != nullptr ? address - section->virtualAddress : 0;
  // The range must lie within the section's raw data: addresses past it but inside the virtual
  // size exist only in memory. Testing size first keeps rawSize - size from wrapping.
  if (section == nullptr || size > section->rawSize || offsetInSection > section->rawSize - size)
    throw FormatError(fmt::format("relative address {:#x} (+{}) is not in the file", address, size));
  const uint32_t cut = terse ? strippedSize - static_cast<uint32_t>(kTeHeaderSize) : 0;
  const size_t offset = size_t{section->rawPointer} + offsetInSection - cut;
  // A raw pointer below the cut can make the subtraction above wrap, so that case is rejected
  // before the offset is used.
  if (section->rawPointer < cut || offset > bytes.size() || bytes.size() - offset < size)
    throw FormatError(fmt::format("relative address {:#x} (+{}) is not in the file", address, size));
  // A view into this image's bytes, valid only while the image lives and its bytes are unchanged.
  return std::span<const uint8_t>(bytes).subspan(offset, size);
}

}  // namespace pe_image
