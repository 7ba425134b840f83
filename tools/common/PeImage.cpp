/*
 * Parses PE32 and TE images into one Image form, so that a caller can fetch bytes by relative
 * address without caring which format the file had. Image::Read loads the file and passes the
 * bytes to Image::Parse, which picks a parser by the leading signature; both parsers fill the
 * section list through ReadSections. SectionAt and At work from that list, so they need a finished
 * parse. Input that fails a check throws FormatError, and no half-filled Image is returned.
 */
#include "PeImage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace pe_image {

uint16_t Read16(std::span<const uint8_t> bytes, size_t offset) {
  // The offset is compared first, since the subtraction would wrap for an offset beyond the end.
  if (offset > bytes.size() || bytes.size() - offset < 2) throw FormatError("truncated");
  return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

uint32_t Read32(std::span<const uint8_t> bytes, size_t offset) {
  // Low half first: the bytes 50 45 00 00 give 0x00004550. The high half is widened to unsigned
  // before the shift, which could otherwise overflow a signed int.
  return Read16(bytes, offset) | uint32_t{Read16(bytes, offset + 2)} << 16;
}

namespace {

// The optional header's fields, by offset from its start.
constexpr size_t kOptionalEntryPoint = 16;
constexpr size_t kOptionalBaseOfCode = 20;
// These offsets hold for PE32; the 64-bit optional header places the image base and the
// directories elsewhere, so ParsePe32 checks the magic before using them.
constexpr size_t kOptionalImageBase = 28;
constexpr size_t kOptionalSectionAlignment = 32;
constexpr size_t kOptionalSizeOfImage = 56;
constexpr size_t kOptionalSizeOfHeaders = 60;
constexpr size_t kOptionalSubsystem = 68;
constexpr size_t kOptionalDirectoryCount = 92;
constexpr size_t kOptionalDirectories = 96;
// Caps the count the file claims, so a huge number cannot drive the directory loop.
constexpr uint32_t kMostDirectories = 16;

uint32_t RoundUp(uint32_t value, uint32_t alignment) {
  // Worked in 64 bits so that the addition cannot wrap; 0x1234 with alignment 0x1000 gives 0x2000.
  // The alignment must not be zero.
  return static_cast<uint32_t>((uint64_t{value} + alignment - 1) / alignment * alignment);
}

void ReadSections(Image& image, uint32_t count) {
  const std::span<const uint8_t> bytes(image.bytes);
  // Checked once for the whole table, which keeps the unchecked indexing of the name bytes below
  // inside the file.
  if (image.sectionTableOffset + kSectionHeaderSize * count > bytes.size())
    throw FormatError("the section table is cut off");
  for (uint32_t i = 0; i < count; ++i) {
    const size_t header = image.sectionTableOffset + kSectionHeaderSize * i;
    Section section;
    // A name of exactly 8 characters has no terminating zero, so the loop stops at whichever comes
    // first.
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
  if (bytes.size() < 0x40 || Read16(bytes, 0) != kDosSignature) throw FormatError("no DOS header");
  const uint32_t pe = Read32(bytes, 0x3C);
  // The offset comes from the file and may point anywhere; Read32 rejects one that leads outside
  // it.
  if (Read32(bytes, pe) != kPeSignature) throw FormatError("no PE signature");
  const size_t fileHeader = size_t{pe} + 4;
  const size_t optional = fileHeader + 20;
  const uint16_t magic = Read16(bytes, optional);
  if (magic != kPe32Magic)
    throw FormatError(fmt::format("the optional header is not PE32 (magic {:#x})", magic));
  image.machine = Read16(bytes, fileHeader);
  const uint32_t sectionCount = Read16(bytes, fileHeader + 2);
  // The table follows the optional header, whose length is taken from the file header, not
  // assumed.
  image.sectionTableOffset = optional + Read16(bytes, fileHeader + 16);
  // At uses this value for TE images alone; here it records how many bytes stand before the
  // section table.
  image.strippedSize = static_cast<uint32_t>(std::min<size_t>(image.sectionTableOffset, UINT32_MAX));
  image.entryPoint = Read32(bytes, optional + kOptionalEntryPoint);
  image.baseOfCode = Read32(bytes, optional + kOptionalBaseOfCode);
  image.imageBase = Read32(bytes, optional + kOptionalImageBase);
  image.sectionAlignment = Read32(bytes, optional + kOptionalSectionAlignment);
  // A power of two has a single bit set, so masking with the value less one gives zero: 0x1000 &
  // 0xFFF is 0, but 0x1800 & 0x17FF is 0x1000.
  if (image.sectionAlignment == 0 || (image.sectionAlignment & (image.sectionAlignment - 1)) != 0)
    throw FormatError(
        fmt::format("the section alignment {:#x} is not a power of two", image.sectionAlignment));
  image.sizeOfImage = Read32(bytes, optional + kOptionalSizeOfImage);
  image.headerBytes = Read32(bytes, optional + kOptionalSizeOfHeaders);
  image.subsystem = Read16(bytes, optional + kOptionalSubsystem);
  const uint32_t directoryCount =
      std::min(Read32(bytes, optional + kOptionalDirectoryCount), kMostDirectories);
  for (uint32_t i = 0; i < directoryCount; ++i) {
    const size_t entry = optional + kOptionalDirectories + 8 * i;
    image.directories.push_back({Read32(bytes, entry), Read32(bytes, entry + 4)});
  }
  ReadSections(image, sectionCount);
}

// Parse has already made sure that the bytes of the TE header are present, so the copy below has
// no check of its own.
void ParseTerse(Image& image) {
  image.terse = true;
  TeHeader header;
  std::memcpy(&header, image.bytes.data(), sizeof header);
  image.machine = header.Machine;
  const uint32_t sectionCount = header.NumberOfSections;
  image.subsystem = header.Subsystem;
  image.strippedSize = header.StrippedSize;
  if (image.strippedSize < kTeHeaderSize)
    throw FormatError("the TE stripped size is below the TE header's own");
  image.entryPoint = header.AddressOfEntryPoint;
  image.baseOfCode = header.BaseOfCode;
  image.imageBase = static_cast<uint32_t>(header.ImageBase);  // a PE32 image's base is 32 bits
  // A TE header carries just these two directories; they go to the indexes they have in a PE
  // image, so that lookups by index work for both formats.
  image.directories.resize(kDebugDirectory + 1);
  image.directories[kBaseRelocationDirectory] = {header.BaseRelocations.VirtualAddress,
                                                 header.BaseRelocations.Size};
  image.directories[kDebugDirectory] = {header.Debug.VirtualAddress, header.Debug.Size};
  image.sectionTableOffset = kTeHeaderSize;
  image.headerBytes = static_cast<uint32_t>(kTeHeaderSize + kSectionHeaderSize * sectionCount);
  ReadSections(image, sectionCount);
  // The TE header has no alignment field, so one is inferred: start at 4096 and halve until it
  // divides each section address, with 4 as the floor. Sections at 0x1000 and 0x2A0 bring it down
  // to 32.
  image.sectionAlignment = 4096;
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
  // The length test comes first, so a file too short for a TE header goes to ParsePe32, which
  // rejects it as having no DOS header.
  if (image.bytes.size() >= kTeHeaderSize && Read16(image.bytes, 0) == kTeSignature) {
    ParseTerse(image);
  } else {
    ParsePe32(image);
  }
  return image;
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path, size_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FormatError(fmt::format("cannot read {}", path.string()));
  // One byte past the limit tells a file that is too large without reading a device that never ends.
  std::vector<uint8_t> bytes(maxBytes + 1);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Reaching the end early sets the fail bit on an ordinary short file, so just the bad bit counts
  // as an error and gcount gives the real length.
  if (in.bad()) throw FormatError(fmt::format("cannot read {}", path.string()));
  if (static_cast<size_t>(in.gcount()) > maxBytes)
    throw FormatError(fmt::format("cannot read {}: larger than {} bytes", path.string(), maxBytes));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

Image Image::Read(const std::filesystem::path& path) {
  // Stays outside the try block because its errors already name the path.
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  try {
    return Parse(std::move(bytes));
  } catch (const FormatError& error) {
    throw FormatError(fmt::format("{}: not a PE32 or TE image ({})", path.string(), error.what()));
  }
}

const Section* Image::SectionAt(uint32_t address) const {
  for (const Section& section : sections) {
    // Comparing the distance from the start avoids adding address and size, which could wrap. A
    // section of virtual size 0 matches nothing, and the first match wins.
    if (address >= section.virtualAddress && address - section.virtualAddress < section.virtualSize)
      return &section;
  }
  return nullptr;
}

// The range must lie in the part of the section stored in the file, not merely in its virtual
// size. With a raw size of 0x200, 0x10 bytes at offset 0x1F0 pass and 0x11 throw. The returned
// span points into this Image's bytes and must not outlive them.
std::span<const uint8_t> Image::At(uint32_t address, uint32_t size) const {
  const Section* section = SectionAt(address);
  const uint32_t offsetInSection = section != nullptr ? address - section->virtualAddress : 0;
  if (section == nullptr || size > section->rawSize || offsetInSection > section->rawSize - size)
    throw FormatError(fmt::format("relative address {:#x} (+{}) is not in the file", address, size));
  // Raw pointers in a TE image still count from the start of the unstripped file. With a stripped
  // size of 0x200 the cut is 0x1D8, so a raw pointer of 0x200 lands at 0x28, right after the TE
  // header.
  const uint32_t cut = terse ? strippedSize - static_cast<uint32_t>(kTeHeaderSize) : 0;
  const size_t offset = size_t{section->rawPointer} + offsetInSection - cut;
  if (section->rawPointer < cut || offset > bytes.size() || bytes.size() - offset < size)
    throw FormatError(fmt::format("relative address {:#x} (+{}) is not in the file", address, size));
  return std::span<const uint8_t>(bytes).subspan(offset, size);
}

}  // namespace pe_image
