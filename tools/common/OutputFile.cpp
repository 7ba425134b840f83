// Output files of the command-line tools. A regular file (or a missing one) is replaced whole or not at all:
// the contents go to a fresh temporary file beside it, created exclusively, which is then renamed over it.
// Anything else that can be opened for writing (a device such as /dev/null, a FIFO, a terminal) is written
// directly: renaming over it would replace the node itself. A symbolic link is followed to its target.
#include "OutputFile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace output_file {

namespace {

namespace fs = std::filesystem;

// The path a name finally stands for: symbolic links followed (a dangling one to the file it would
// create), a missing path left as it is.
fs::path FollowLinks(const fs::path& file, const std::string& shown) {
  fs::path path = file;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    std::error_code error;
    const fs::path target = fs::read_symlink(path, error);
    if (error) throw Error(fmt::format("cannot write '{}': {}", shown, error.message()));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  throw Error(fmt::format("cannot write '{}': too many levels of symbolic links", shown));
}

// The mode a new file gets from open(): 0666 less the process's umask.
mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// The temporary's name beside `name`: a dot, the name, a dot and six random characters, the name cut (at a
// character boundary) so that the whole stays within the longest name a folder entry may have.
std::string TemporaryName(const std::string& name) {
  constexpr size_t kSuffix = 1 + 1 + 6;  // ".", ".", "XXXXXX"
  size_t keep = std::min(name.size(), static_cast<size_t>(NAME_MAX) - kSuffix);
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return "." + name.substr(0, keep) + ".XXXXXX";
}

constexpr size_t kBufferBytes = 64 * 1024;

}  // namespace

bool WriteAll(int fd, const std::string& contents) {
  size_t written = 0;
  while (written < contents.size()) {
    const ssize_t now = ::write(fd, contents.data() + written, contents.size() - written);
    if (now < 0 && errno == EINTR) continue;
    if (now <= 0) return false;
    written += static_cast<size_t>(now);
  }
  return true;
}

std::string WriteErrorText(int errorNumber) {
  return errorNumber == EBADF ? "it is closed" : std::strerror(errorNumber);
}

DescriptorBuffer::DescriptorBuffer(int fd) : fd_(fd), buffer_(kBufferBytes) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

bool DescriptorBuffer::Flush() {
  if (error_ == 0 && pptr() != pbase()) {
    if (!WriteAll(fd_, std::string(pbase(), pptr()))) error_ = errno != 0 ? errno : EIO;
  }
  setp(buffer_.data(), buffer_.data() + buffer_.size());  // after an error, later bytes are dropped
  return error_ == 0;
}

DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type c) {
  if (!Flush()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize DescriptorBuffer::xsputn(const char* data, std::streamsize count) {
  if (error_ != 0) return 0;
  const auto room = static_cast<std::streamsize>(epptr() - pptr());
  if (count <= room) {
    std::memcpy(pptr(), data, static_cast<size_t>(count));
    pbump(static_cast<int>(count));
    return count;
  }
  // Larger than the room left: what is buffered, then the data itself.
  if (!Flush() || !WriteAll(fd_, std::string(data, static_cast<size_t>(count)))) {
    if (error_ == 0) error_ = errno != 0 ? errno : EIO;
    return 0;
  }
  return count;
}

int DescriptorBuffer::sync() {
  return Flush() ? 0 : -1;
}

Output::Output(const std::string& file, std::ostream* standardOutput) : file_(file) {
  if (file == "-") {
    stream_ = standardOutput != nullptr ? standardOutput : &std::cout;
    return;
  }
  auto fail = [&](const std::string& why) { return Error(fmt::format("cannot write '{}': {}", file, why)); };
  if (file.empty() || fs::path(file).filename().empty()) throw fail("not a file name");
  const fs::path target = FollowLinks(file, file);
  target_ = target.string();

  struct stat status {};
  const bool exists = ::stat(target.c_str(), &status) == 0;
  if (!exists && errno != ENOENT) throw fail(std::strerror(errno));
  if (exists && S_ISDIR(status.st_mode)) throw fail("it is a directory");
  if (exists && !S_ISREG(status.st_mode)) {
    // A device, FIFO or socket: the data is for whatever is behind it.
    fd_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) throw fail(std::strerror(errno));
  } else {
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    temporary_ = (folder / TemporaryName(target.filename().string())).string();
    fd_ = ::mkstemp(temporary_.data());  // O_CREAT | O_EXCL: never an existing file or link
    if (fd_ < 0) {
      temporary_.clear();
      throw fail(std::strerror(errno));
    }
    // The replaced file keeps its permissions; a new one gets those open() would give it.
    if (::fchmod(fd_, exists ? (status.st_mode & 07777) : NewFileMode()) != 0) Fail(errno);
  }
  buffer_ = std::make_unique<DescriptorBuffer>(fd_);
  ownStream_ = std::make_unique<std::ostream>(buffer_.get());
  stream_ = ownStream_.get();
}

Output::~Output() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

void Output::Fail(int errorNumber) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  throw Error(fmt::format("cannot write '{}': {}", file_, std::strerror(errorNumber)));
}

void Output::Finish() {
  if (finished_) return;
  if (buffer_ == nullptr) {
    // Standard output: a failure there is the program's to report when it ends, with its cause.
    stream_->flush();
    finished_ = true;
    return;
  }
  if (!buffer_->Flush()) Fail(buffer_->ErrorNumber());
  if (!temporary_.empty() && ::fsync(fd_) != 0) Fail(errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) Fail(errno);
  finished_ = true;
}

void Output::Commit() {
  Finish();
  if (!temporary_.empty() && std::rename(temporary_.c_str(), target_.c_str()) != 0) Fail(errno);
  committed_ = true;
}

void WriteFileAtomically(const std::string& file, const std::string& contents, std::ostream* standardOutput) {
  Output output(file, standardOutput);
  output.Stream().write(contents.data(), static_cast<std::streamsize>(contents.size()));
  output.Commit();
}

bool SameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty() || a == "-" || b == "-") return false;
  // Only a regular file is destroyed by being written: a device or FIFO may well be both.
  struct stat first {
  }, second{};
  const bool firstExists = ::stat(a.c_str(), &first) == 0;
  if (a == b) return !firstExists || S_ISREG(first.st_mode);  // one name, perhaps of a file still to be made
  return firstExists && ::stat(b.c_str(), &second) == 0 && S_ISREG(first.st_mode) &&
         S_ISREG(second.st_mode) && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace output_file
