/*
 * Runs a swtpm process for each session and exchanges TPM commands with it over a UNIX socket. The
 * constructor makes a directory, writes the saved state into it, forks a guardian that starts
 * swtpm, and retries the connection until it succeeds. Execute then sends a command and reads its
 * response. Stop closes the socket and the pipe, waits for the guardian and removes the directory;
 * the destructor and the constructor's error path both use it. After the fork, closing the pipe is
 * how the session tells the guardian to finish.
 */
#include "devices/SwtpmSession.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;
// A fresh TPM 1.2 state takes up to about half a second for its first answer; these bounds leave room.
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr int kReplyTimeoutMs = 10'000;
constexpr auto kStopTimeout = std::chrono::seconds(2);
constexpr size_t kMaxResponse = 0x10000;

std::string Errno(const char* what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// Runs in the guardian process: starts swtpm, then waits until the session's pipe closes or swtpm exits.
int Guard(int lifeline, pid_t sessionPid, char* const* argv, const char* logPath, const char* directory) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent-death signal covers only a death after it was requested. If the session died before
  // that, the parent id has already changed.
  if (::getppid() != sessionPid) return 126;
  // Hold nothing of the session's but the pipe (another session's pipe would keep that one alive).
  if (lifeline > 3) ::close_range(3, static_cast<unsigned>(lifeline) - 1, 0);
  ::close_range(static_cast<unsigned>(lifeline) + 1, ~0u, 0);
  // Taken before the fork so that the child can make the same check against its own parent.
  const pid_t guardPid = ::getpid();
  const pid_t swtpm = ::fork();
  if (swtpm < 0) return 125;
  if (swtpm == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != guardPid) ::_exit(126);
    ::close(lifeline);
    // The close-on-exec flag is not passed on by dup2, so the copies on standard output and error
    // stay open in swtpm while this descriptor does not.
    const int log = ::open(logPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log >= 0) {
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
    }
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  // A SIGTERM (our parent died) must still lead to the cleanup below. Setting a handler for it cannot fail.
  static_cast<void>(::signal(SIGTERM, [](int) {}));
  // Each round takes at most about 20 ms, so an exit of swtpm is noticed soon even though it does
  // not wake the poll.
  for (;;) {
    int status = 0;
    if (::waitpid(swtpm, &status, WNOHANG) == swtpm) return 3;  // the session reads the log, then cleans up
    pollfd end{lifeline, POLLIN, 0};
    const int polled = ::poll(&end, 1, 20);
    // A closed pipe is reported as a hang-up although only POLLIN is requested, which makes the
    // result positive. An interrupted poll does not end the loop by itself; the parent check
    // decides then.
    if (polled > 0 || (polled < 0 && errno != EINTR) || ::getppid() != sessionPid) break;
  }
  ::kill(swtpm, SIGTERM);
  const auto deadline = Clock::now() + kStopTimeout;
  int status = 0;
  // Zero means swtpm is still running. It gets two seconds to end after SIGTERM before it is
  // killed.
  while (::waitpid(swtpm, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(swtpm, SIGKILL);
      ::waitpid(swtpm, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  return 0;
}

}  // namespace

// Returns the first executable match in PATH order, or none. Without a PATH the two usual folders
// are searched, and empty PATH entries are skipped.
std::optional<std::filesystem::path> SwtpmSession::FindProgram() {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(folder) / "swtpm";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

SwtpmSession::SwtpmSession(Family family, const std::filesystem::path& parent, const SavedState& saved)
    : family_(family) {
  const auto program = FindProgram();
  if (!program) throw SwtpmError("swtpm is not installed (Debian packages swtpm and swtpm-tools)");

  // mkdtemp replaces the X characters in place, so it needs a writable string, which afterwards
  // holds the real path.
  std::string pattern = (parent / "peisim-swtpm-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw SwtpmError(Errno("cannot create the swtpm directory"));
  directory_ = pattern;
  try {
    const std::filesystem::path state = directory_ / "state";
    std::filesystem::create_directory(state);
    for (const auto& [name, bytes] : saved) {
      std::ofstream file(state / name, std::ios::binary);
      file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      // Flushing here brings out a failed write before swtpm starts on a truncated state.
      if (!file.flush()) throw SwtpmError(fmt::format("cannot write the saved TPM state '{}'", name));
    }
    const std::filesystem::path socketPath = directory_ / "tpm.sock";
    sockaddr_un address{};
    // The extra one is for the terminating zero: with the 108-byte field of Linux, a path may have
    // 107 characters.
    if (socketPath.string().size() + 1 > sizeof(address.sun_path)) {
      throw SwtpmError(fmt::format("socket path '{}' is too long for a UNIX socket", socketPath.string()));
    }
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);

    // Fixed arguments and paths of our own making only; no shell is involved.
    std::vector<std::string> arguments = {program->string(), "socket"};
    if (family == Family::Tpm20) arguments.push_back("--tpm2");
    arguments.insert(arguments.end(), {"--tpmstate", "dir=" + state.string(), "--server",
                                       "type=unixio,path=" + socketPath.string(),
                                       // tpm2-tools find the control socket by this name.
                                       "--ctrl", "type=unixio,path=" + socketPath.string() + ".ctrl",
                                       "--flags", "not-need-init,startup-clear"});
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    // These pointers refer to the strings' own buffers, so the argument list must not change from
    // here on.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string logPath = (directory_ / "swtpm.log").string();
    // Read before the fork, because a child asking for its parent later could already get the id
    // of the process that adopted it.
    const pid_t parentPid = ::getpid();

    // A guardian process stands between us and swtpm. It waits for the end of a pipe that only we hold:
    // when we stop the session, or die in any way (a signal included), it stops swtpm and removes the
    // directory, so that nothing outlives us.
    int lifeline[2];
    if (::pipe2(lifeline, O_CLOEXEC) != 0) throw SwtpmError(Errno("cannot create a pipe"));
    pid_ = ::fork();
    if (pid_ < 0) {
      ::close(lifeline[0]);
      ::close(lifeline[1]);
      throw SwtpmError(Errno("cannot start swtpm"));
    }
    // The child must close its copy of the write end, or it would keep the pipe open itself and
    // never see it end.
    if (pid_ == 0) {
      ::close(lifeline[1]);
      ::_exit(Guard(lifeline[0], parentPid, argv.data(), logPath.c_str(), directory_.c_str()));
    }
    ::close(lifeline[0]);
    lifeline_ = lifeline[1];

    const auto deadline = Clock::now() + kStartTimeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The guardian has been reaped, so its id may be reused; clearing it keeps Stop from
        // waiting for it or signalling it.
        pid_ = -1;
        // The log is read while the message is built, before the handler below removes the
        // directory that holds it.
        throw SwtpmError(fmt::format("swtpm exited at start: {}", LogTail()));
      }
      // Each attempt uses a new socket, since the state of one whose connect failed is
      // unspecified.
      socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (socket_ < 0) throw SwtpmError(Errno("cannot create a socket"));
      if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) break;
      ::close(socket_);
      socket_ = -1;
      if (Clock::now() > deadline)
        throw SwtpmError(fmt::format("swtpm did not open its socket: {}", LogTail()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } catch (...) {
    // The destructor does not run for a constructor that throws, so whatever was acquired so far
    // is released here.
    Stop();
    throw;
  }
}

SwtpmSession::~SwtpmSession() {
  Stop();
}

// Works from any stage of construction and can be called again, because each step checks whether
// its resource exists.
void SwtpmSession::Stop() noexcept {
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
  if (lifeline_ >= 0) {
    ::close(lifeline_);  // the guardian stops swtpm and removes the directory
    lifeline_ = -1;
  }
  if (pid_ > 0) {
    // Four seconds, twice what the guardian allows swtpm, so that it can finish its own kill and
    // cleanup first.
    const auto deadline = Clock::now() + 2 * kStopTimeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);  // swtpm follows it through its parent-death signal
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = -1;
  }
  // Needed when the guardian did not remove the directory: it never started, was killed, or
  // returned because swtpm had exited. If the directory is already gone, this does nothing.
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

// Returns file names with their contents, in the form the constructor takes to start another
// session from the same state.
SwtpmSession::SavedState SwtpmSession::SaveState() const {
  SavedState saved;
  for (const auto& entry : std::filesystem::directory_iterator(directory_ / "state")) {
    // The lock belongs to the running swtpm, not to the state.
    if (!entry.is_regular_file() || entry.path().filename() == ".lock") continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) throw SwtpmError(fmt::format("cannot read the TPM state '{}'", entry.path().string()));
    saved.emplace_back(entry.path().filename().string(), std::move(bytes));
  }
  return saved;
}

std::string SwtpmSession::LogTail() const {
  std::ifstream log(directory_ / "swtpm.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Keeps the end of the log: 1000 characters become three dots and the last 400.
  if (text.size() > 400) text = "..." + text.substr(text.size() - 400);
  return text.empty() ? std::string("(no output)") : text;
}

void SwtpmSession::SendAll(const uint8_t* bytes, size_t length) {
  while (length > 0) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error instead of a SIGPIPE that could end the process.
    const ssize_t sent = ::send(socket_, bytes, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) throw SwtpmError(Errno("cannot send to swtpm"));
    bytes += sent;
    length -= static_cast<size_t>(sent);
  }
}

void SwtpmSession::ReceiveExactly(uint8_t* bytes, size_t length) {
  while (length > 0) {
    pollfd ready{socket_, POLLIN, 0};
    // The ten seconds apply to each wait, so they start again whenever some bytes arrive.
    const int polled = ::poll(&ready, 1, kReplyTimeoutMs);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) throw SwtpmError("swtpm did not answer in time");
    if (polled < 0) throw SwtpmError(Errno("cannot wait for swtpm"));
    const ssize_t received = ::recv(socket_, bytes, length, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received == 0) throw SwtpmError("swtpm closed the connection");
    if (received < 0) throw SwtpmError(Errno("cannot receive from swtpm"));
    bytes += received;
    length -= static_cast<size_t>(received);
  }
}

std::vector<uint8_t> SwtpmSession::Execute(const std::vector<uint8_t>& command) {
  if (socket_ < 0) throw SwtpmError("swtpm is not running");
  // Counted before sending, so a command that fails is included.
  ++commands_;
  SendAll(command.data(), command.size());
  // Both TPM families start a response with a 16-bit tag and a 32-bit big-endian total length.
  std::vector<uint8_t> response(6);
  ReceiveExactly(response.data(), response.size());
  const size_t length = (static_cast<size_t>(response[2]) << 24) | (static_cast<size_t>(response[3]) << 16) |
                        (static_cast<size_t>(response[4]) << 8) | response[5];
  // The length includes the ten-byte header: tag, length and a 32-bit result code. Checking both
  // bounds first keeps the subtraction below from wrapping and limits the allocation to 64 KiB.
  if (length < 10 || length > kMaxResponse)
    throw SwtpmError(fmt::format("swtpm answered a length of {}", length));
  // Resizing keeps the six bytes already read; for a length of 10, four more follow.
  response.resize(length);
  ReceiveExactly(response.data() + 6, length - 6);
  return response;
}

}  // namespace sim
