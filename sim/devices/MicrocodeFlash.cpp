// The flash microcode region 0xFFDA0000..0xFFE40000 as the module reads it in place: an exactly-sized
// buffer (so that the address sanitizer catches any read past the region), filled from the microcode update
// files of [microcode] files, each on the next 2 KiB boundary, then raw bytes at offsets ([[microcode.raw]]);
// everything else reads erased (0xFF). Flash reads are plain memory reads through the pointer the module
// asks for, so the trace records each pointer request (one per candidate patch), not each byte.
// At the end of the boot it reports the layout and the copy the module made of a patch.
#include "devices/MicrocodeFlash.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "machine/HostDigest.h"
#include "machine/Machine.h"
#include "policy/ProcessorPolicy.h"
#include "processor/Microcode.h"
#include "services/Guids.h"

namespace sim {
namespace {

constexpr uint8_t kErasedByte = 0xFF;

std::string Hex(uint64_t value) {
  return fmt::format("{:#x}", value);
}

uint32_t ReadField(const uint8_t* bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes + offset, sizeof(value));
  return value;
}

using FlashImage = std::vector<uint8_t>;

// What the description places in the region, in order: the image is a function of this alone.
struct Placement {
  uint32_t offset;
  std::vector<uint8_t> bytes;
  bool operator==(const Placement&) const = default;
};

// Building the 640 KiB image costs more than the rest of a boot, and boots in sequence (explain, the
// benchmarks, a test suite) nearly always place the same files: the last image built is kept and shared
// between machines while they only read it.
std::shared_ptr<const FlashImage> SharedImage(const std::vector<Placement>& placements) {
  static std::mutex mutex;
  static std::vector<Placement> lastPlacements;
  static std::shared_ptr<const FlashImage> lastImage;
  std::lock_guard<std::mutex> lock(mutex);
  if (lastImage == nullptr || lastPlacements != placements) {
    auto image = std::make_shared<FlashImage>(kMicrocodeRegionSize, kErasedByte);
    for (const auto& placement : placements) {
      std::copy(placement.bytes.begin(), placement.bytes.end(), image->begin() + placement.offset);
    }
    lastPlacements = placements;
    lastImage = std::move(image);
  }
  return lastImage;
}

// A machine's own copy of the region, once something is programmed into it: the shared image with the
// programmed ranges over it. Boots that program the region one after another (the fuzzers) would otherwise
// allocate and copy 640 KiB each: a released copy is kept, and the next machine that starts from the same
// shared image restores only the ranges the last one programmed.
struct ProgrammedImage {
  std::shared_ptr<const FlashImage> base;
  std::shared_ptr<FlashImage> bytes;
  std::vector<std::pair<uint32_t, uint32_t>> programmed;  // offset and size of each programmed range
};

std::mutex gSpareMutex;
std::vector<ProgrammedImage> gSpareImages;
constexpr size_t kSpareImagesKept = 4;  // enough for a tool's worker threads; each is 640 KiB

ProgrammedImage TakeProgrammedImage(const std::shared_ptr<const FlashImage>& base) {
  ProgrammedImage image;
  {
    std::lock_guard<std::mutex> lock(gSpareMutex);
    auto spare = std::find_if(gSpareImages.begin(), gSpareImages.end(),
                              [&](const ProgrammedImage& candidate) { return candidate.base == base; });
    if (spare == gSpareImages.end() && !gSpareImages.empty()) spare = gSpareImages.begin();
    if (spare != gSpareImages.end()) {
      image = std::move(*spare);
      gSpareImages.erase(spare);
    }
  }
  if (image.bytes != nullptr && image.base == base) {
    for (const auto& [offset, size] : image.programmed) {
      std::copy_n(base->begin() + offset, size, image.bytes->begin() + offset);
    }
  } else if (image.bytes != nullptr) {
    *image.bytes = *base;
  } else {
    image.bytes = std::make_shared<FlashImage>(*base);
  }
  image.base = base;
  image.programmed.clear();
  return image;
}

void KeepProgrammedImage(ProgrammedImage image) {
  std::lock_guard<std::mutex> lock(gSpareMutex);
  if (gSpareImages.size() < kSpareImagesKept) gSpareImages.push_back(std::move(image));
}

// A piece of the region and where it came from, for the report.
struct Piece {
  uint32_t offset;
  uint32_t size;
  std::string source;
};

// The region as the description lays it out: the image (shared with every machine of the same layout)
// and its pieces.
struct MicrocodeSettings {
  std::shared_ptr<const FlashImage> image;
  std::vector<Piece> layout;
  // Digests of ranges of the image, by offset and size: the copy a boot reports is nearly always one of
  // the image's patches, and hashing it costs more than the rest of the boot's reports.
  struct Digests {
    std::mutex mutex;
    std::map<std::pair<uint32_t, uint32_t>, std::string> bySpan;
  };
  std::shared_ptr<Digests> digests = std::make_shared<Digests>();
};

MicrocodeSettings ReadMicrocodeSettings(const ConfigNode& root) {
  MicrocodeSettings settings;
  std::vector<Placement> placements;
  // Pieces are only collected while the description is read; the image is built (or shared) from them.
  auto place = [&](uint32_t offset, std::vector<uint8_t> bytes, std::string source) {
    const auto size = static_cast<uint32_t>(bytes.size());
    placements.push_back({offset, std::move(bytes)});
    settings.layout.push_back({offset, size, std::move(source)});
  };
  const ConfigNode table = root.Table("microcode");
  uint32_t offset = 0;
  for (const std::string& file : table.StringArray("files")) {
    std::vector<uint8_t> bytes = table.ReadFile("files", file, kMicrocodeRegionSize);
    if (bytes.empty()) {
      throw ConfigError(fmt::format("{}: microcode file '{}' is empty", table.Where("files"), file));
    }
    if (bytes.size() > kMicrocodeRegionSize - offset) {
      throw ConfigError(
          fmt::format("{}: microcode file '{}' ({:#x} bytes) does not fit at region offset {:#x}",
                      table.Where("files"), file, bytes.size(), offset));
    }
    const auto size = static_cast<uint32_t>(bytes.size());
    place(offset, std::move(bytes), file);
    const uint64_t end = static_cast<uint64_t>(offset) + size;
    offset =
        static_cast<uint32_t>((end + kMicrocodeAlignment - 1) / kMicrocodeAlignment * kMicrocodeAlignment);
  }
  for (const ConfigNode& raw : table.TableArray("raw")) {
    const auto rawOffset = static_cast<uint32_t>(raw.Unsigned("offset", 0, kMicrocodeRegionSize - 1));
    auto bytes = raw.Bytes("bytes");
    if (!bytes || bytes->empty())
      throw ConfigError(fmt::format("{}: raw bytes are missing", raw.Where("bytes")));
    if (bytes->size() > kMicrocodeRegionSize - rawOffset) {
      throw ConfigError(fmt::format("{}: {:#x} bytes at offset {:#x} run past the end of the region",
                                    raw.Where("bytes"), bytes->size(), rawOffset));
    }
    place(rawOffset, std::move(*bytes), fmt::format("raw@{:#x}", rawOffset));
  }
  settings.image = SharedImage(placements);
  return settings;
}

class MicrocodeFlash final : public Device, public MicrocodeRegion {
 public:
  MicrocodeFlash(Machine& machine, std::shared_ptr<const MicrocodeSettings> settings)
      : machine_(machine),
        settings_(std::move(settings)),
        flash_(settings_->image),
        layout_(settings_->layout) {
    machine.SetFlashMapper([this](uint32_t address) { return Map(address); },
                           [this](uint32_t address) { return Bytes(address); });
  }

  ~MicrocodeFlash() override {
    if (own_.bytes != nullptr) KeepProgrammedImage(std::move(own_));
  }

  std::string_view Name() const override { return "microcode"; }

  void Program(uint32_t offset, const std::vector<uint8_t>& bytes) override {
    if (offset > kMicrocodeRegionSize || bytes.size() > kMicrocodeRegionSize - offset) {
      throw ConfigError(fmt::format("{:#x} bytes at region offset {:#x} do not fit", bytes.size(), offset));
    }
    if (bytes.empty()) return;
    // Programming changes this machine's flash only: it gets its own copy of the shared image first.
    if (own_.bytes == nullptr) {
      own_ = TakeProgrammedImage(flash_);
      flash_ = own_.bytes;
    }
    std::copy(bytes.begin(), bytes.end(), own_.bytes->begin() + offset);
    own_.programmed.emplace_back(offset, static_cast<uint32_t>(bytes.size()));
    layout_.push_back({offset, static_cast<uint32_t>(bytes.size()), fmt::format("programmed@{:#x}", offset)});
  }

  void Report(nlohmann::json& out) const override {
    out["region"] = {{"start", Hex(kMicrocodeRegionStart)}, {"end", Hex(kMicrocodeRegionEnd)}};
    nlohmann::json layout = nlohmann::json::array();
    uint32_t used = 0;
    for (const auto& piece : layout_) {
      nlohmann::json entry = {{"address", Hex(kMicrocodeRegionStart + piece.offset)},
                              {"size", piece.size},
                              {"source", piece.source}};
      if (piece.size >= sizeof(MicrocodePatchHeader)) {
        const uint8_t* header = flash_->data() + piece.offset;
        entry["revision"] = Hex(ReadField(header, offsetof(MicrocodePatchHeader, UpdateRevision)));
        entry["signature"] = Hex(ReadField(header, offsetof(MicrocodePatchHeader, ProcessorSignature)));
        entry["total_size"] = Hex(ReadField(header, offsetof(MicrocodePatchHeader, TotalSize)));
      }
      layout.push_back(std::move(entry));
      used = std::max(used, piece.offset + piece.size);
    }
    out["layout"] = std::move(layout);
    out["erased_from"] = Hex(kMicrocodeRegionStart + used);
    nlohmann::json candidates = nlohmann::json::array();
    for (uint32_t address : requests_) candidates.push_back(Hex(address));
    out["candidates"] = std::move(candidates);
    out["copy"] = CopyReport();
  }

  std::optional<MicrocodeCopy> Copy() const override {
    const FoundationView& foundation = machine_.GetFoundationView();
    const auto* policy =
        static_cast<const ProcessorPolicy*>(foundation.InstalledPpi(kProcessorPolicyPpiGuid));
    if (policy == nullptr ||
        !foundation.InsideAllocation(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(policy)),
                                     sizeof(*policy))) {
      return std::nullopt;
    }
    const uint32_t featureAddress = policy->ProcessorFeatureBlockAddress;
    if (featureAddress == 0 || !foundation.InsideAllocation(featureAddress, sizeof(ProcessorFeatureBlock))) {
      return std::nullopt;
    }
    const uint64_t patchAddress = BlockAt32<ProcessorFeatureBlock>(featureAddress)->MicrocodePatchAddress;
    if (patchAddress == 0) return std::nullopt;
    MicrocodeCopy copy;
    copy.address = patchAddress;
    const Allocation* pages = nullptr;
    for (const auto& allocation : foundation.Allocations()) {
      if (allocation.kind == Allocation::Kind::Pages && patchAddress >= allocation.address &&
          patchAddress - allocation.address < allocation.size) {
        pages = &allocation;
      }
    }
    if (pages == nullptr) return copy;  // the address is not memory the module was given
    copy.pages = MicrocodeCopy::Pages{pages->address, pages->size / 4096, pages->memoryType, pages->ordinal};
    const uint32_t room = pages->address + pages->size - static_cast<uint32_t>(patchAddress);
    const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(patchAddress));
    copy.size = room;
    if (room >= sizeof(MicrocodePatchHeader)) {
      const uint32_t totalSize = ReadField(bytes, offsetof(MicrocodePatchHeader, TotalSize));
      copy.size = std::min(room, totalSize == 0 ? kMicrocodeFixedPatchSize : totalSize);
      copy.totalSize = totalSize;
    }
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
      const uint32_t offset = *it - kMicrocodeRegionStart;
      if (copy.size <= kMicrocodeRegionSize - offset &&
          std::memcmp(flash_->data() + offset, bytes, copy.size) == 0) {
        copy.source = *it;
        break;
      }
    }
    return copy;
  }

 private:
  const uint8_t* Map(uint32_t address) {
    const uint8_t* bytes = Bytes(address);
    if (bytes == nullptr) return nullptr;
    requests_.push_back(address);
    machine_.Record(TraceKind::Note, address, 0, kMicrocodeRegionSize - (address - kMicrocodeRegionStart),
                    "flash microcode pointer");
    return bytes;
  }
  // The region's bytes at an address, as the processor reads them (no request counted).
  const uint8_t* Bytes(uint32_t address) const {
    if (address - kMicrocodeRegionStart >= kMicrocodeRegionSize) return nullptr;
    return flash_->data() + (address - kMicrocodeRegionStart);
  }

  // The copy the module left in the policy: where it is, how large, its digest, the pages that hold it,
  // and which candidate in flash it came from. Null when the policy carries no copy.
  nlohmann::json CopyReport() const {
    const std::optional<MicrocodeCopy> found = Copy();
    if (!found) return nullptr;
    nlohmann::json copy = {{"address", Hex(found->address)}};
    if (!found->pages) {
      copy["pages"] = nullptr;  // the address is not memory the module was given
      return copy;
    }
    copy["pages"] = {{"address", Hex(found->pages->address)},
                     {"count", found->pages->count},
                     {"memory_type", found->pages->memoryType},
                     {"ordinal", found->pages->ordinal}};
    copy["size"] = found->size;
    if (found->totalSize) copy["total_size"] = *found->totalSize;
    // Computed independently of the module's own SHA-256 routines, so that the report can catch a fault in
    // them. A copy equal to a range of the described image has that range's digest, worked out once.
    copy["source"] = found->source ? nlohmann::json(Hex(*found->source)) : nlohmann::json();
    const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(found->address));
    if (found->source && flash_ == settings_->image) {
      MicrocodeSettings::Digests& digests = *settings_->digests;
      const std::lock_guard lock(digests.mutex);
      auto [known, added] = digests.bySpan.try_emplace({*found->source - kMicrocodeRegionStart, found->size});
      if (added) known->second = Sha256Hex(bytes, found->size);
      copy["sha256"] = known->second;
    } else {
      copy["sha256"] = Sha256Hex(bytes, found->size);
    }
    return copy;
  }

  Machine& machine_;
  std::shared_ptr<const MicrocodeSettings> settings_;
  std::shared_ptr<const FlashImage> flash_;  // exactly the region, nothing around it
  std::vector<Piece> layout_;
  std::vector<uint32_t> requests_;  // flash addresses the module asked for, in order
  ProgrammedImage own_;             // this machine's copy of the region, from the first Program on
};

std::unique_ptr<Device> Create(Machine& machine, const ConfigNode& root) {
  const auto settings =
      machine.Description().Compiled<MicrocodeSettings>([&] { return ReadMicrocodeSettings(root); });
  return std::make_unique<MicrocodeFlash>(machine, settings);
}

}  // namespace
SIM_REGISTER_DEVICE(microcode, 30, Create);
}  // namespace sim
