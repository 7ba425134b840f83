// Work shared among worker processes. The module keeps its state in globals, so boots cannot run side by
// side in one process: each worker is a process of its own (forked, so it starts with the parent's
// parsed inputs), and hands each result back to the parent as one line.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace peisim {

// The number of workers to use when not told: one per processor this process may run on (its affinity
// mask, as taskset or a container limits it), at most 32.
unsigned DefaultJobs();

// Runs `work(i)` for every i below `count` and returns the results in index order, whatever order they
// were made in. With jobs > 1 that many workers (never more than `count`) share the indexes, worker k
// taking k, k + jobs, ...; otherwise they run here. A result must not contain a line break. `done` (if
// any) is called in the parent after each result arrives, with the number done so far.
// An exception thrown by `work` ends the run: the first one (by index) is thrown again here, a
// sim::ConfigError as a sim::ConfigError, anything else as a std::runtime_error with its message.
std::vector<std::string> RunInWorkers(size_t count, unsigned jobs,
                                      const std::function<std::string(size_t)>& work,
                                      const std::function<void(size_t)>& done = {});

}  // namespace peisim
