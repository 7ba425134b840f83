// The sizes of the module's image as built (a PE32 image or its TE form): the file, the headers and each
// section by what it holds, and what the file costs in a compressed volume.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "image/PeImage.h"

namespace peisim {

enum class SectionKind { Code, ReadOnlyData, WritableData, Relocations };
const char* SectionKindName(SectionKind kind);

struct ImageSection {
  std::string name;
  SectionKind kind;
  uint32_t contentBytes;  // the section's size in memory
  uint32_t fileBytes;     // what it occupies in the file, alignment included
};

struct ImageLayout {
  bool terse = false;  // a TE image: the PE32 headers cut to the 40-byte TE header
  uint32_t fileBytes = 0;
  uint32_t headerBytes = 0;
  // Size in memory, rounded up to the section alignment as SizeOfImage is; of a TE image from its first
  // byte, i.e. the PE32 figure less the header bytes the TE form cut.
  uint32_t imageBytes = 0;
  uint32_t entryPoint = 0;  // relative address
  // The file compressed as a compressed section of a firmware volume holds it (LZMA, 13-byte header).
  uint32_t lzmaBytes = 0;
  std::vector<ImageSection> sections;

  static ImageLayout Of(const pe_image::Image& image);
  // Reads a PE32 image or its TE form. Throws pe_image::FormatError when the file cannot be read or is
  // neither.
  static ImageLayout Read(const std::filesystem::path& path) { return Of(pe_image::Image::Read(path)); }
  uint32_t ContentBytes(SectionKind kind) const;
};

// The bytes compressed with LZMA at the default preset in the 13-byte-header form that firmware
// volumes' compressed sections use; its size is the image's flash cost there.
std::vector<uint8_t> LzmaCompress(const std::vector<uint8_t>& bytes);

}  // namespace peisim
