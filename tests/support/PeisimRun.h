// Runs peisim's commands as a user would, capturing what they print and their exit status.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Commands.h"

namespace test {

struct PeisimOutput {
  int status;
  std::string out;
  std::string err;
};

// Calls peisim::Run inside the test process, with string streams in place of the standard ones and
// the program name as argument 0.
inline PeisimOutput RunPeisim(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "peisim");
  // These pointers borrow from the strings in arguments, so that vector must stay unchanged until
  // Run returns.
  std::vector<const char*> argv;
  argv.reserve(arguments.size());
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  std::ostringstream out, err;
  const int code = peisim::Run(static_cast<int>(argv.size()), argv.data(), out, err);
  return {code, out.str(), err.str()};
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b", and empty text gives no
// lines.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// A fresh, empty folder for one test's files, removed afterwards.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    // The process id keeps test processes running at once apart; the counter separates folders
    // within one process.
    path_ = std::filesystem::temp_directory_path() /
            ("peisim-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TemporaryFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  // Names come in no particular order, and subfolders are listed but not entered.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_))
      names.push_back(entry.path().filename());
    return names;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

}  // namespace test
