#include "ImageCalls.h"

#include <Zydis/Zydis.h>
#include <fmt/format.h>

#include <optional>

#include "ImageStack.h"
#include "image/PeImage.h"
#include "reports/FunctionTrace.h"

namespace peisim {

std::filesystem::path MapBeside(const std::filesystem::path& image) {
  return std::filesystem::path(image).replace_extension(".map");
}

ImageCalls::ImageCalls(const std::vector<uint8_t>& image, const std::filesystem::path& map) {
  const std::vector<MapRoutine> routines = RoutinesFromMap(map);
  if (routines.empty()) return;
  std::optional<pe_image::Image> parsed;
  try {
    parsed.emplace(pe_image::Image::Parse(image));
  } catch (const pe_image::FormatError&) {
    return;  // an image the engine cannot run: its boot ends before any routine does
  }
  ZydisDecoder decoder;
  ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
  for (const MapRoutine& routine : routines) {
    // Each routine's code decoded from its start to its end: the image's code holds no data (it has no
    // jump tables), so every return instruction of the routine is found.
    std::span<const uint8_t> code;
    try {
      code = parsed->At(routine.address, routine.size);
    } catch (const pe_image::FormatError&) {
      continue;  // not in this image: a map of another build
    }
    // Only the routines whose calls the host build records too, so that both timelines show the same
    // functions; the returns of every routine are watched (a routine left out may return for one that
    // tail-jumped to it).
    const std::string name = sim::TimelineName(sim::Demangle(routine.symbol));
    if (sim::HostBuildRecords(name)) names_.emplace(routine.address, name);
    for (uint32_t at = 0; at < code.size();) {
      ZydisDecodedInstruction instruction;
      if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, nullptr, code.data() + at, code.size() - at,
                                                      &instruction)))
        break;
      if (instruction.mnemonic == ZYDIS_MNEMONIC_RET) returns_.insert(routine.address + at);
      at += instruction.length;
    }
  }
  for (const auto& [offset, name] : names_) watch_.offsets.push_back(offset);
  watch_.offsets.insert(watch_.offsets.end(), returns_.begin(), returns_.end());
  watch_.reached = [this](uint32_t offset, uint32_t esp) { Reached(offset, esp); };
  // A routine that jumps to host code (a service) returns through it, past every return watched.
  watch_.returned = [this](uint32_t esp) { Return(esp); };
}

const sim::CodeWatch& ImageCalls::Watch() {
  frames_.clear();
  events_.clear();
  return watch_;
}

void ImageCalls::Reached(uint32_t offset, uint32_t esp) {
  const sim::Machine* machine = sim::Machine::ActiveOrNull();
  const uint64_t now = machine != nullptr ? machine->NowNs() : 0;
  const auto function = [](uint32_t routine) { return reinterpret_cast<const void*>(uintptr_t{routine}); };
  if (names_.count(offset) != 0) {
    frames_.push_back({offset, esp});
    events_.push_back({function(offset), now, true});
  }
  // The return pops the address the routine was entered with; a routine tail-jumped to from it was
  // entered with the same one and ends with it.
  if (returns_.count(offset) != 0) Return(esp);
}

void ImageCalls::Return(uint32_t esp) {
  const sim::Machine* machine = sim::Machine::ActiveOrNull();
  const uint64_t now = machine != nullptr ? machine->NowNs() : 0;
  while (!frames_.empty() && frames_.back().esp <= esp) {
    events_.push_back({reinterpret_cast<const void*>(uintptr_t{frames_.back().routine}), now, false});
    frames_.pop_back();
  }
}

std::string ImageCalls::Name(const void* function) const {
  const auto offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(function));
  const auto found = names_.find(offset);
  return found != names_.end() ? found->second : fmt::format("image+{:#x}", offset);
}

}  // namespace peisim
