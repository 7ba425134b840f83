// SHA-256 digests as the system's sha256sum (coreutils) computes them, so that the module's digest is
// checked against an independent implementation rather than against values of our own making.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test {

// One lower-case hex digest per message, in order. Each message is written to a file of a fresh temporary
// directory and sha256sum runs once over all of them. Throws std::runtime_error when that fails.
std::vector<std::string> Sha256sumDigests(const std::vector<std::vector<uint8_t>>& messages);
std::string Sha256sumDigest(const std::vector<uint8_t>& message);

// Lower-case hex of a byte buffer, as sha256sum prints a digest.
std::string HexOf(const uint8_t* bytes, size_t size);

}  // namespace test
