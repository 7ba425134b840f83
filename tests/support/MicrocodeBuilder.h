// Builds microcode update files for tests and for platforms/: the 48-byte header, the data, an optional
// extended signature table, and every checksum the format asks for, so that the dwords of the patch sum
// to 0, the dwords of the extended table sum to 0, and each extended entry's checksum would make the patch
// sum to 0 with that entry's signature and flags in the header. Malformed patches are made by overriding
// single fields after the checksums were computed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test {

struct ExtendedSignature {
  uint32_t signature;
  uint32_t flags;
};

class MicrocodeBuilder {
 public:
  MicrocodeBuilder& HeaderVersion(uint32_t value) { return Set(headerVersion_, value); }
  MicrocodeBuilder& Revision(uint32_t value) { return Set(revision_, value); }
  MicrocodeBuilder& Date(uint32_t value) { return Set(date_, value); }
  MicrocodeBuilder& Signature(uint32_t value) { return Set(signature_, value); }
  MicrocodeBuilder& LoaderRevision(uint32_t value) { return Set(loaderRevision_, value); }
  MicrocodeBuilder& Flags(uint32_t value) { return Set(flags_, value); }
  // Patch data: `size` bytes (a multiple of 4) of a pattern seeded by `seed`, or the given bytes.
  MicrocodeBuilder& DataSize(uint32_t size, uint32_t seed = 1);
  MicrocodeBuilder& Data(std::vector<uint8_t> data);
  // Adds an extended signature table with these entries (none: a table with a count of 0).
  MicrocodeBuilder& Extended(std::vector<ExtendedSignature> entries);

  // Field overrides written after the checksums (the result no longer sums to 0 where they differ).
  MicrocodeBuilder& TotalSizeField(uint32_t value) { return Override(totalSizeField_, value); }
  MicrocodeBuilder& DataSizeField(uint32_t value) { return Override(dataSizeField_, value); }
  MicrocodeBuilder& ExtendedCountField(uint32_t value) { return Override(extendedCountField_, value); }

  // The size the patch really has: header, data and extended table.
  uint32_t Size() const;
  std::vector<uint8_t> Build() const;
  void WriteFile(const std::filesystem::path& path) const;

 private:
  MicrocodeBuilder& Set(uint32_t& field, uint32_t value) {
    field = value;
    return *this;
  }
  MicrocodeBuilder& Override(std::optional<uint32_t>& field, uint32_t value) {
    field = value;
    return *this;
  }

  uint32_t headerVersion_ = 1;
  uint32_t revision_ = 1;
  uint32_t date_ = 0x12222026;
  uint32_t signature_ = 0x000506E3;
  uint32_t loaderRevision_ = 1;
  uint32_t flags_ = 0x02;
  std::vector<uint8_t> data_ = std::vector<uint8_t>(0x400, 0x5A);
  std::optional<std::vector<ExtendedSignature>> extended_;
  std::optional<uint32_t> totalSizeField_;
  std::optional<uint32_t> dataSizeField_;
  std::optional<uint32_t> extendedCountField_;
};

// Offsets of a flash image: bytes at each offset of the microcode region.
using FlashPiece = std::pair<uint32_t, std::vector<uint8_t>>;
// The TOML value of [[microcode.raw]] that places these pieces (for PlatformBuilder::Set).
std::string MicrocodeRawValue(const std::vector<FlashPiece>& pieces);

}  // namespace test
