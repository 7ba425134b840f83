// Digests the simulator and the tools compute about what the module did, with the system's libcrypto
// (loaded on the first digest that needs it) or, for the files compiled in, by the build: implementations
// independent of the module's own SHA-256, so that a report can catch a fault there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// The SHA-256 of `size` bytes at `data`, as 64 lower-case hex digits.
std::string Sha256Hex(const uint8_t* data, size_t size);

}  // namespace sim
