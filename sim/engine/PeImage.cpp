/*
 * Turns a PE32 or TE file into a description of its memory layout, then writes the image into a
 * caller's buffer as it stands at a chosen base. ParseImage and PlaceImage both go through Read,
 * which refuses unsuitable files with ImageError and gathers the sections through PlaceSections.
 * ParseImage also asks Read for the relocations; PlaceImage takes those from the LoadedImage it is
 * given, so that must come from the same file bytes.
 */
#include "engine/PeImage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "image/PeImage.h"

namespace sim {

namespace {

constexpr uint16_t kMachineIa32 = 0x14C;
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kLargestImage = 16u << 20;

struct RawSection {
  ImageSection section;
  uint32_t fileOffset;
  uint32_t fileSize;
};

struct Layout {
  LoadedImage image;
  // Parallel to image.sections, with the file ranges that LoadedImage does not carry.
  std::vector<RawSection> raw;
  uint32_t headerBytes = 0;  // PE headers copied to the base (none for TE)
};

// The file as the shared reader sees it; its refusals become the engine's.
pe_image::Image ReadHeaders(const std::vector<uint8_t>& bytes) {
  try {
    return pe_image::Image::Parse(bytes);
  } catch (const pe_image::FormatError& error) {
    throw ImageError(error.what());
  }
}

void PlaceSections(const pe_image::Image& file, Layout& layout) {
  for (const pe_image::Section& section : file.sections) {
    RawSection raw;
    raw.section.name = section.name;
    raw.section.offset = section.virtualAddress;
    raw.fileSize = section.rawSize;
    const int64_t fileOffset = file.FileOffset(section);
    // The larger of the two sizes leaves room for every file byte: virtual 0x1200 with raw 0x1400
    // takes 0x1400.
    raw.section.size = std::max(section.virtualSize, section.rawSize);
    raw.section.code = (section.characteristics & (pe_image::kSectionContainsCode | kSectionExecute)) != 0;
    // A section without file bytes may have any file offset, even a negative one. The sum is
    // 64-bit so that it cannot wrap past the check.
    if (raw.fileSize > 0 && (fileOffset < 0 || uint64_t(fileOffset) + raw.fileSize > file.bytes.size()))
      throw ImageError(fmt::format("section {} lies outside the file ({:#x} bytes at {:#x})",
                                   raw.section.name, raw.fileSize, fileOffset));
    if (uint64_t{raw.section.offset} + raw.section.size > kLargestImage)
      throw ImageError(fmt::format("section {} ends beyond {} MiB", raw.section.name, kLargestImage >> 20));
    raw.fileOffset = static_cast<uint32_t>(std::max<int64_t>(fileOffset, 0));
    layout.raw.push_back(raw);
    layout.image.sections.push_back(raw.section);
    // This 32-bit sum cannot wrap, since the check above holds it to 16 MiB.
    layout.image.imageSize = std::max(layout.image.imageSize, raw.section.offset + raw.section.size);
  }
}

// The 32-bit words that move with the base; padding aside, an IA32 image has no other kind.
std::vector<uint32_t> ReadRelocations(const pe_image::Image& file, uint32_t imageSize) {
  std::vector<uint32_t> words;
  std::vector<pe_image::Relocation> relocations;
  try {
    relocations = file.Relocations();
  } catch (const pe_image::FormatError& error) {
    throw ImageError(error.what());
  }
  for (const pe_image::Relocation& relocation : relocations) {
    if (relocation.type == pe_image::kRelocationPadding) continue;
    if (relocation.type != pe_image::kRelocationWord)
      throw ImageError(fmt::format("relocation at {:#x} has type {}, not a 32-bit word (3)", relocation.entry,
                                   relocation.type));
    // All four bytes must fit: with an image size of 0x3000, address 0x2FFC passes and 0x2FFD is
    // refused. PlaceImage relies on this, as it patches without checking again.
    if (uint64_t{relocation.address} + 4 > imageSize)
      throw ImageError(fmt::format("relocation at {:#x} moves {:#x}, outside the image", relocation.entry,
                                   relocation.address));
    words.push_back(relocation.address);
  }
  return words;
}

// The layout of `bytes`; with `relocations`, also the words its base relocations move.
Layout Read(const std::vector<uint8_t>& bytes, std::vector<uint32_t>* relocations = nullptr) {
  const pe_image::Image file = ReadHeaders(bytes);
  if (file.machine != kMachineIa32)
    throw ImageError(fmt::format("the image is for machine {:#x}, not IA32 (0x14c)", file.machine));
  Layout layout;
  layout.image.terse = file.terse;
  layout.image.entryOffset = file.entryPoint;
  layout.image.linkedBase = file.imageBase;
  if (file.imageBaseHigh != 0) throw ImageError("the image is linked above 4 GiB");
  const pe_image::DataDirectory imports = file.Directory(pe_image::kImportDirectory);
  if (imports.size != 0)
    throw ImageError(fmt::format("the image imports ({:#x} bytes of import directory at {:#x})", imports.size,
                                 imports.address));
  PlaceSections(file, layout);
  if (!file.terse) {
    // A PE32 image's headers are placed at its base too; a TE image's stand where the stripped ones ended.
    if (file.sizeOfImage > kLargestImage)
      throw ImageError(fmt::format("the image size {:#x} is beyond 16 MiB", file.sizeOfImage));
    // Capped at the file's length so that CopySections never reads past its end.
    layout.headerBytes = std::min(file.headerBytes, static_cast<uint32_t>(bytes.size()));
    layout.image.imageSize = std::max({layout.image.imageSize, file.sizeOfImage, layout.headerBytes});
  }
  if (layout.image.sections.empty()) throw ImageError("the image has no sections");
  // The unsigned subtraction tests both ends at once. For a section at 0x1000 of size 0x200, entry
  // 0x11FF gives 0x1FF and passes, 0x1200 gives 0x200 and fails, and 0xFFF wraps to 0xFFFFFFFF and
  // fails.
  const bool entryInCode =
      std::any_of(layout.image.sections.begin(), layout.image.sections.end(),
                  [&](const auto& s) { return s.code && layout.image.entryOffset - s.offset < s.size; });
  if (!entryInCode)
    throw ImageError(fmt::format("the entry point {:#x} lies in no code section", layout.image.entryOffset));
  // Comes last because the bounds check needs the final image size, headers included.
  if (relocations != nullptr) *relocations = ReadRelocations(file, layout.image.imageSize);
  return layout;
}

void CopySections(const std::vector<uint8_t>& file, const Layout& layout, uint8_t* memory) {
  // Zeroing goes first, so that gaps and section tails without file data read as zero; sections
  // follow the headers and overwrite them where they overlap.
  std::memset(memory, 0, layout.image.imageSize);
  std::memcpy(memory, file.data(), layout.headerBytes);
  for (const RawSection& raw : layout.raw) {
    const uint32_t bytes = std::min(raw.fileSize, raw.section.size);
    if (bytes > 0) std::memcpy(memory + raw.section.offset, file.data() + raw.fileOffset, bytes);
  }
}

}  // namespace

LoadedImage ParseImage(const std::vector<uint8_t>& file) {
  std::vector<uint32_t> relocations;
  Layout layout = Read(file, &relocations);
  layout.image.relocations = std::move(relocations);
  return layout.image;
}

void PlaceImage(const std::vector<uint8_t>& file, const LoadedImage& image, uint32_t base, uint8_t* memory) {
  // Reads the file again for the section file offsets, so the checks in Read can throw here too,
  // before memory is touched.
  const Layout layout = Read(file);
  CopySections(file, layout, memory);
  // Wraps modulo 2^32, so moving down works as well: from 0xFFF00000 to 0x00400000 the delta is
  // 0x00500000, and a word 0xFFF01234 becomes 0x00401234.
  const uint32_t delta = base - image.linkedBase;
  for (uint32_t word : image.relocations) {
    uint32_t value = 0;
    // Copied through a local because a relocated word need not be 4-byte aligned.
    std::memcpy(&value, memory + word, 4);
    value += delta;
    std::memcpy(memory + word, &value, 4);
  }
}

}  // namespace sim
