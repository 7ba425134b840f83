#include "Sha256Peer.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

namespace test {

namespace {

// A temporary directory that is removed with everything in it.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "peim-sha256-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct PipeCloser {
  void operator()(FILE* pipe) const { pclose(pipe); }
};

}  // namespace

std::vector<std::string> Sha256sumDigests(const std::vector<std::vector<uint8_t>>& messages) {
  if (messages.empty()) return {};
  TemporaryDirectory directory;
  // File names are ours alone (m00000, m00001, ...), and the directory comes from mkdtemp: nothing from
  // outside reaches the command line.
  std::string command = fmt::format("cd '{}' && sha256sum --binary --", directory.Path().string());
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string name = fmt::format("m{:05}", i);
    std::ofstream file(directory.Path() / name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(messages[i].data()),
               static_cast<std::streamsize>(messages[i].size()));
    if (!file) throw std::runtime_error("cannot write " + name);
    command += " " + name;
  }
  // The peer is a separate program on purpose: the digest it prints shares no code with the module.
  // NOLINTNEXTLINE(cert-env33-c)
  std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
  if (!pipe) throw std::runtime_error("cannot run sha256sum");

  std::map<std::string, std::string> byName;
  char line[256];
  while (std::fgets(line, sizeof(line), pipe.get()) != nullptr) {
    // "<64 hex digits> *<name>\n"
    std::string text(line);
    if (text.size() < 67) continue;
    std::string name = text.substr(66);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    byName[name] = text.substr(0, 64);
  }
  const int status = pclose(pipe.release());
  if (status != 0) throw std::runtime_error(fmt::format("sha256sum failed (status {})", status));

  std::vector<std::string> digests;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto found = byName.find(fmt::format("m{:05}", i));
    if (found == byName.end())
      throw std::runtime_error(fmt::format("sha256sum printed no digest for m{:05}", i));
    digests.push_back(found->second);
  }
  return digests;
}

std::string Sha256sumDigest(const std::vector<uint8_t>& message) {
  return Sha256sumDigests({message}).front();
}

std::string HexOf(const uint8_t* bytes, size_t size) {
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) hex += fmt::format("{:02x}", bytes[i]);
  return hex;
}

}  // namespace test
