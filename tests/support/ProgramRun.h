// Runs a program as a separate process, without a shell: its arguments go to it as they are (no quoting),
// its standard streams are pipes to the test (or a file, or closed), and the test gets its exit status and
// what it printed on each stream.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test {

struct ProgramOutput {
  int status;  // the exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Where the child's standard output goes when the test does not collect it.
struct RunOptions {
  std::optional<std::string> outputFile;        // standard output written to this file (e.g. /dev/full)
  bool closeOutput = false;                     // standard output closed, as a shell's `>&-`
  std::optional<std::string> workingDirectory;  // the folder the child starts in (default: the test's)
};

// One file descriptor, closed when it goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Close(); }
  int Get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Both ends of a pipe, neither inherited by a program the child runs.
struct Pipe {
  Descriptor read, write;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    read = Descriptor(ends[0]);
    write = Descriptor(ends[1]);
  }
};

// The full name of `name` found in PATH, as a shell would find it, or nothing.
inline std::optional<std::string> FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    const size_t colon = folders.find(':');
    const std::string folder(folders.substr(0, colon));
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

namespace detail {

// In the child between fork and exec: only calls that are safe there. Reports errno through `failure`.
[[noreturn]] inline void StartChild(const char* program, char* const* argv, const Pipe& in, const Pipe& out,
                                    const Pipe& err, const Pipe& failure, const RunOptions& options,
                                    const char* outputFile, const char* folder) {
  bool ok = ::dup2(in.read.Get(), STDIN_FILENO) >= 0 && ::dup2(err.write.Get(), STDERR_FILENO) >= 0;
  ok = ok && (folder == nullptr || ::chdir(folder) == 0);
  if (options.closeOutput) {
    ::close(STDOUT_FILENO);
  } else if (outputFile != nullptr) {
    const int fd = ::open(outputFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ok = ok && fd >= 0 && ::dup2(fd, STDOUT_FILENO) >= 0;
  } else {
    ok = ok && ::dup2(out.write.Get(), STDOUT_FILENO) >= 0;
  }
  if (ok) ::execv(program, argv);
  const int error = errno;
  [[maybe_unused]] const ssize_t written = ::write(failure.write.Get(), &error, sizeof error);
  ::_exit(127);
}

}  // namespace detail

// Runs `program` (a path; see FindOnPath) with `arguments`; throws std::runtime_error when it cannot be
// started.
inline ProgramOutput RunProgram(const std::string& program, std::vector<std::string> arguments,
                                const RunOptions& options = {}) {
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const char* outputFile = options.outputFile ? options.outputFile->c_str() : nullptr;
  const char* folder = options.workingDirectory ? options.workingDirectory->c_str() : nullptr;
  Pipe in, out, err, failure;
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0)
    detail::StartChild(program.c_str(), argv.data(), in, out, err, failure, options, outputFile, folder);
  in.read.Close();
  in.write.Close();  // the child reads an empty standard input
  out.write.Close();
  err.write.Close();
  failure.write.Close();

  // Both streams at once, so that a child filling one pipe while the test waits on the other cannot stall.
  ProgramOutput result{-1, {}, {}};
  while (out.read.Get() >= 0 || err.read.Get() >= 0) {
    pollfd watched[] = {{out.read.Get(), POLLIN, 0}, {err.read.Get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    const std::pair<Descriptor*, std::string*> streams[] = {{&out.read, &result.out},
                                                            {&err.read, &result.err}};
    for (size_t i = 0; i < 2; ++i) {
      if (watched[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(streams[i].first->Get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        streams[i].first->Close();  // the end, or a stream that cannot be read any more
        continue;
      }
      streams[i].second->append(buffer, static_cast<size_t>(n));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int startError = 0;
  if (::read(failure.read.Get(), &startError, sizeof startError) == sizeof startError)
    throw std::runtime_error("cannot run " + program + ": " + std::strerror(startError));
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace test
