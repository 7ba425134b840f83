// The module's function calls when the image engine boots it, for a timeline. The host build reports its
// functions' entries and exits through compiler instrumentation; the image has none, so the engine
// watches the routines its linker map lists: the first instruction of each is an entry, each return
// instruction in it an exit of the routine entered with that stack pointer. A tail jump into another
// routine (entered with the stack pointer of the one that jumped) nests in it and ends with it, as the
// same call does in the host build; one that jumps to host code ends when that returns to the host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/ImageEngine.h"
#include "machine/FunctionRecorder.h"

namespace peisim {

class ImageCalls {
 public:
  // The routines of `map` (none when the file does not exist) in `image`, a PE32 or TE file's bytes; throws
  // std::runtime_error when the map cannot be read.
  ImageCalls(const std::vector<uint8_t>& image, const std::filesystem::path& map);
  ImageCalls(const ImageCalls&) = delete;
  ImageCalls& operator=(const ImageCalls&) = delete;

  // Whether the map named any routine.
  bool Empty() const { return names_.empty(); }
  // The watch that records one boot's calls (those of the boot before are dropped).
  const sim::CodeWatch& Watch();
  // The calls, in virtual time; a function is the routine's offset in the image (Name gives its name).
  const std::vector<sim::FunctionEvent>& Events() const { return events_; }
  // As the host build's timeline names its functions: demangled, without the compiler's clone suffix.
  std::string Name(const void* function) const;

 private:
  struct Frame {
    uint32_t routine;
    uint32_t esp;  // at its entry: where its return address lies
  };
  void Reached(uint32_t offset, uint32_t esp);
  // Ends the routines entered at or below `esp`.
  void Return(uint32_t esp);

  std::map<uint32_t, std::string> names_;  // by offset
  std::set<uint32_t> returns_;             // offsets of return instructions
  sim::CodeWatch watch_;
  std::vector<Frame> frames_;
  std::vector<sim::FunctionEvent> events_;
};

// The linker map written beside an image: F with the extension .map (a TE form's is its PE32's).
std::filesystem::path MapBeside(const std::filesystem::path& image);

}  // namespace peisim
