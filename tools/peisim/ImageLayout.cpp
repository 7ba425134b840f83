/*
 * Turns a parsed image into a table of sizes. ImageLayout::Of copies the totals, puts each section
 * into exactly one kind, and compresses the whole file to learn its packed size. ContentBytes then
 * adds up the sections of one kind from that table.
 */
#include "ImageLayout.h"

#include <fmt/format.h>
#include <lzma.h>

#include <stdexcept>

namespace peisim {

// There is no default case, so a compiler that checks enum switches can report a kind without a
// name.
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

std::vector<uint8_t> LzmaCompress(const std::vector<uint8_t>& bytes) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT)) throw std::runtime_error("LZMA: no default preset");
  // The stream ends where the stated size does, without an end marker, as firmware decompressors expect.
  options.ext_flags = 0;
  options.ext_size_low = static_cast<uint32_t>(bytes.size());
  options.ext_size_high = static_cast<uint32_t>(uint64_t{bytes.size()} >> 32);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  // The header: the literal and position properties in one byte, the dictionary size and the uncompressed
  // size, little-endian.
  std::vector<uint8_t> out{static_cast<uint8_t>((options.pb * 5 + options.lp) * 9 + options.lc)};
  // Lowest byte first: a dictionary of 0x800000 bytes is written as 00 00 80 00. One, four and
  // eight bytes make the 13-byte header.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(options.dict_size >> (8 * i)));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(uint64_t{bytes.size()} >> (8 * i)));
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) throw std::runtime_error("LZMA: encoder not set up");
  const size_t header = out.size();
  // Half as much again plus 1024 bytes leaves room for input that does not shrink, and for empty
  // input, because a single lzma_code call has to finish the stream.
  out.resize(header + bytes.size() + bytes.size() / 2 + 1024);
  stream.next_in = bytes.data();
  stream.avail_in = bytes.size();
  stream.next_out = out.data() + header;
  stream.avail_out = out.size() - header;
  const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
  const size_t written = out.size() - header - stream.avail_out;
  lzma_end(&stream);
  // Even LZMA_OK is a failure here: it means that the stream did not reach its end. The encoder is
  // already released, so throwing leaks nothing.
  if (result != LZMA_STREAM_END)
    throw std::runtime_error(fmt::format("LZMA: compression failed ({})", int{result}));
  out.resize(header + written);
  return out;
}

ImageLayout ImageLayout::Of(const pe_image::Image& image) {
  ImageLayout layout;
  layout.terse = image.terse;
  layout.fileBytes = static_cast<uint32_t>(image.bytes.size());
  layout.headerBytes = image.headerBytes;
  layout.imageBytes = image.sizeOfImage;
  layout.entryPoint = image.entryPoint;
  layout.lzmaBytes = static_cast<uint32_t>(LzmaCompress(image.bytes).size());
  const uint32_t relocations = image.Directory(pe_image::kBaseRelocationDirectory).address;
  for (const pe_image::Section& section : image.sections) {
    ImageSection entry{section.name, SectionKind::ReadOnlyData, section.virtualSize, section.rawSize};
    // Relocations are recognised by the directory's address, before the flags are looked at. The
    // first comparison keeps the unsigned subtraction from wrapping. With the directory and the
    // section both at 0x3000, 0 is below the section's size and it matches.
    if (relocations != 0 && relocations >= section.virtualAddress &&
        relocations - section.virtualAddress < section.virtualSize) {
      entry.kind = SectionKind::Relocations;
    } else if (section.characteristics & pe_image::kSectionContainsCode) {
      entry.kind = SectionKind::Code;
    } else if (section.characteristics & pe_image::kSectionWritable) {
      entry.kind = SectionKind::WritableData;
    }
    layout.sections.push_back(entry);
  }
  return layout;
}

uint32_t ImageLayout::ContentBytes(SectionKind kind) const {
  uint32_t bytes = 0;
  for (const auto& section : sections) bytes += section.kind == kind ? section.contentBytes : 0;
  return bytes;
}

}  // namespace peisim
