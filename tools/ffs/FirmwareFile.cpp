#include "FirmwareFile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "machine/GuidText.h"

namespace fwfile {

namespace {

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
  if (!bytes)
    throw FormatError(fmt::format("'{}' is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)", text));
  Guid guid{};
  std::memcpy(guid.bytes, bytes->data(), sizeof guid.bytes);
  return guid;
}

std::string Guid::ToString() const {
  return sim::GuidText::Format(bytes);
}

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

namespace {

// The image in either form; what the reader refuses is bad input, said as such.
pe_image::Image ParseImage(const Bytes& bytes) {
  try {
    return pe_image::Image::Parse(bytes);
  } catch (const FormatError& error) {
    throw FormatError(fmt::format("the image is not a PE32 or TE image ({})", error.what()));
  }
}

}  // namespace

std::pair<uint8_t, uint32_t> FileDataAlignment(uint32_t alignment) {
  static constexpr uint32_t kAlignments[] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  for (uint8_t code = 0; code < 8; ++code) {
    if (kAlignments[code] >= alignment) return {code, kAlignments[code]};
  }
  throw FormatError(fmt::format("an alignment of {:#x} is more than a file can ask for", alignment));
}

bool IsTerseImage(const Bytes& image) {
  return image.size() >= sizeof(TeHeader) && (image[0] | image[1] << 8) == kTeSignature;
}

Bytes TerseImage(const Bytes& pe32) {
  const pe_image::Image parsed = ParseImage(pe32);
  if (parsed.terse) throw FormatError("the image is a TE image already: pass the PE32 image");
  const size_t sectionTable = parsed.sectionTableOffset;
  const size_t sectionCount = parsed.sections.size();
  if (sectionCount > 0xFF) throw FormatError("a TE image holds at most 255 sections");
  if (sectionTable > 0xFFFF) throw FormatError("the PE32 headers are too long for a TE image");
  for (const pe_image::Section& section : parsed.sections) {
    if (section.rawSize != 0 && section.rawPointer != section.virtualAddress)
      throw FormatError("a section's file offset differs from its address: the image cannot run in place");
    if (section.rawSize != 0 &&
        section.rawPointer < sectionTable + pe_image::kSectionHeaderSize * sectionCount)
      throw FormatError("a section overlaps the headers");
  }
  const auto directory = [&](uint32_t index) {
    const pe_image::DataDirectory entry = parsed.Directory(index);
    return TeDataDirectory{entry.address, entry.size};
  };
  TeHeader header{};
  header.Signature = kTeSignature;
  header.Machine = parsed.machine;
  header.NumberOfSections = static_cast<uint8_t>(sectionCount);
  header.Subsystem = static_cast<uint8_t>(parsed.subsystem);
  header.StrippedSize = static_cast<uint16_t>(sectionTable);
  header.AddressOfEntryPoint = parsed.entryPoint;
  header.BaseOfCode = parsed.baseOfCode;
  header.ImageBase = parsed.imageBase;
  header.BaseRelocations = directory(pe_image::kBaseRelocationDirectory);
  header.Debug = directory(pe_image::kDebugDirectory);
  if (header.Debug.Size != 0)
    throw FormatError("the image has a debug directory, which a TE image would cut");
  Bytes image(reinterpret_cast<const uint8_t*>(&header),
              reinterpret_cast<const uint8_t*>(&header) + sizeof header);
  image.insert(image.end(), pe32.begin() + static_cast<std::ptrdiff_t>(sectionTable), pe32.end());
  return image;
}

Bytes BuildPeimFile(const PeimFileContents& contents) {
  const pe_image::Image image = ParseImage(contents.image);
  const bool terse = image.terse;
  const uint32_t imageAlignment = image.sectionAlignment;
  // Where the image's relative address 0 lies, counted from its first byte: the TE header stands in for
  // StrippedSize bytes of headers, less its own 40.
  const uint32_t addressZeroBefore = terse ? image.strippedSize - static_cast<uint32_t>(sizeof(TeHeader)) : 0;
  const auto [alignmentCode, dataAlignment] = FileDataAlignment(imageAlignment);
  if (contents.dependency.empty() || contents.dependency.back() != kDependencyEnd)
    throw FormatError("a dependency expression must end with END");
  Bytes data;
  // The dispatcher evaluates it before the entry point: the module is called only once the PPIs it
  // names are installed (or at once when the file is in the a-priori list).
  AppendSection(data, kSectionPeiDependency, contents.dependency);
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
  // A volume is at least one block, held whole in memory: a block larger than any flash part is refused.
  if (blockSize == 0 || blockSize % 8 != 0 || blockSize > kMaxBlockSize)
    throw FormatError(
        fmt::format("the block size must be a nonzero multiple of 8 up to {:#x}", kMaxBlockSize));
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
  // Free space after the last file starts on the next 8-byte boundary. A parser reads a file header wherever
  // free space begins, so the space left must be none or room for a whole header: a few erased bytes too
  // short for one read as a file of invalid size. Such a volume gets one block more.
  PadTo(volume, 8, kErased);
  size_t blocks = std::max<size_t>(1, (volume.size() + blockSize - 1) / blockSize);
  if (const size_t free = blocks * blockSize - volume.size(); free != 0 && free < sizeof(FileHeader))
    ++blocks;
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
