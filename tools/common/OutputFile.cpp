// Output files of the command-line tools. A regular file (or a missing one) is replaced whole or not at all:
// the contents go to a fresh temporary file beside it, created exclusively, which is then renamed over it.
// Anything else that can be opened for writing (a device such as /dev/null, a FIFO, a terminal) is written
// directly: renaming over it would replace the node itself. A symbolic link is followed to its target.
#include "OutputFile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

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

void WriteFileAtomically(const std::string& file, const std::string& contents, std::ostream* standardOutput) {
  auto fail = [&](const std::string& why) { return Error(fmt::format("cannot write '{}': {}", file, why)); };
  if (file == "-") {
    std::ostream& stream = standardOutput != nullptr ? *standardOutput : std::cout;
    stream.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    stream.flush();
    if (!stream) throw fail("standard output is closed");
    return;
  }
  if (file.empty() || fs::path(file).filename().empty()) throw fail("not a file name");
  const fs::path target = FollowLinks(file, file);

  struct stat status {};
  const bool exists = ::stat(target.c_str(), &status) == 0;
  if (!exists && errno != ENOENT) throw fail(std::strerror(errno));
  if (exists && S_ISDIR(status.st_mode)) throw fail("it is a directory");
  if (exists && !S_ISREG(status.st_mode)) {
    // A device, FIFO or socket: the data is for whatever is behind it.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw fail(std::strerror(errno));
    const bool written = WriteAll(fd, contents);
    const int error = errno;
    ::close(fd);
    if (!written) throw fail(std::strerror(error));
    return;
  }

  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string temporary = (folder / fmt::format(".{}.XXXXXX", target.filename().string())).string();
  const int fd = ::mkstemp(temporary.data());  // O_CREAT | O_EXCL: never an existing file or link
  if (fd < 0) throw fail(std::strerror(errno));
  auto discard = [&](int error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail(std::strerror(error));
  };
  // The replaced file keeps its permissions; a new one gets those open() would give it.
  if (::fchmod(fd, exists ? (status.st_mode & 07777) : NewFileMode()) != 0) throw discard(errno);
  if (!WriteAll(fd, contents) || ::fsync(fd) != 0) throw discard(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw fail(std::strerror(error));
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw fail(std::strerror(error));
  }
}

}  // namespace output_file
