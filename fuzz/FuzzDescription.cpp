// peisim's own inputs, as a user gives them to `peisim boot`: a platform description, --define changes and
// a Setup image file. Whatever they hold, the command ends with success or with exit status 2 and one line
// naming the problem, nothing printed before it; status 1 (an unexpected exception) or a crash is a fault.
//
// Input: the description's text, a NUL, the --define changes one per line (KEY=VALUE), a NUL, then the
// Setup file's bytes (any size). Without the first NUL the whole input is the description; an empty
// description boots the embedded default platform; without the second NUL there is no --setup.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Commands.h"
#include "machine/Config.h"

namespace {

namespace fs = std::filesystem;

// A private folder holding the files the input becomes; the default platform's files are linked into it,
// so that a description derived from the default one finds its microcode files by their relative names.
// Removed when the process exits (its own destructor: a handler registered while the folder was being made
// would run after the folder's path is gone).
class ScratchFolder {
 public:
  ScratchFolder() {
    // In memory when the system has a memory file system: every input rewrites these files, and a disk
    // file system may flush a file that is truncated and written again when it is closed.
    std::error_code unusable;
    const fs::path base = fs::is_directory("/dev/shm", unusable) && ::access("/dev/shm", W_OK) == 0
                              ? fs::path("/dev/shm")
                              : fs::temp_directory_path();
    std::string pattern = (base / "fuzz-description-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    for (const auto& entry : fs::directory_iterator(sim::PlatformDescription::DefaultBaseDirectory())) {
      fs::create_symlink(entry.path(), path_ / entry.path().filename());
    }
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

const fs::path& WorkFolder() {
  static const ScratchFolder folder;
  return folder.Path();
}

// Writes the file unless it already holds these bytes: inputs that differ only in another part (about four
// in ten repeat a recent description) leave it as it is, and a rewrite costs the file system its pages.
void WriteWhole(const fs::path& file, std::string_view bytes) {
  static std::map<fs::path, std::string> written;
  std::string& last = written[file];
  if (fs::exists(file) && last == bytes) return;
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!stream) std::abort();
  last.assign(bytes);
}

[[noreturn]] void Violated(const std::string& what, const std::string& err) {
  // Nothing is left to do if stderr cannot take the lines: the abort reports the broken contract anyway.
  (void)std::fprintf(stderr, "contract broken: %s\nstderr was: %s\n", what.c_str(), err.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t firstNul = input.find('\0');
  const std::string_view description = input.substr(0, firstNul);
  std::string_view defines, setup;
  bool haveSetup = false;
  if (firstNul != std::string_view::npos) {
    defines = input.substr(firstNul + 1);
    if (const size_t secondNul = defines.find('\0'); secondNul != std::string_view::npos) {
      setup = defines.substr(secondNul + 1);
      defines = defines.substr(0, secondNul);
      haveSetup = true;
    }
  }

  const fs::path& folder = WorkFolder();
  std::vector<std::string> arguments = {"peisim", "boot"};
  if (!description.empty()) {
    WriteWhole(folder / "platform.toml", description);
    arguments.insert(arguments.end(), {"--platform", (folder / "platform.toml").string()});
  }
  if (haveSetup) {
    WriteWhole(folder / "setup.bin", setup);
    arguments.insert(arguments.end(), {"--setup", (folder / "setup.bin").string()});
  }
  std::istringstream lines{std::string(defines)};
  int count = 0;
  for (std::string line; std::getline(lines, line) && count < 16;) {
    if (line.empty()) continue;
    arguments.insert(arguments.end(), {"--define", line});
    ++count;
  }
  // The built-in TPM only: a fuzzed description must not start a software TPM process per input.
  arguments.insert(arguments.end(), {"--define", "tpm.backend=\"builtin\""});

  std::vector<const char*> argv;
  argv.reserve(arguments.size());
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  std::ostringstream out, err;
  const int status = peisim::Run(static_cast<int>(argv.size()), argv.data(), out, err);
  const std::string errors = err.str();
  if (status == 0) return 0;
  if (status != 2) Violated("exit status " + std::to_string(status) + " (expected 0 or 2)", errors);
  if (!out.str().empty()) Violated("output printed before the error", errors);
  if (errors.empty() || errors.find('\n') != errors.size() - 1) Violated("the error is not one line", errors);
  return 0;
}
