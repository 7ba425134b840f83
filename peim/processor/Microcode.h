// Finds the microcode patch for the running processor in the flash microcode region and copies it to pages.
#pragma once

#include <cstdint>

constexpr uint32_t kMicrocodeRegionStart = 0xFFDA0000;
constexpr uint32_t kMicrocodeRegionEnd = 0xFFE40000;  // exclusive

uint64_t FindMicrocodePatch();
uint8_t MicrocodePatchMatches(const uint8_t* header, uint32_t signature, const uint32_t* loadedRevision);
