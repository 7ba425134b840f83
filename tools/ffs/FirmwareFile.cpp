#include "FirmwareFile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "machine/GuidText.h"

namespace fwfile {

namespace {

uint32_t Read32(const Bytes& bytes, size_t offset) {
  if (offset + 4 > bytes.size()) throw FormatError("the image is too short to be a PE32 image");
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 | uint32_t{bytes[offset + 3]} << 24;
}

uint32_t Read16(const Bytes& bytes, size_t offset) {
  if (offset + 2 > bytes.size()) throw FormatError("the image is too short to be a PE32 image");
  return bytes[offset] | bytes[offset + 1] << 8;
}

void PutSize24(uint8_t* field, uint32_t size) {
  field[0] = static_cast<uint8_t>(size);
  field[1] = static_cast<uint8_t>(size >> 8);
  field[2] = static_cast<uint8_t>(size >> 16);
}

void PadTo(Bytes& bytes, size_t alignment, uint8_t fill) {
  while (bytes.size() % alignment != 0) bytes.push_back(fill);
}

// Appends one section; sections start on 4-byte boundaries of the file data, padded with zeros.
void AppendSection(Bytes& data, uint8_t type, const Bytes& body) {
  const size_t size = sizeof(SectionHeader) + body.size();
  if (size > kMaxSize24)
    throw FormatError(fmt::format("a section of {} bytes does not fit a 24-bit size", size));
  PadTo(data, 4, 0);
  SectionHeader header{};
  PutSize24(header.Size, static_cast<uint32_t>(size));
  header.Type = type;
  const auto* raw = reinterpret_cast<const uint8_t*>(&header);
  data.insert(data.end(), raw, raw + sizeof header);
  data.insert(data.end(), body.begin(), body.end());
}

Bytes FileWith(const Guid& name, uint8_t type, uint8_t attributes, const Bytes& data) {
  const size_t size = sizeof(FileHeader) + data.size();
  if (size > kMaxSize24)
    throw FormatError(fmt::format("a file of {} bytes does not fit a 24-bit size", size));
  FileHeader header{};
  std::memcpy(header.Name, name.bytes, sizeof header.Name);
  header.Type = type;
  header.Attributes = attributes;
  PutSize24(header.Size, static_cast<uint32_t>(size));
  // State and the data checksum are outside the header checksum: both change after the header is written.
  header.HeaderChecksum =
      static_cast<uint8_t>(-Sum8(reinterpret_cast<const uint8_t*>(&header), sizeof header));
  header.DataChecksum = (attributes & kFileAttributeChecksum) != 0
                            ? static_cast<uint8_t>(-Sum8(data.data(), data.size()))
                            : kFixedChecksum;
  header.State = kStateComplete;
  Bytes file(reinterpret_cast<const uint8_t*>(&header),
             reinterpret_cast<const uint8_t*>(&header) + sizeof header);
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

uint32_t FileSize(const Bytes& file) {
  if (file.size() < sizeof(FileHeader)) throw FormatError("a file shorter than its header");
  const auto& header = *reinterpret_cast<const FileHeader*>(file.data());
  return header.Size[0] | header.Size[1] << 8 | header.Size[2] << 16;
}

uint32_t DataAlignmentOf(const Bytes& file) {
  const auto& header = *reinterpret_cast<const FileHeader*>(file.data());
  static constexpr uint32_t kAlignments[] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  return kAlignments[(header.Attributes >> kFileAlignmentShift) & 7];
}

}  // namespace

Guid Guid::Parse(std::string_view text) {
  const auto bytes = sim::GuidText::TryParse(text);
  if (!bytes) throw FormatError(fmt::format("'{}' is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)", text));
  Guid guid{};
  std::memcpy(guid.bytes, bytes->data(), sizeof guid.bytes);
  return guid;
}

std::string Guid::ToString() const { return sim::GuidText::Format(bytes); }

uint8_t Sum8(const uint8_t* data, size_t size) {
  uint8_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum;
}

uint16_t Sum16(const uint8_t* data, size_t size) {
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum = static_cast<uint16_t>(sum + (data[i] | data[i + 1] << 8));
  return sum;
}

uint32_t ImageSectionAlignment(const Bytes& image) {
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z')
    throw FormatError("the image has no DOS header");
  const uint32_t peHeader = Read32(image, 0x3C);
  if (Read32(image, peHeader) != 0x00004550) throw FormatError("the image has no PE signature");
  const size_t optionalHeader = size_t{peHeader} + 4 + 20;
  const uint32_t magic = Read32(image, optionalHeader) & 0xFFFF;
  if (magic != 0x10B)
    throw FormatError(fmt::format("the image is not PE32 (optional header magic {:#x})", magic));
  const uint32_t alignment = Read32(image, optionalHeader + 32);
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    throw FormatError(fmt::format("the image's section alignment {:#x} is not a power of two", alignment));
  }
  return alignment;
}

std::pair<uint8_t, uint32_t> FileDataAlignment(uint32_t alignment) {
  static constexpr uint32_t kAlignments[] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  for (uint8_t code = 0; code < 8; ++code) {
    if (kAlignments[code] >= alignment) return {code, kAlignments[code]};
  }
  throw FormatError(fmt::format("an alignment of {:#x} is more than a file can ask for", alignment));
}

namespace {

// The alignment every section of a TE image keeps: the largest power of two, up to a page, that divides
// each section's relative address (the TE header does not carry the PE32 image's section alignment).
uint32_t TerseSectionAlignment(const Bytes& image, const TeHeader& header) {
  uint32_t alignment = 4096;
  for (uint32_t i = 0; i < header.NumberOfSections; ++i) {
    const uint32_t address = Read32(image, sizeof(TeHeader) + 40 * size_t{i} + 12);
    while (alignment > 4 && address % alignment != 0) alignment /= 2;
  }
  return alignment;
}

}  // namespace

bool IsTerseImage(const Bytes& image) {
  return image.size() >= sizeof(TeHeader) && (image[0] | image[1] << 8) == kTeSignature;
}

Bytes TerseImage(const Bytes& pe32) {
  ImageSectionAlignment(pe32);  // a PE32 image, or FormatError
  const uint32_t peHeader = Read32(pe32, 0x3C);
  const size_t fileHeader = size_t{peHeader} + 4;
  const size_t optionalHeader = fileHeader + 20;
  const uint32_t sectionCount = Read16(pe32, fileHeader + 2);
  const size_t sectionTable = optionalHeader + Read16(pe32, fileHeader + 16);
  const uint32_t directoryCount = Read32(pe32, optionalHeader + 92);
  auto directory = [&](uint32_t index) {
    return index < directoryCount ? TeDataDirectory{Read32(pe32, optionalHeader + 96 + 8 * index),
                                                    Read32(pe32, optionalHeader + 100 + 8 * index)}
                                  : TeDataDirectory{0, 0};
  };
  if (sectionCount > 0xFF) throw FormatError("a TE image holds at most 255 sections");
  if (sectionTable > 0xFFFF) throw FormatError("the PE32 headers are too long for a TE image");
  if (sectionTable + 40 * size_t{sectionCount} > pe32.size())
    throw FormatError("the section table is cut off");
  for (uint32_t i = 0; i < sectionCount; ++i) {
    const size_t entry = sectionTable + 40 * size_t{i};
    const uint32_t address = Read32(pe32, entry + 12);
    const uint32_t rawSize = Read32(pe32, entry + 16);
    const uint32_t rawPointer = Read32(pe32, entry + 20);
    if (rawSize != 0 && rawPointer != address)
      throw FormatError("a section's file offset differs from its address: the image cannot run in place");
    if (rawSize != 0 && rawPointer < sectionTable + 40 * size_t{sectionCount})
      throw FormatError("a section overlaps the headers");
  }
  TeHeader header{};
  header.Signature = kTeSignature;
  header.Machine = static_cast<uint16_t>(Read16(pe32, fileHeader));
  header.NumberOfSections = static_cast<uint8_t>(sectionCount);
  header.Subsystem = static_cast<uint8_t>(Read16(pe32, optionalHeader + 68));
  header.StrippedSize = static_cast<uint16_t>(sectionTable);
  header.AddressOfEntryPoint = Read32(pe32, optionalHeader + 16);
  header.BaseOfCode = Read32(pe32, optionalHeader + 20);
  header.ImageBase = Read32(pe32, optionalHeader + 28);  // PE32: a 32-bit base
  header.BaseRelocations = directory(5);
  header.Debug = directory(6);
  if (header.Debug.Size != 0)
    throw FormatError("the image has a debug directory, which a TE image would cut");
  Bytes image(reinterpret_cast<const uint8_t*>(&header),
              reinterpret_cast<const uint8_t*>(&header) + sizeof header);
  image.insert(image.end(), pe32.begin() + static_cast<std::ptrdiff_t>(sectionTable), pe32.end());
  return image;
}

Bytes BuildPeimFile(const PeimFileContents& contents) {
  const bool terse = IsTerseImage(contents.image);
  TeHeader te{};
  if (terse) std::memcpy(&te, contents.image.data(), sizeof te);
  const uint32_t imageAlignment =
      terse ? TerseSectionAlignment(contents.image, te) : ImageSectionAlignment(contents.image);
  // Where the image's relative address 0 lies, counted from its first byte: the TE header stands in for
  // StrippedSize bytes of headers, less its own 40.
  const uint32_t addressZeroBefore = terse ? te.StrippedSize - sizeof(TeHeader) : 0;
  if (terse && te.StrippedSize < sizeof(TeHeader))
    throw FormatError("the TE image's stripped size is too small");
  const auto [alignmentCode, dataAlignment] = FileDataAlignment(imageAlignment);
  Bytes data;
  // The module needs no PPI before its entry point runs.
  AppendSection(data, kSectionPeiDependency, {kDependencyTrue, kDependencyEnd});
  // The image runs in place: its first byte must sit at its own section alignment. A raw section fills the
  // gap, since sections follow each other without holes.
  PadTo(data, 4, 0);
  if (imageAlignment > 4) {
    size_t gap = (imageAlignment + addressZeroBefore % imageAlignment -
                  (data.size() + sizeof(SectionHeader)) % imageAlignment) %
                 imageAlignment;
    if (gap != 0 && gap < sizeof(SectionHeader)) gap += imageAlignment;
    if (gap != 0) AppendSection(data, kSectionRaw, Bytes(gap - sizeof(SectionHeader), 0));
  }
  AppendSection(data, terse ? kSectionTe : kSectionPe32, contents.image);
  Bytes name;
  for (char c : contents.uiName) {
    if (static_cast<unsigned char>(c) > 0x7E || c < 0x20)
      throw FormatError("the module name must be printable ASCII");
    name.push_back(static_cast<uint8_t>(c));
    name.push_back(0);
  }
  name.insert(name.end(), {0, 0});
  AppendSection(data, kSectionUserInterface, name);
  return FileWith(contents.name, kFileTypePeim,
                  kFileAttributeChecksum | static_cast<uint8_t>(alignmentCode << kFileAlignmentShift), data);
}

Bytes BuildVolume(const std::vector<Bytes>& files, uint32_t blockSize) {
  if (blockSize == 0 || blockSize % 8 != 0)
    throw FormatError("the block size must be a nonzero multiple of 8");
  constexpr uint8_t kErased = 0xFF;
  const uint32_t headerLength = sizeof(VolumeHeader) + 2 * sizeof(BlockMapEntry);
  Bytes volume(headerLength, 0);
  uint32_t volumeAlignment = 8;
  for (const Bytes& file : files) {
    const uint32_t size = FileSize(file);
    if (size != file.size()) throw FormatError("a file whose size field does not match its length");
    // The file data lands on its alignment, counted from the volume's start (the volume itself is placed at
    // its stated alignment). A pad file fills the gap.
    const uint32_t alignment = std::max<uint32_t>(8, DataAlignmentOf(file));
    volumeAlignment = std::max(volumeAlignment, alignment);
    PadTo(volume, 8, kErased);
    size_t gap = (alignment - (volume.size() + sizeof(FileHeader)) % alignment) % alignment;
    if (gap != 0 && gap < sizeof(FileHeader)) gap += alignment;
    if (gap != 0) {
      Guid padName;
      std::fill(std::begin(padName.bytes), std::end(padName.bytes), kErased);
      Bytes pad = FileWith(padName, kFileTypePad, 0, Bytes(gap - sizeof(FileHeader), kErased));
      pad[offsetof(FileHeader, State)] ^= 0xFF;
      volume.insert(volume.end(), pad.begin(), pad.end());
    }
    const size_t start = volume.size();
    volume.insert(volume.end(), file.begin(), file.end());
    volume[start + offsetof(FileHeader, State)] ^=
        0xFF;  // erased flash reads as ones: state bits are cleared
  }
  const size_t blocks = std::max<size_t>(1, (volume.size() + blockSize - 1) / blockSize);
  volume.resize(blocks * blockSize, kErased);

  VolumeHeader header{};
  std::memcpy(header.FileSystemGuid, kFileSystem2Guid.bytes, 16);
  header.Length = volume.size();
  header.Signature = kVolumeSignature;
  uint32_t alignmentLog2 = 0;
  while ((1u << alignmentLog2) < volumeAlignment) ++alignmentLog2;
  header.Attributes = kVolumeReadEnabledCap | kVolumeReadStatus | kVolumeMemoryMapped | kVolumeErasePolarity |
                      alignmentLog2 << kVolumeAlignmentShift;
  header.HeaderLength = headerLength;
  header.Revision = kVolumeRevision;
  const BlockMapEntry map[2] = {{static_cast<uint32_t>(blocks), blockSize}, {0, 0}};
  std::memcpy(volume.data(), &header, sizeof header);
  std::memcpy(volume.data() + sizeof header, map, sizeof map);
  const uint16_t checksum = static_cast<uint16_t>(-Sum16(volume.data(), headerLength));
  volume[offsetof(VolumeHeader, Checksum)] = static_cast<uint8_t>(checksum);
  volume[offsetof(VolumeHeader, Checksum) + 1] = static_cast<uint8_t>(checksum >> 8);
  return volume;
}

}  // namespace fwfile
