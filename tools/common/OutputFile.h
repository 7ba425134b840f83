// Output files of the command-line tools, written so that a failure leaves nothing half-written.
#pragma once

#include <memory>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace output_file {

// A file that cannot be written; the message names it and says why.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes all of `contents` to the descriptor `fd`, again after an interruption; false with errno set
// otherwise.
bool WriteAll(int fd, const std::string& contents);

// A buffered stream over a file descriptor that keeps the first write error: a full disk or a closed
// descriptor is reported with its own cause when the writer asks, not lost in a stream's failbit.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd);
  DescriptorBuffer(const DescriptorBuffer&) = delete;
  DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;
  // Writes what is buffered; false when this or an earlier write failed.
  bool Flush();
  // The errno of the first failed write (0: none).
  int ErrorNumber() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize count) override;
  int sync() override;

 private:
  int fd_;
  int error_ = 0;
  std::vector<char> buffer_;
};

// The text a write error gives: a closed descriptor says so, anything else is the system's message.
std::string WriteErrorText(int errorNumber);

// One output file, written through Stream(). A regular file (or a missing one) is written whole or not at
// all: into a fresh temporary file created exclusively beside it, which Commit() renames over it; an
// Output destroyed before that removes the temporary and leaves the file as it was. A device or FIFO is
// written directly, a symbolic link is followed to its target, and "-" is standard output
// (`standardOutput`, or std::cout).
class Output {
 public:
  explicit Output(const std::string& file, std::ostream* standardOutput = nullptr);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  std::ostream& Stream() { return *stream_; }
  // Everything written reaches the file system (the temporary flushed, synced and closed), so that only
  // the rename is left; throws Error naming the file. Several files are made all or nothing by finishing
  // each before committing any.
  void Finish();
  // Finishes when not yet done, then puts the file in place.
  void Commit();

 private:
  [[noreturn]] void Fail(int errorNumber);
  std::string file_;
  std::string target_;     // the path after following links
  std::string temporary_;  // empty when written directly
  int fd_ = -1;
  bool finished_ = false;
  bool committed_ = false;
  std::ostream* standardOutput_ = nullptr;
  std::unique_ptr<DescriptorBuffer> buffer_;
  std::unique_ptr<std::ostream> ownStream_;
  std::ostream* stream_ = nullptr;
};

// Writes a whole output file by the rules of Output.
void WriteFileAtomically(const std::string& file, const std::string& contents,
                         std::ostream* standardOutput = nullptr);

// Whether two names stand for one regular file (the same device and inode, links followed; or the same
// name of a file not made yet): an output that is also an input would destroy it. A device or FIFO is not.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace output_file
