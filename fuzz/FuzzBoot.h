// Shared by the fuzz targets: boot the module with one fuzzed input and check what that input implies: the
// outcome and the pass's status, a virtual time within a small factor of the waits the input causes, and a
// published record equal to the one of a boot without the fuzzed input except in the fields the input
// determines, which must hold exactly what the input says. Memory errors are the sanitizers' to find (every
// byte of simulated memory the module was not handed is poisoned).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "boot/Boot.h"
#include "devices/MicrocodeFlash.h"
#include "engine/ImageBoot.h"
#include "foundation/Foundation.h"
#include "machine/Config.h"
#include "reports/PolicyLayout.h"

namespace fuzz {

// The default platform, with a longer virtual time per PAUSE: busy waits then take fewer turns, which the
// module cannot tell apart (it only compares time-stamp counter values).
inline const sim::PlatformDescription& BasePlatform() {
  static const sim::PlatformDescription description = [] {
    sim::PlatformDescription platform = sim::PlatformDescription::Default();
    platform.Define("timing.pause_ns", "5000");
    return platform;
  }();
  return description;
}

[[noreturn]] inline void Violated(const std::string& what) {
  // Nothing is left to do if stderr cannot take the line: the abort reports the violation anyway.
  (void)std::fprintf(stderr, "invariant violated: %s\n", what.c_str());
  std::abort();
}

// The microcode copy the policy points to must be the start of a page allocation of boot-services data that
// holds the whole patch (its total-size field, 2048 for 0), and must be a copy of a patch in the region.
// Checked at the end of every boot of the targets (BootOptions::inspect), while the boot's memory is there.
inline void CheckMicrocodeCopy(const std::optional<sim::MicrocodeCopy>& copy) {
  if (!copy) return;
  if (!copy->pages) Violated("microcode copy outside any page allocation");
  if (copy->address != copy->pages->address) Violated("microcode copy not at the start of its pages");
  if (copy->pages->memoryType != 4) Violated("microcode copy not in boot-services data");
  if (!copy->totalSize) Violated("microcode copy pages hold no whole header");
  const uint32_t bytes = *copy->totalSize == 0 ? 2048 : *copy->totalSize;
  if (bytes > copy->pages->count * 4096u) Violated("microcode copy larger than its pages");
  if (bytes > 0x20000) Violated("microcode copy above 128 KiB");
  if (!copy->source) Violated("microcode copy equals no patch of the region");
}

inline std::optional<sim::MicrocodeCopy> MicrocodeCopyOf(const sim::Machine& machine) {
  const auto* region = machine.Find<sim::MicrocodeRegion>();
  if (region == nullptr) Violated("no microcode region");
  return region->Copy();
}

// Every input of these targets leaves the pass able to publish: it must return the publication's success,
// with all fifteen blocks attached, each inside an allocation of its size (the snapshot takes only those).
inline void CheckPublished(const sim::BootResult& result) {
  if (result.outcome != sim::Outcome::Published) {
    Violated(fmt::format("outcome {} ({}), not a published policy", sim::OutcomeName(result.outcome),
                         result.detail));
  }
  if (result.status != EFI_SUCCESS) Violated("the pass returned " + sim::StatusName(result.status));
  if (result.blocks.size() != sim::PolicyBlockSpecs().size()) {
    Violated("published record with " + std::to_string(result.blocks.size()) + " reachable blocks");
  }
}

// The virtual time must be the reference boot's plus the waits the input causes (`waitNs`, counted as the
// module counts its delays), give or take `slackNs`: a bounded poll counts its delays, not what each poll
// costs beyond them (the register read, the delay's last PAUSE), so the slack covers that.
inline void CheckTime(const sim::BootResult& result, uint64_t referenceNs, uint64_t waitNs,
                      uint64_t slackNs) {
  const uint64_t low = referenceNs + waitNs > slackNs ? referenceNs + waitNs - slackNs : 0;
  const uint64_t high = referenceNs + waitNs + slackNs;
  if (result.virtualTimeNs < low || result.virtualTimeNs > high) {
    Violated(fmt::format("virtual time {} ns outside [{}, {}] (reference {} ns, waits {} ns)",
                         result.virtualTimeNs, low, high, referenceNs, waitNs));
  }
}

// Bytes a field must hold: the field of `block` named `field` (see reports/PolicyLayout), from its start.
struct FieldBytes {
  std::string block;
  std::string field;
  std::vector<uint8_t> bytes;
};

inline const sim::FieldSpec& FindField(std::string_view block, std::string_view field) {
  const sim::BlockSpec* spec = sim::FindBlockSpec(block);
  if (spec == nullptr) Violated(fmt::format("no block {}", block));
  for (const auto& candidate : spec->fields) {
    if (candidate.name == field) return candidate;
  }
  Violated(fmt::format("no field {}.{}", block, field));
}

inline std::string FieldAt(std::string_view block, uint32_t offset) {
  const sim::BlockSpec* spec = sim::FindBlockSpec(block);
  if (spec != nullptr) {
    for (const auto& field : spec->fields) {
      if (offset >= field.offset && offset < field.offset + field.width * field.count) return field.name;
    }
  }
  return "(between fields)";
}

// The published blocks must equal `reference` (a boot without the fuzzed input) byte for byte, except the
// fields in `expected`, which must hold those bytes. Input that the platform keeps in simulated memory (a
// longer identifier) may move the module's allocations: a field that points at a block of the reference
// must point at the same block of this boot.
inline void CheckBlocks(const sim::BootResult& result, const std::vector<sim::BlockSnapshot>& reference,
                        const std::vector<FieldBytes>& expected = {}) {
  if (result.blocks.size() != reference.size()) Violated("a different set of blocks than the reference");
  for (size_t i = 0; i < reference.size(); ++i) {
    const sim::BlockSnapshot& want = reference[i];
    const sim::BlockSnapshot& got = result.blocks[i];
    if (got.name != want.name || got.bytes.size() != want.bytes.size()) {
      Violated(fmt::format("block {} where the reference has {}", got.name, want.name));
    }
    std::vector<uint8_t> bytes = want.bytes;
    if (const sim::BlockSpec* spec = sim::FindBlockSpec(want.name)) {
      for (const sim::FieldSpec& field : spec->fields) {
        if ((field.width != 4 && field.width != 8) || field.count != 1 || field.low >= 0) continue;
        uint64_t value = 0;
        std::memcpy(&value, bytes.data() + field.offset, field.width);
        for (size_t k = 0; k < reference.size(); ++k) {
          if (value != 0 && value == reference[k].address) {
            const uint64_t moved = result.blocks[k].address;
            std::memcpy(bytes.data() + field.offset, &moved, field.width);
          }
        }
      }
    }
    if (want.name == "ProcessorFeatureBlock") {
      // The microcode copy's pages move with the allocations before them; what they hold is checked apart
      // (CheckMicrocodeCopy, at the end of the boot).
      const uint16_t at = FindField(want.name, "MicrocodePatchAddress").offset;
      uint64_t address = 0;
      uint64_t copied = 0;
      std::memcpy(&address, bytes.data() + at, sizeof(address));
      std::memcpy(&copied, got.bytes.data() + at, sizeof(copied));
      if (address != 0 && copied != 0) std::memcpy(bytes.data() + at, &copied, sizeof(copied));
    }
    for (const FieldBytes& field : expected) {
      if (field.block != want.name) continue;
      const sim::FieldSpec& spec = FindField(field.block, field.field);
      const size_t room = static_cast<size_t>(spec.width) * spec.count;
      if (field.bytes.size() > room) Violated("expected bytes larger than " + field.field);
      std::copy(field.bytes.begin(), field.bytes.end(), bytes.begin() + spec.offset);
    }
    for (size_t offset = 0; offset < bytes.size(); ++offset) {
      if (got.bytes[offset] != bytes[offset]) {
        Violated(fmt::format("{}.{} byte {:#x}: {:#04x}, expected {:#04x}", want.name,
                             FieldAt(want.name, offset), offset, got.bytes[offset], bytes[offset]));
      }
    }
  }
}

// Reads the fuzzed input front to back; past its end every read gives zeros.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  uint32_t Dword() { return Word() | (static_cast<uint32_t>(Word()) << 16); }
  // Up to `count` bytes (fewer when the input ends first).
  std::vector<uint8_t> Bytes(size_t count) {
    const size_t taken = std::min(count, Remaining());
    std::vector<uint8_t> bytes(data_ + position_, data_ + position_ + taken);
    position_ += taken;
    return bytes;
  }
  std::vector<uint8_t> Rest() { return Bytes(Remaining()); }
  size_t Remaining() const { return size_ - position_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// Every byte of simulated memory the module was not handed is poisoned, not only the red zones: the targets
// read nothing of a boot's memory once the next boot began.
inline void CloseUnhandedMemory() {
  static const bool closed = (sim::CloseUnhandedMemory(true), true);
  (void)closed;
}

// With PEISIM_FUZZ_IMAGE set to the shipped image (build/host/target-image/target/ProcessorPolicyPeim.efi),
// every boot runs a second time under the image engine and must end the same: outcome, status, publications,
// virtual time and every published byte (a word that points into each boot's own module code, a callback,
// compares as such). A difference is a finding of the image (or of the engine).
inline const std::vector<uint8_t>* EngineImage() {
  static const std::optional<std::vector<uint8_t>> image = []() -> std::optional<std::vector<uint8_t>> {
    const char* path = std::getenv("PEISIM_FUZZ_IMAGE");
    if (path == nullptr || *path == 0) return std::nullopt;
    return sim::ReadBinaryFile(path);
  }();
  return image ? &*image : nullptr;
}

// The bytes of the microcode copy (while the boot's memory is there).
inline std::vector<uint8_t> CopyBytes(const std::optional<sim::MicrocodeCopy>& copy) {
  if (!copy || copy->size == 0) return {};
  const auto* at = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(copy->address));
  return {at, at + copy->size};
}

inline bool InsideCode(const sim::BootResult& boot, uint32_t value) {
  return value - boot.codeBase < boot.codeSize;
}

// How much of a boot the image must repeat. Where the module is handed a list whose lying lengths lead
// its walks into memory the boot itself filled later (the foundation's pool blocks, holding addresses of
// the module's own code and data), what the walk meets depends on where each engine placed the module: the
// boots may then differ in what that walk found (a cache or not, so the time; a record or not) and only
// their outcome, status and publication count are held equal.
enum class EngineComparison { Everything, OutcomeOnly };

inline void CheckSameOnBothEngines(const sim::BootResult& host, const sim::BootResult& image,
                                   EngineComparison comparison = EngineComparison::Everything) {
  if (host.outcome != image.outcome || host.detail != image.detail)
    Violated(fmt::format("engines: outcome {} ({}) on the host build, {} ({}) in the image",
                         sim::OutcomeName(host.outcome), host.detail, sim::OutcomeName(image.outcome),
                         image.detail));
  if (host.statusKnown != image.statusKnown || host.status != image.status)
    Violated(fmt::format("engines: status {:#x} on the host build, {:#x} in the image", host.status,
                         image.status));
  if (comparison == EngineComparison::OutcomeOnly) {
    if (host.publications != image.publications)
      Violated(fmt::format("engines: {} publications on the host build, {} in the image", host.publications,
                           image.publications));
    return;
  }
  if (host.publications != image.publications || host.virtualTimeNs != image.virtualTimeNs)
    Violated(fmt::format("engines: {} publications at {} ns on the host build, {} at {} ns in the image",
                         host.publications, host.virtualTimeNs, image.publications, image.virtualTimeNs));
  if (host.blocks.size() != image.blocks.size()) Violated("engines: a different number of blocks");
  for (size_t b = 0; b < host.blocks.size(); ++b) {
    const auto& a = host.blocks[b].bytes;
    const auto& i = image.blocks[b].bytes;
    if (host.blocks[b].name != image.blocks[b].name || a.size() != i.size())
      Violated(fmt::format("engines: block {} differs in name or size", host.blocks[b].name));
    for (size_t at = 0; at < a.size(); ++at) {
      if (a[at] == i[at]) continue;
      const size_t word = at & ~size_t{3};
      uint32_t valueA = 0, valueI = 0;
      if (word + 4 <= a.size()) {
        std::memcpy(&valueA, &a[word], 4);
        std::memcpy(&valueI, &i[word], 4);
      }
      if (word + 4 <= a.size() && InsideCode(host, valueA) && InsideCode(image, valueI)) continue;
      Violated(fmt::format("engines: {} byte {:#x} is {:#04x} on the host build, {:#04x} in the image",
                           host.blocks[b].name, at, a[at], i[at]));
    }
  }
}

// The microcode copy is checked at the end of the boot, while the boot's memory is there; `copyOut`, when
// given, receives it. `comparison`, when given, says from the host build's boot (its memory still there)
// how much of it the image must repeat.
inline sim::BootResult BootWith(
    std::function<void(sim::Machine&)> prepare, const sim::PlatformDescription& description = BasePlatform(),
    std::optional<sim::MicrocodeCopy>* copyOut = nullptr,
    const std::function<EngineComparison(const sim::BootResult&)>& comparison = {}) {
  CloseUnhandedMemory();
  sim::BootOptions options;
  options.trace = false;
  options.reports = false;  // the reports cost time; what the checks need is read from the devices
  std::optional<sim::MicrocodeCopy> hostCopy;
  std::vector<uint8_t> hostCopyBytes;
  options.inspect = [&](const sim::Machine& machine) {
    std::optional<sim::MicrocodeCopy> copy = MicrocodeCopyOf(machine);
    CheckMicrocodeCopy(copy);
    hostCopyBytes = CopyBytes(copy);
    hostCopy = copy;
    if (copyOut != nullptr) *copyOut = copy;
  };
  options.prepare = std::move(prepare);
  sim::BootResult result = sim::Boot(description, options);
  if (const std::vector<uint8_t>* image = EngineImage()) {
    sim::BootOptions imageOptions = options;
    // The image reads flash as memory, so the region records no requested patch for its copy to equal:
    // the copy must be the host build's instead, at the same place, byte for byte.
    imageOptions.inspect = [&](const sim::Machine& machine) {
      const std::optional<sim::MicrocodeCopy> copy = MicrocodeCopyOf(machine);
      if (copy.has_value() != hostCopy.has_value() ||
          (copy && (copy->address != hostCopy->address || CopyBytes(copy) != hostCopyBytes)))
        Violated("engines: the image's microcode copy is not the host build's");
    };
    const EngineComparison scope = comparison ? comparison(result) : EngineComparison::Everything;
    CheckSameOnBothEngines(result, sim::BootImage(description, imageOptions, *image), scope);
  }
  return result;
}

// A boot without the fuzzed input, once per process: what every field the input cannot reach must hold.
struct Reference {
  std::vector<sim::BlockSnapshot> blocks;
  uint64_t timeNs = 0;
};

inline Reference TakeReference(std::function<void(sim::Machine&)> prepare,
                               const sim::PlatformDescription& description = BasePlatform()) {
  const sim::BootResult result = BootWith(std::move(prepare), description);
  CheckPublished(result);
  return {result.blocks, result.virtualTimeNs};
}

inline std::vector<uint8_t> LittleEndian(uint64_t value, size_t bytes) {
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

}  // namespace fuzz
