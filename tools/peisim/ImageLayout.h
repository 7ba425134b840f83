// The sizes of a PE32 image as built: the file, the headers and each section, by what the section holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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
  uint32_t imageBytes =
      0;  // size in memory (of a TE image: from its first byte to the end of the last section)
  uint32_t entryPoint = 0;  // relative address
  std::vector<ImageSection> sections;

  // Reads a PE32 image or its TE form. Throws std::runtime_error when the file cannot be read or is neither.
  static ImageLayout Read(const std::filesystem::path& path);
  uint32_t ContentBytes(SectionKind kind) const;
};

}  // namespace peisim
