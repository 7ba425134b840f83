// The microcode update files under platforms/, as the builder makes them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "MicrocodeBuilder.h"

namespace test {

// Name under platforms/ and the builder of each file.
inline std::vector<std::pair<std::string, MicrocodeBuilder>> PlatformMicrocodeFiles() {
  return {
      // A patch for the other processor of the family: the search steps over it (0x1400 bytes -> +0x1800).
      {"microcode/sig-406e3-rev-c6.bin", MicrocodeBuilder()
                                             .Signature(0x000406E3)
                                             .Revision(0xC6)
                                             .Date(0x09152026)
                                             .Flags(0xC0)
                                             .DataSize(0x13D0, 0x406E3)},
      // The default processor's patch (CPUID 0x506E3, platform id 1), newer than the loaded 0xC2; 0x2400
      // bytes
      // with an extended table naming a sibling stepping.
      {"microcode/sig-506e3-rev-c6.bin", MicrocodeBuilder()
                                             .Signature(0x000506E3)
                                             .Revision(0xC6)
                                             .Date(0x09152026)
                                             .Flags(0x36)
                                             .DataSize(0x23B0, 0x506E3)
                                             .Extended({{0x000506E2, 0x36}})},
  };
}

}  // namespace test
