#pragma once
// The runtime's pool workers alive in this process. A pool starts its
// workers with the first job it splits, so a model loaded after the workers
// were read adds workers only once one of its predictions reached its pool.

#include <set>

#include <sys/types.h>

namespace mlrt::testing {

// The thread ids of the threads named as pool workers, read from
// /proc/self/task.
std::set<pid_t> poolWorkerThreads();

// The pool workers alive now that were not among `before`. A worker of an
// earlier pool that was joined may still be listed for a moment while its
// exit runs on a busy machine, so counts taken before and after would not
// tell what was started in between.
int poolWorkersStartedSince(const std::set<pid_t>& before);

// The workers a pool of up to `threads` threads starts on this machine (a
// model's pool has at most one thread per core, the caller included).
int workersOfAPool(int threads);

}  // namespace mlrt::testing
