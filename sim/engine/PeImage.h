// The module's image as a foundation loads it: a PE32 (or its TE form) for IA32 that imports nothing,
// its sections placed at their offsets in a buffer of the image's size and its base relocations applied
// for the address the buffer will run at. The headers and sections are read by the one PE32/TE reader of
// the host (formats/image/PeImage.h); what is here is what the engine demands of them and the placing.
// Folder engine/: the image engine (the shipped image run in a CPU emulator against the simulated platform).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// A file that is not an image the engine can run; the message is one line naming what was wrong.
struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ImageSection {
  std::string name;
  uint32_t offset = 0;  // from the image's base
  uint32_t size = 0;    // in memory
  bool code = false;
};

struct LoadedImage {
  bool terse = false;        // the TE form
  uint32_t imageSize = 0;    // bytes from the base to the end of the last section
  uint32_t entryOffset = 0;  // of the entry point, from the base
  uint32_t linkedBase = 0;   // the base the image was linked for
  std::vector<ImageSection> sections;
  std::vector<uint32_t> relocations;  // offsets of the 32-bit words that move with the base
};

// Reads and checks an image; throws ImageError.
LoadedImage ParseImage(const std::vector<uint8_t>& file);
// Writes the image's bytes into `memory` (imageSize bytes, zero-filled beyond each section's file data) as
// they are at `base`.
void PlaceImage(const std::vector<uint8_t>& file, const LoadedImage& image, uint32_t base, uint8_t* memory);

}  // namespace sim
