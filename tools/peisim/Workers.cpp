/*
 * Runs a function for every index below a count, spread over forked processes, and returns the
 * results in index order. Each worker writes its results as lines to its own pipe; the parent
 * polls the pipes, puts split lines together again and files each result under its index. Once all
 * pipes are closed it reaps the workers, then throws if one reported an error, was killed or left
 * an index undone.
 */
#include "Workers.h"

#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "OutputFile.h"
#include "machine/Config.h"

namespace peisim {

namespace {

// Between a worker and the parent, one line per index: "INDEX RESULT", or "!INDEX KIND MESSAGE" for an
// exception (KIND 2: bad input, 1: anything else).
std::string ErrorLine(size_t index, const std::exception& error) {
  // A line break ends a record, so one inside the message would cut it short.
  std::string message = error.what();
  for (char& c : message) c = c == '\n' ? ' ' : c;
  const bool badInput = dynamic_cast<const sim::ConfigError*>(&error) != nullptr;
  return fmt::format("!{} {} {}\n", index, badInput ? 2 : 1, message);
}

// Takes every jobs-th index: with 3 jobs and 8 indices, worker 1 does 1, 4 and 7. The first
// exception ends the whole share.
[[noreturn]] void RunWorker(int fd, size_t first, size_t count, unsigned jobs,
                            const std::function<std::string(size_t)>& work) {
  int status = 0;
  for (size_t index = first; index < count; index += jobs) {
    std::string line;
    try {
      line = fmt::format("{} {}\n", index, work(index));
    } catch (const std::exception& error) {
      output_file::WriteAll(fd, ErrorLine(index, error));
      status = 1;
      break;
    }
    if (!output_file::WriteAll(fd, line)) {
      status = 1;
      break;
    }
  }
  ::close(fd);
  ::_exit(status);  // nothing of the parent's (buffers, handlers, destructors) runs twice
}

// An fd of -1 marks a closed pipe and a pid of -1 a reaped process; stopAll skips both. `pending`
// keeps the bytes after the last complete line.
struct Worker {
  pid_t pid = -1;
  int fd = -1;
  std::string pending;
};

struct Failure {
  size_t index;
  bool badInput;
  std::string message;
};

// Gives the error back the type it had in the worker, as far as bad input and other errors go.
[[noreturn]] void Throw(const Failure& failure) {
  if (failure.badInput) throw sim::ConfigError(failure.message);
  throw std::runtime_error(failure.message);
}

}  // namespace

// Counts the processors this process may run on, not all that exist. The fallback may return 0
// when it does not know, which the clamp raises to 1.
unsigned DefaultJobs() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const unsigned processors = ::sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                                  ? static_cast<unsigned>(CPU_COUNT(&allowed))
                                  : std::thread::hardware_concurrency();
  return std::clamp(processors, 1u, 32u);
}

// With one job or one index, `work` runs in this process and its exceptions pass straight through.
// Otherwise it runs in a child: changes it makes to memory are lost, and its result must hold no
// line break. `done` runs in the parent and gets the number finished, not an index.
std::vector<std::string> RunInWorkers(size_t count, unsigned jobs,
                                      const std::function<std::string(size_t)>& work,
                                      const std::function<void(size_t)>& done) {
  std::vector<std::string> results(count);
  jobs = static_cast<unsigned>(std::min<size_t>(jobs, count));
  if (jobs <= 1) {
    for (size_t index = 0; index < count; ++index) {
      results[index] = work(index);
      if (done) done(index + 1);
    }
    return results;
  }

  std::vector<Worker> workers;
  auto stopAll = [&] {
    for (auto& worker : workers) {
      if (worker.fd >= 0) ::close(worker.fd);
      if (worker.pid > 0) {
        ::kill(worker.pid, SIGKILL);
        ::waitpid(worker.pid, nullptr, 0);
      }
    }
  };
  // Text still buffered at the fork would be copied into each child and could be printed again
  // there.
  std::cout.flush();
  std::cerr.flush();
  for (unsigned k = 0; k < jobs; ++k) {
    int ends[2];
    if (::pipe(ends) != 0) {
      stopAll();
      throw std::runtime_error(fmt::format("cannot create a pipe for a worker: {}", std::strerror(errno)));
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(ends[0]);
      ::close(ends[1]);
      stopAll();
      throw std::runtime_error(fmt::format("cannot start a worker: {}", std::strerror(errno)));
    }
    if (pid == 0) {
      ::close(ends[0]);
      for (auto& worker : workers) ::close(worker.fd);
      RunWorker(ends[1], k, count, jobs, work);
    }
    ::close(ends[1]);
    // With the parent's write end closed, the worker holds the only one, so its exit shows up as
    // end of file.
    workers.push_back({pid, ends[0], {}});
  }

  std::vector<bool> have(count, false);
  std::optional<Failure> failure;
  size_t finished = 0;
  size_t open = workers.size();
  std::vector<pollfd> fds;
  while (open > 0) {
    fds.clear();
    // Closed pipes keep their place, so that fds[i] belongs to workers[i]; poll ignores an fd of
    // -1 and reports no events for it.
    for (const auto& worker : workers) fds.push_back({worker.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      stopAll();
      throw std::runtime_error(fmt::format("waiting for the workers failed: {}", std::strerror(errno)));
    }
    for (size_t i = 0; i < workers.size(); ++i) {
      Worker& worker = workers[i];
      if (worker.fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(worker.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(worker.fd);
        worker.fd = -1;
        --open;
        continue;
      }
      worker.pending.append(buffer, static_cast<size_t>(n));
      size_t start = 0;
      // A read may end inside a line. If "4 ab" arrives first and "c\n7 x" next, the second pass
      // yields "4 abc" and leaves "7 x" pending.
      for (size_t end; (end = worker.pending.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string_view line(worker.pending.data() + start, end - start);
        const bool error = !line.empty() && line[0] == '!';
        const size_t space = line.find(' ');
        if (space == std::string_view::npos) continue;
        size_t index = 0;
        try {
          // For "!12 2 text" this passes "12 " on, and stoull stops at the space.
          index = std::stoull(std::string(line.substr(error ? 1 : 0, space)));
        } catch (const std::exception&) {
          continue;
        }
        if (index >= count) continue;
        if (error) {
          const std::string_view rest = line.substr(space + 1);
          Failure found{index, rest.substr(0, 1) == "2",
                        std::string(rest.substr(std::min<size_t>(2, rest.size())))};
          // The lowest failing index is reported, whichever worker finishes first.
          if (!failure || index < failure->index) failure = std::move(found);
          continue;
        }
        if (!have[index]) {
          results[index] = std::string(line.substr(space + 1));
          have[index] = true;
          if (done) done(++finished);
        }
      }
      worker.pending.erase(0, start);
    }
  }
  // Every pipe is at its end by now, so no worker can be blocked writing to a full one while it is
  // waited for.
  std::string ended;
  for (auto& worker : workers) {
    int status = 0;
    ::waitpid(worker.pid, &status, 0);
    if (WIFSIGNALED(status) && ended.empty())
      ended = fmt::format("a worker was ended by signal {}", WTERMSIG(status));
    worker.pid = -1;
  }
  if (failure) Throw(*failure);
  if (!ended.empty()) throw std::runtime_error(ended);
  // Catches a worker that exited without reporting an error, for instance after a failed write.
  if (std::find(have.begin(), have.end(), false) != have.end())
    throw std::runtime_error("a worker ended before its share was done");
  return results;
}

}  // namespace peisim
