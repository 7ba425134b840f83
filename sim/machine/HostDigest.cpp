#include "machine/HostDigest.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "machine/DescriptionTree.h"

namespace sim {

namespace {

// libcrypto is loaded on the first digest a report asks for, not with the program: most runs (fuzzers,
// explain's probes, boots without device reports) never need one. Its SHA-256 steps are called directly:
// the generic digest interface (and the one-shot SHA256, built on it) first reads the library's
// configuration and sets up its providers and algorithm tables, which cost a short run more than the
// rest of its boot.
struct Sha256Steps {
  int (*init)(void* context) = nullptr;
  int (*update)(void* context, const void* data, size_t size) = nullptr;
  int (*final)(unsigned char* digest, void* context) = nullptr;
};

const Sha256Steps& LoadSha256() {
  static Sha256Steps steps;
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [] {
    void* library = ::dlopen(HOST_LIBCRYPTO_SONAME, RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      error = std::string("cannot load libcrypto for a SHA-256 digest: ") + (why ? why : "not found") +
              " (apt-get install libssl3:i386)";
      return;
    }
    steps.init = reinterpret_cast<int (*)(void*)>(::dlsym(library, "SHA256_Init"));
    steps.update = reinterpret_cast<int (*)(void*, const void*, size_t)>(::dlsym(library, "SHA256_Update"));
    steps.final = reinterpret_cast<int (*)(unsigned char*, void*)>(::dlsym(library, "SHA256_Final"));
    if (steps.init == nullptr || steps.update == nullptr || steps.final == nullptr)
      error = "libcrypto has no SHA256_Init, SHA256_Update and SHA256_Final";
  });
  if (!error.empty()) throw std::runtime_error(error);
  return steps;
}

}  // namespace

std::string Sha256Hex(const uint8_t* data, size_t size) {
  // The files compiled in with the default description (its microcode updates, which its reports digest)
  // had their digests computed by the build, with CMake's own SHA-256: a default boot loads no library.
  const auto [files, count] = EmbeddedPlatformFiles();
  for (size_t i = 0; i < count; ++i) {
    if (files[i].size == size && size != 0 && std::memcmp(files[i].bytes, data, size) == 0)
      return files[i].sha256;
  }
  const Sha256Steps& steps = LoadSha256();
  // The library's context (112 bytes on this architecture), with room to spare.
  alignas(16) unsigned char context[256];
  unsigned char digest[32];
  if (steps.init(context) != 1 || steps.update(context, data, size) != 1 || steps.final(digest, context) != 1)
    throw std::runtime_error("libcrypto could not compute a SHA-256 digest");
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  return text;
}

}  // namespace sim
