#include "engine/PeImage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr uint16_t kMachineIa32 = 0x14C;
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint32_t kSectionCode = 0x20;
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kLargestImage = 16u << 20;
constexpr uint32_t kTeHeaderSize = 40;
constexpr uint32_t kSectionHeaderSize = 40;

// Little-endian fields of a file, each read checked against its end.
class Bytes {
 public:
  explicit Bytes(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  uint32_t Read(uint64_t offset, unsigned width, const char* what) const {
    if (offset + width > bytes_.size())
      throw ImageError(
          fmt::format("the file ends at {:#x}, before its {} at {:#x}", bytes_.size(), what, offset));
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= uint32_t{bytes_[offset + i]} << (8 * i);
    return value;
  }
  uint16_t U16(uint64_t offset, const char* what) const {
    return static_cast<uint16_t>(Read(offset, 2, what));
  }
  uint32_t U32(uint64_t offset, const char* what) const { return Read(offset, 4, what); }
  size_t Size() const { return bytes_.size(); }

 private:
  const std::vector<uint8_t>& bytes_;
};

struct RawSection {
  ImageSection section;
  uint32_t fileOffset;
  uint32_t fileSize;
};

struct Layout {
  LoadedImage image;
  std::vector<RawSection> raw;
  uint32_t relocationOffset = 0;  // in the image
  uint32_t relocationSize = 0;
  uint32_t headerBytes = 0;  // PE headers copied to the base (none for TE)
};

void ReadSections(const Bytes& file, uint64_t table, unsigned count, int64_t fileShift, Layout& layout) {
  for (unsigned i = 0; i < count; ++i) {
    const uint64_t at = table + uint64_t{i} * kSectionHeaderSize;
    RawSection raw;
    char name[9] = {};
    for (unsigned c = 0; c < 8; ++c) name[c] = static_cast<char>(file.Read(at + c, 1, "section header"));
    raw.section.name = name;
    const uint32_t virtualSize = file.U32(at + 8, "section header");
    raw.section.offset = file.U32(at + 12, "section header");
    raw.fileSize = file.U32(at + 16, "section header");
    const int64_t fileOffset = int64_t{file.U32(at + 20, "section header")} + fileShift;
    const uint32_t characteristics = file.U32(at + 36, "section header");
    raw.section.size = std::max(virtualSize, raw.fileSize);
    raw.section.code = (characteristics & (kSectionCode | kSectionExecute)) != 0;
    if (raw.fileSize > 0 && (fileOffset < 0 || uint64_t(fileOffset) + raw.fileSize > file.Size()))
      throw ImageError(fmt::format("section {} lies outside the file ({:#x} bytes at {:#x})",
                                   raw.section.name, raw.fileSize, fileOffset));
    if (uint64_t{raw.section.offset} + raw.section.size > kLargestImage)
      throw ImageError(fmt::format("section {} ends beyond {} MiB", raw.section.name, kLargestImage >> 20));
    raw.fileOffset = static_cast<uint32_t>(std::max<int64_t>(fileOffset, 0));
    layout.raw.push_back(raw);
    layout.image.sections.push_back(raw.section);
    layout.image.imageSize = std::max(layout.image.imageSize, raw.section.offset + raw.section.size);
  }
}

Layout ReadPe(const Bytes& file) {
  Layout layout;
  const uint32_t pe = file.U32(0x3C, "PE header offset");
  if (file.U32(pe, "PE signature") != 0x00004550)
    throw ImageError(fmt::format("no PE signature at {:#x}", pe));
  const uint16_t machine = file.U16(pe + 4, "machine");
  if (machine != kMachineIa32)
    throw ImageError(fmt::format("the image is for machine {:#x}, not IA32 (0x14c)", machine));
  const unsigned sections = file.U16(pe + 6, "section count");
  const uint32_t optionalSize = file.U16(pe + 20, "optional header size");
  const uint64_t optional = pe + 24;
  const uint16_t magic = file.U16(optional, "optional header");
  if (magic != kPe32Magic)
    throw ImageError(fmt::format("the optional header is {:#x}, not PE32 (0x10b)", magic));
  layout.image.entryOffset = file.U32(optional + 16, "entry point");
  layout.image.linkedBase = file.U32(optional + 28, "image base");
  const uint32_t imageSize = file.U32(optional + 56, "image size");
  layout.headerBytes =
      std::min<uint32_t>(file.U32(optional + 60, "header size"), static_cast<uint32_t>(file.Size()));
  const uint32_t directories = file.U32(optional + 92, "directory count");
  auto directory = [&](unsigned index, uint32_t* offset, uint32_t* size) {
    *offset = *size = 0;
    if (index >= directories || 96 + 8 * (index + 1) > optionalSize) return;
    *offset = file.U32(optional + 96 + uint64_t{8} * index, "data directory");
    *size = file.U32(optional + 100 + uint64_t{8} * index, "data directory");
  };
  uint32_t importOffset = 0, importSize = 0;
  directory(1, &importOffset, &importSize);
  if (importSize != 0)
    throw ImageError(fmt::format("the image imports ({:#x} bytes of import directory at {:#x})", importSize,
                                 importOffset));
  directory(5, &layout.relocationOffset, &layout.relocationSize);
  ReadSections(file, optional + optionalSize, sections, 0, layout);
  if (imageSize > kLargestImage)
    throw ImageError(fmt::format("the image size {:#x} is beyond 16 MiB", imageSize));
  layout.image.imageSize = std::max({layout.image.imageSize, imageSize, layout.headerBytes});
  return layout;
}

Layout ReadTe(const Bytes& file) {
  Layout layout;
  layout.image.terse = true;
  const uint16_t machine = file.U16(2, "machine");
  if (machine != kMachineIa32)
    throw ImageError(fmt::format("the image is for machine {:#x}, not IA32 (0x14c)", machine));
  const unsigned sections = file.Read(4, 1, "section count");
  const uint32_t stripped = file.U16(6, "stripped size");
  layout.image.entryOffset = file.U32(8, "entry point");
  layout.image.linkedBase = file.U32(16, "image base");
  if (file.U32(20, "image base") != 0) throw ImageError("the image is linked above 4 GiB");
  layout.relocationOffset = file.U32(24, "relocation directory");
  layout.relocationSize = file.U32(28, "relocation directory");
  // The TE header stands where the stripped headers ended: file offsets move by the difference.
  ReadSections(file, kTeHeaderSize, sections, int64_t{kTeHeaderSize} - stripped, layout);
  return layout;
}

Layout Read(const std::vector<uint8_t>& bytes) {
  const Bytes file(bytes);
  const uint16_t signature = file.U16(0, "signature");
  Layout layout;
  if (signature == 0x5A4D) {
    layout = ReadPe(file);
  } else if (signature == 0x5A56) {
    layout = ReadTe(file);
  } else {
    throw ImageError(
        fmt::format("the file starts with {:#06x}, neither a PE32 (MZ) nor a TE (VZ) image", signature));
  }
  if (layout.image.sections.empty()) throw ImageError("the image has no sections");
  const bool entryInCode =
      std::any_of(layout.image.sections.begin(), layout.image.sections.end(),
                  [&](const auto& s) { return s.code && layout.image.entryOffset - s.offset < s.size; });
  if (!entryInCode)
    throw ImageError(fmt::format("the entry point {:#x} lies in no code section", layout.image.entryOffset));
  return layout;
}

// The relocation blocks as placed in memory; only 32-bit words that move whole (and padding) are expected.
std::vector<uint32_t> ReadRelocations(const std::vector<uint8_t>& memory, const Layout& layout) {
  std::vector<uint32_t> words;
  const uint64_t end = uint64_t{layout.relocationOffset} + layout.relocationSize;
  if (end > memory.size())
    throw ImageError(fmt::format("the relocations ({:#x} bytes at {:#x}) lie outside the image",
                                 layout.relocationSize, layout.relocationOffset));
  for (uint64_t block = layout.relocationOffset; block + 8 <= end;) {
    uint32_t page = 0, size = 0;
    std::memcpy(&page, &memory[block], 4);
    std::memcpy(&size, &memory[block + 4], 4);
    if (size < 8 || block + size > end)
      throw ImageError(fmt::format("relocation block at {:#x} has size {:#x}", block, size));
    for (uint64_t entry = block + 8; entry + 2 <= block + size; entry += 2) {
      const uint16_t value = static_cast<uint16_t>(memory[entry] | memory[entry + 1] << 8);
      const unsigned type = value >> 12;
      if (type == 0) continue;
      if (type != 3)
        throw ImageError(fmt::format("relocation at {:#x} has type {}, not a 32-bit word (3)", entry, type));
      const uint64_t word = uint64_t{page} + (value & 0xFFF);
      if (word + 4 > layout.image.imageSize)
        throw ImageError(fmt::format("relocation at {:#x} moves {:#x}, outside the image", entry, word));
      words.push_back(static_cast<uint32_t>(word));
    }
    block += size;
  }
  return words;
}

void CopySections(const std::vector<uint8_t>& file, const Layout& layout, uint8_t* memory) {
  std::memset(memory, 0, layout.image.imageSize);
  std::memcpy(memory, file.data(), layout.headerBytes);
  for (const RawSection& raw : layout.raw) {
    const uint32_t bytes = std::min(raw.fileSize, raw.section.size);
    if (bytes > 0) std::memcpy(memory + raw.section.offset, file.data() + raw.fileOffset, bytes);
  }
}

}  // namespace

LoadedImage ParseImage(const std::vector<uint8_t>& file) {
  Layout layout = Read(file);
  std::vector<uint8_t> memory(layout.image.imageSize);
  CopySections(file, layout, memory.data());
  layout.image.relocations = ReadRelocations(memory, layout);
  return layout.image;
}

void PlaceImage(const std::vector<uint8_t>& file, const LoadedImage& image, uint32_t base, uint8_t* memory) {
  const Layout layout = Read(file);
  CopySections(file, layout, memory);
  const uint32_t delta = base - image.linkedBase;
  for (uint32_t word : image.relocations) {
    uint32_t value = 0;
    std::memcpy(&value, memory + word, 4);
    value += delta;
    std::memcpy(memory + word, &value, 4);
  }
}

}  // namespace sim
