// The flash microcode region: whatever was written into flash is read in place by the locator. The first
// input byte chooses the form. Even: the rest of the input is the start of the region, erased flash after it.
// Odd: the rest is a list of patch headers, 24 input bytes each, programmed at 2 KiB slots of an erased
// region, with switches that make the processor's signature, a loadable revision and an extended signature
// table likely, so that the search reaches matches, copies and the tables' bounds.
#include <optional>

#include "FuzzBoot.h"
#include "devices/MicrocodeFlash.h"
#include "processor/Microcode.h"

namespace {

constexpr uint32_t kProcessorSignature = 0x000506E3;  // the default platform's CPUID leaf 1 EAX
constexpr uint32_t kPlatformMask = 1u << 1;           // its platform id 1

// The region the input describes: erased flash with the input's bytes over it. One buffer serves every
// input; only the 2 KiB slots an input wrote are erased again, and only those are programmed into the
// machine, whose description places nothing in the region.
class Region {
 public:
  Region() : bytes_(kMicrocodeRegionSize, 0xFF), written_(kMicrocodeRegionSize / kMicrocodeAlignment) {}
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  void Write(size_t offset, const uint8_t* data, size_t size) {
    if (offset >= bytes_.size() || size == 0) return;
    size = std::min(size, bytes_.size() - offset);
    std::copy_n(data, size, bytes_.begin() + offset);
    for (size_t slot = offset / kMicrocodeAlignment; slot <= (offset + size - 1) / kMicrocodeAlignment;
         ++slot) {
      written_[slot] = true;
    }
  }
  void Put32(size_t offset, uint32_t value) {
    if (offset + 4 > bytes_.size()) return;
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    Write(offset, bytes, sizeof(bytes));
  }
  // Each run of written slots programmed as one piece: the slots between runs read erased in the machine's
  // region as here, and only the bytes an input wrote are copied (a piece from the first to the last
  // written slot could span the whole region, a third of an execution in copies).
  void Program(sim::MicrocodeRegion& flash) {
    for (size_t slot = 0; slot < written_.size();) {
      if (!written_[slot]) {
        ++slot;
        continue;
      }
      const size_t first = slot;
      while (slot < written_.size() && written_[slot]) ++slot;
      const size_t begin = first * kMicrocodeAlignment;
      const size_t end = slot * kMicrocodeAlignment;
      piece_.assign(bytes_.begin() + begin, bytes_.begin() + end);  // reuses its room after the first input
      flash.Program(static_cast<uint32_t>(begin), piece_);
    }
  }
  void Erase() {
    for (size_t slot = 0; slot < written_.size(); ++slot) {
      if (!written_[slot]) continue;
      std::fill_n(bytes_.begin() + slot * kMicrocodeAlignment, kMicrocodeAlignment, 0xFF);
      written_[slot] = false;
    }
  }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<bool> written_;  // per 2 KiB slot
  std::vector<uint8_t> piece_;
};

void StructuredRegion(fuzz::InputReader& input, Region& region) {
  static const uint8_t kHeaderZeros[sizeof(MicrocodePatchHeader)] = {};
  while (input.Remaining() >= 24) {
    const uint32_t slot = input.Word() % (kMicrocodeRegionSize / kMicrocodeAlignment);
    const uint8_t switches = input.Byte();
    const uint8_t flags = input.Byte();
    const uint32_t revision = input.Dword();
    const uint32_t dataSize = input.Dword();
    const uint32_t totalSize = input.Dword();
    const uint32_t entryCount = input.Dword();
    const uint32_t signature = input.Dword();
    const size_t at = static_cast<size_t>(slot) * kMicrocodeAlignment;
    region.Write(at, kHeaderZeros, sizeof(kHeaderZeros));
    region.Put32(at + 0x00, (switches & 1) != 0 ? 1 : switches >> 4);
    region.Put32(at + 0x04, (switches & 2) != 0 ? 0xC7 + (revision & 0xFF) : revision);
    region.Put32(at + 0x0C, (switches & 4) != 0 ? kProcessorSignature : signature);
    region.Put32(at + 0x18, (switches & 8) != 0 ? kPlatformMask : flags);
    // Sizes near the interesting scale: a few KiB, or as they come.
    region.Put32(at + 0x1C, (switches & 0x10) != 0 ? dataSize % 0x4000 : dataSize);
    region.Put32(at + 0x20, (switches & 0x20) != 0 ? totalSize % 0x21000 : totalSize);
    if ((switches & 0x40) != 0) {
      // An extended table after the data, with one entry naming this processor.
      const size_t table = at + sizeof(MicrocodePatchHeader) + dataSize % 0x4000;
      region.Put32(table, entryCount % 64);
      region.Put32(table + 20, kProcessorSignature);
      region.Put32(table + 24, kPlatformMask);
    }
  }
}

constexpr uint32_t kLoadedRevision = 0xC2;  // the default platform's loaded microcode
// The format's own numbers, written out here so that the expectation does not move with the module's.
constexpr uint32_t kGrid = 2048;            // patches start on these boundaries; a total size of 0 means this
constexpr uint32_t kLargestCopy = 0x20000;  // a larger first match is not copied
constexpr uint32_t kErased = 0xFFFFFFFF;

uint32_t Get32(const std::vector<uint8_t>& region, uint64_t offset) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(region[offset + i]) << (8 * i);
  return value;
}

bool Serves(uint32_t signature, uint32_t flags) {
  return signature == kProcessorSignature && (flags & kPlatformMask) != 0;
}

// The patch the locator must copy, as region offset and bytes: the first candidate on the 2 KiB walk (each
// step its total size rounded up, 0 as 2048; ended by the region's end or erased flash) that holds at least
// its header and ends inside the region, has header version 1, a loadable revision (newer than the loaded
// one, or negative), and serves this processor by its header or by an entry of an extended table lying
// wholly inside the patch (entries past the table's room are not read). None when the first match is over
// 128 KiB.
struct Pick {
  uint32_t offset;
  uint32_t bytes;
};
std::optional<Pick> ExpectedPick(const std::vector<uint8_t>& region) {
  const uint64_t size = region.size();
  uint64_t at = 0;
  for (;;) {
    const uint32_t totalSize = Get32(region, at + 0x20);
    const uint64_t bytes = totalSize == 0 ? kGrid : totalSize;
    if (bytes >= 48 && at + bytes <= size && Get32(region, at) == 1) {
      const uint32_t revision = Get32(region, at + 0x04);
      const bool loadable = static_cast<int32_t>(revision) < 0 || revision > kLoadedRevision;
      bool serves = Serves(Get32(region, at + 0x0C), Get32(region, at + 0x18));
      const uint64_t dataSize = Get32(region, at + 0x1C);
      if (loadable && !serves && dataSize != 0 && 48 + dataSize < totalSize) {
        const uint64_t tableBytes = totalSize - 48 - dataSize;
        if (tableBytes % 4 == 0 && tableBytes >= 20) {
          const uint64_t table = at + 48 + dataSize;
          const uint64_t count = std::min<uint64_t>(Get32(region, table), (tableBytes - 20) / 12);
          for (uint64_t i = 0; i < count && !serves; ++i) {
            serves = Serves(Get32(region, table + 20 + 12 * i), Get32(region, table + 24 + 12 * i));
          }
        }
      }
      if (loadable && serves) {
        if (totalSize > kLargestCopy) return std::nullopt;
        return Pick{static_cast<uint32_t>(at), static_cast<uint32_t>(bytes)};
      }
    }
    const uint64_t step = bytes >= size ? size : (bytes + kGrid - 1) / kGrid * kGrid;
    at += step;
    if (at >= size || Get32(region, at + 0x20) == kErased) return std::nullopt;
  }
}

// The default platform with nothing placed in the microcode region: it reads erased until programmed.
const sim::PlatformDescription& ErasedRegionPlatform() {
  static const sim::PlatformDescription description = [] {
    sim::PlatformDescription platform = fuzz::BasePlatform();
    platform.Define("microcode.files", "[]");
    return platform;
  }();
  return description;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMicrocodeRegionSize + 1) return 0;
  // The default platform's region: its patch is copied to the pages every found patch must get.
  static const fuzz::Reference reference = fuzz::TakeReference({});
  static Region region;
  region.Erase();
  fuzz::InputReader input(data, size);
  if ((input.Byte() & 1) != 0) {
    StructuredRegion(input, region);
  } else {
    const std::vector<uint8_t> rest = input.Rest();
    region.Write(0, rest.data(), rest.size());
  }
  std::optional<sim::MicrocodeCopy> copy;
  const auto result =
      fuzz::BootWith([&](sim::Machine& machine) { region.Program(*machine.Find<sim::MicrocodeRegion>()); },
                     ErasedRegionPlatform(), &copy);
  fuzz::CheckPublished(result);
  // The locator makes no timed wait of its own; a copy of up to 128 KiB costs no virtual time.
  fuzz::CheckTime(result, reference.timeNs, 0, reference.timeNs / 10);

  const std::optional<Pick> pick = ExpectedPick(region.Bytes());
  uint64_t address = 0;
  if (pick) {
    if (!copy) fuzz::Violated(fmt::format("no copy of the patch at {:#x}", pick->offset));
    if (copy->source != kMicrocodeRegionStart + pick->offset || copy->size != pick->bytes) {
      fuzz::Violated(
          fmt::format("copy from {:#x} ({:#x} bytes) where the patch at {:#x} ({:#x} bytes) is expected",
                      copy->source.value_or(0), copy->size, pick->offset, pick->bytes));
    }
    // The copy gets the pages the default platform's patch gets: the module's first page allocation.
    for (const auto& block : reference.blocks) {
      if (block.name == "ProcessorFeatureBlock") {
        std::memcpy(&address,
                    block.bytes.data() + fuzz::FindField(block.name, "MicrocodePatchAddress").offset, 8);
      }
    }
  } else if (copy) {
    fuzz::Violated(fmt::format("a copy at {:#x} where no patch qualifies", copy->address));
  }
  fuzz::CheckBlocks(result, reference.blocks,
                    {{"ProcessorFeatureBlock", "MicrocodePatchAddress", fuzz::LittleEndian(address, 8)}});
  return 0;
}
