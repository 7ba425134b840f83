/*
 * Each message becomes one numbered file in a temporary directory, one sha256sum process reads
 * them all, and its output is parsed into a map from file name to digest. Digests are then picked
 * by file name in message order, so the order of the output lines does not matter. The directory
 * lives until the function returns or throws, which covers the whole run of the child process.
 */
#include "Sha256Peer.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "ProgramRun.h"

namespace test {

namespace {

// A temporary directory that is removed with everything in it.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    // mkdtemp replaces the six X's in place, so the pattern has to be a writable string and path_
    // is taken only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "peim-sha256-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    // The overload with an error code does not throw for a failed removal; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::vector<std::string> Sha256sumDigests(const std::vector<std::vector<uint8_t>>& messages) {
  // Without a file operand sha256sum would read standard input instead.
  if (messages.empty()) return {};
  TemporaryDirectory directory;
  std::vector<std::string> files, arguments = {"--binary", "--"};
  for (size_t i = 0; i < messages.size(); ++i) {
    files.push_back((directory.Path() / fmt::format("m{:05}", i)).string());
    std::ofstream file(files.back(), std::ios::binary);
    file.write(reinterpret_cast<const char*>(messages[i].data()),
               static_cast<std::streamsize>(messages[i].size()));
    if (!file) throw std::runtime_error("cannot write " + files.back());
    arguments.push_back(files.back());
  }
  // The peer is a separate program on purpose: the digest it prints shares no code with the module.
  const std::optional<std::string> sha256sum = FindOnPath("sha256sum");
  if (!sha256sum) throw std::runtime_error("cannot run sha256sum: not on the PATH");
  const ProgramOutput run = RunProgram(*sha256sum, arguments);
  if (run.status != 0) throw std::runtime_error(fmt::format("sha256sum failed (status {})", run.status));

  // One line per file: "<64 hex digits> *<file>".
  std::map<std::string, std::string> byFile;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    // 64 digits, a space and the '*' take indexes 0 to 65, so the name starts at 66 and a usable
    // line has at least 67 characters.
    if (line.size() < 67) continue;
    byFile[line.substr(66)] = line.substr(0, 64);
  }
  std::vector<std::string> digests;
  for (const std::string& file : files) {
    const auto found = byFile.find(file);
    if (found == byFile.end()) throw std::runtime_error("sha256sum printed no digest for " + file);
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
  // Two digits per byte keep leading zeros: 0x0A becomes "0a".
  for (size_t i = 0; i < size; ++i) hex += fmt::format("{:02x}", bytes[i]);
  return hex;
}

}  // namespace test
