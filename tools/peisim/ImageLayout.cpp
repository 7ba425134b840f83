#include "ImageLayout.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace peisim {

namespace {

constexpr uint32_t kSectionContainsCode = 0x00000020;
constexpr uint32_t kSectionWritable = 0x80000000;
constexpr uint32_t kBaseRelocationDirectory = 5;
constexpr uint32_t kTeSignature = 0x5A56;  // "VZ"
constexpr size_t kTeHeaderSize = 40;

class Reader {
 public:
  Reader(std::vector<uint8_t> bytes, std::string path) : bytes_(std::move(bytes)), path_(std::move(path)) {}
  uint32_t U16(size_t offset) const { return Byte(offset) | Byte(offset + 1) << 8; }
  uint32_t U32(size_t offset) const { return U16(offset) | U16(offset + 2) << 16; }
  std::string Name(size_t offset) const {
    std::string name;
    for (size_t i = 0; i < 8 && Byte(offset + i) != 0; ++i) name += static_cast<char>(Byte(offset + i));
    return name;
  }
  size_t size() const { return bytes_.size(); }
  std::runtime_error Error(const std::string& what) const {
    return std::runtime_error(fmt::format("{}: not a PE32 or TE image ({})", path_, what));
  }

 private:
  uint32_t Byte(size_t offset) const {
    if (offset >= bytes_.size()) throw Error("truncated");
    return bytes_[offset];
  }
  std::vector<uint8_t> bytes_;
  std::string path_;
};

}  // namespace

const char* SectionKindName(SectionKind kind) {
  switch (kind) {
    case SectionKind::Code:
      return "code";
    case SectionKind::ReadOnlyData:
      return "read-only data";
    case SectionKind::WritableData:
      return "writable data";
    case SectionKind::Relocations:
      return "relocations";
  }
  return "?";
}

ImageLayout ImageLayout::Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot read the image {}", path.string()));
  const Reader image(
      std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
      path.string());
  ImageLayout layout;
  layout.fileBytes = static_cast<uint32_t>(image.size());
  uint32_t sectionCount = 0;
  size_t sectionTable = 0;
  uint32_t relocationRva = 0;
  uint32_t strippedBelowTe = 0;  // a TE image's relative address A lies at file offset A - strippedBelowTe
  if (image.size() >= kTeHeaderSize && image.U16(0) == kTeSignature) {
    layout.terse = true;
    sectionCount = image.U16(4) & 0xFF;
    const uint32_t strippedSize = image.U16(6);
    if (strippedSize < kTeHeaderSize) throw image.Error("TE stripped size below the TE header's own");
    strippedBelowTe = strippedSize - kTeHeaderSize;
    layout.entryPoint = image.U32(8);
    relocationRva = image.U32(24);
    sectionTable = kTeHeaderSize;
    layout.headerBytes = static_cast<uint32_t>(kTeHeaderSize + 40 * sectionCount);
  } else {
    if (image.size() < 0x40 || image.U16(0) != 0x5A4D) throw image.Error("no DOS header");
    const uint32_t pe = image.U32(0x3C);
    if (image.U32(pe) != 0x00004550) throw image.Error("no PE signature");
    sectionCount = image.U16(pe + 6);
    const uint32_t optionalSize = image.U16(pe + 20);
    const size_t optional = size_t{pe} + 24;
    if (image.U16(optional) != 0x10B) throw image.Error("optional header is not PE32");
    layout.entryPoint = image.U32(optional + 16);
    layout.imageBytes = image.U32(optional + 56);
    layout.headerBytes = image.U32(optional + 60);
    const uint32_t directoryCount = image.U32(optional + 92);
    relocationRva = directoryCount > kBaseRelocationDirectory
                        ? image.U32(optional + 96 + 8 * kBaseRelocationDirectory)
                        : 0;
    sectionTable = optional + optionalSize;
  }
  for (uint32_t i = 0; i < sectionCount; ++i) {
    const size_t header = sectionTable + 40 * size_t{i};
    ImageSection section;
    section.name = image.Name(header);
    section.contentBytes = image.U32(header + 8);
    const uint32_t address = image.U32(header + 12);
    section.fileBytes = image.U32(header + 16);
    const uint32_t characteristics = image.U32(header + 36);
    if (relocationRva != 0 && relocationRva >= address && relocationRva < address + section.contentBytes) {
      section.kind = SectionKind::Relocations;
    } else if (characteristics & kSectionContainsCode) {
      section.kind = SectionKind::Code;
    } else if (characteristics & kSectionWritable) {
      section.kind = SectionKind::WritableData;
    } else {
      section.kind = SectionKind::ReadOnlyData;
    }
    layout.sections.push_back(section);
    if (layout.terse)
      layout.imageBytes = std::max(layout.imageBytes, address + section.contentBytes - strippedBelowTe);
  }
  return layout;
}

uint32_t ImageLayout::ContentBytes(SectionKind kind) const {
  uint32_t bytes = 0;
  for (const auto& section : sections) bytes += section.kind == kind ? section.contentBytes : 0;
  return bytes;
}

}  // namespace peisim
