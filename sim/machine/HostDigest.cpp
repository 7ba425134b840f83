#include "machine/HostDigest.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace sim {

std::string Sha256Hex(const uint8_t* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    throw std::runtime_error("libcrypto could not compute a SHA-256 digest");
  }
  std::string text;
  text.reserve(64);
  for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
  return text;
}

}  // namespace sim
