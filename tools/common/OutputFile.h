// Output files of the command-line tools, written so that a failure leaves nothing half-written.
#pragma once

#include <ostream>
#include <stdexcept>
#include <string>

namespace output_file {

// A file that cannot be written; the message names it and says why.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes all of `contents` to the descriptor `fd`, again after an interruption; false with errno set
// otherwise.
bool WriteAll(int fd, const std::string& contents);

// Writes an output file. A regular file (or a missing one) is written whole or not at all: into a fresh
// temporary file created exclusively beside it, then renamed over it. A device or FIFO is written directly,
// a symbolic link is followed to its target, and "-" is standard output (`standardOutput`, or std::cout).
void WriteFileAtomically(const std::string& file, const std::string& contents,
                         std::ostream* standardOutput = nullptr);

}  // namespace output_file
