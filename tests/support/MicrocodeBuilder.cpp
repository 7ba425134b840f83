/*
 * Turns stored field values into the bytes of a patch, a file holding them, or TOML text for
 * pieces of a flash image. The setters only record what they are given; Build is const and lays
 * everything out afresh, so a builder can be altered and built again. Build works in a fixed
 * order: fields and data, then checksums over what is already in place, then overrides.
 */
#include "MicrocodeBuilder.h"

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace test {

namespace {

constexpr uint32_t kHeaderSize = 48;
constexpr uint32_t kExtendedHeaderSize = 20;
constexpr uint32_t kExtendedEntrySize = 12;

// memcpy stores the value in host byte order at any alignment; the caller keeps offset + 4 within
// the vector.
void Put(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

uint32_t Get(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

// The sum wraps modulo 2^32; end is exclusive and must lie a multiple of 4 past begin, which the
// size checks on the data ensure.
uint32_t SumDwords(const std::vector<uint8_t>& bytes, size_t begin, size_t end) {
  uint32_t sum = 0;
  for (size_t offset = begin; offset < end; offset += 4) sum += Get(bytes, offset);
  return sum;
}

}  // namespace

MicrocodeBuilder& MicrocodeBuilder::DataSize(uint32_t size, uint32_t seed) {
  if (size % 4 != 0) throw std::invalid_argument("microcode data is made of dwords");
  data_.assign(size, 0);
  uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : data_) {
    state = state * 1103515245u + 12345u;  // a fixed pattern, the same on every run
    // Takes bits 16..23, because the lowest bits of such a generator repeat after very few steps.
    byte = static_cast<uint8_t>(state >> 16);
  }
  return *this;
}

MicrocodeBuilder& MicrocodeBuilder::Data(std::vector<uint8_t> data) {
  if (data.size() % 4 != 0) throw std::invalid_argument("microcode data is made of dwords");
  data_ = std::move(data);
  return *this;
}

MicrocodeBuilder& MicrocodeBuilder::Extended(std::vector<ExtendedSignature> entries) {
  extended_ = std::move(entries);
  return *this;
}

uint32_t MicrocodeBuilder::Size() const {
  uint32_t size = kHeaderSize + static_cast<uint32_t>(data_.size());
  // For example, 0x23B0 data bytes and one entry give 48 + 9136 + 20 + 12 = 9216 bytes (0x2400).
  if (extended_) size += kExtendedHeaderSize + kExtendedEntrySize * static_cast<uint32_t>(extended_->size());
  return size;
}

std::vector<uint8_t> MicrocodeBuilder::Build() const {
  const uint32_t dataSize = static_cast<uint32_t>(data_.size());
  // Zero filling matters: both checksum fields must read as 0 while their sums are taken, and
  // bytes not set below stay 0.
  std::vector<uint8_t> patch(Size(), 0);
  Put(patch, 0x00, headerVersion_);
  Put(patch, 0x04, revision_);
  Put(patch, 0x08, date_);
  Put(patch, 0x0C, signature_);
  Put(patch, 0x14, loaderRevision_);
  Put(patch, 0x18, flags_);
  Put(patch, 0x1C, dataSize);
  Put(patch, 0x20, Size());
  std::copy(data_.begin(), data_.end(), patch.begin() + kHeaderSize);
  // The header checksum closes the sum of header and data; the extended table closes its own sum, so the
  // whole patch sums to 0 as well.
  const uint32_t checksum = 0u - SumDwords(patch, 0, kHeaderSize + dataSize);
  Put(patch, 0x10, checksum);
  if (extended_) {
    const size_t table = kHeaderSize + dataSize;
    Put(patch, table, static_cast<uint32_t>(extended_->size()));
    for (size_t i = 0; i < extended_->size(); ++i) {
      const size_t entry = table + kExtendedHeaderSize + i * kExtendedEntrySize;
      const ExtendedSignature& signature = (*extended_)[i];
      Put(patch, entry, signature.signature);
      Put(patch, entry + 4, signature.flags);
      // The checksum the header would need with this entry's signature and flags in it.
      Put(patch, entry + 8, checksum + signature_ + flags_ - signature.signature - signature.flags);
    }
    // Comes after the loop because this sum includes the entries' own checksums.
    Put(patch, table + 4, 0u - SumDwords(patch, table, patch.size()));
  }
  if (totalSizeField_) Put(patch, 0x20, *totalSizeField_);
  if (dataSizeField_) Put(patch, 0x1C, *dataSizeField_);
  if (extendedCountField_) {
    // Without a table the patch ends at this offset, so the write would land past the vector.
    if (!extended_) throw std::logic_error("no extended table to override");
    Put(patch, kHeaderSize + dataSize, *extendedCountField_);
  }
  return patch;
}

void MicrocodeBuilder::WriteFile(const std::filesystem::path& path) const {
  const auto patch = Build();
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(reinterpret_cast<const char*>(patch.data()), static_cast<std::streamsize>(patch.size()));
  if (!stream) throw std::runtime_error("cannot write " + path.string());
}

// A piece at 0x10 with bytes AB 01 becomes [{ offset = 0x10, bytes = "ab01" }]; no pieces give [].
std::string MicrocodeRawValue(const std::vector<FlashPiece>& pieces) {
  std::string value = "[";
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string hex;
    hex.reserve(pieces[i].second.size() * 2);
    for (uint8_t byte : pieces[i].second) hex += fmt::format("{:02x}", byte);
    value += fmt::format("{}{{ offset = {:#x}, bytes = \"{}\" }}", i ? ", " : "", pieces[i].first, hex);
  }
  return value + "]";
}

}  // namespace test
