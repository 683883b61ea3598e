#pragma once
// The runtime's pool workers alive in this process. A pool starts its
// workers with the first job it splits, so a model loaded after this count
// was taken adds workers only once one of its predictions reached its pool.

namespace mlrt::testing {

// The threads named as pool workers, counted in /proc/self/task.
int poolWorkerThreads();

// The workers a pool of up to `threads` threads starts on this machine (a
// model's pool has at most one thread per core, the caller included).
int workersOfAPool(int threads);

}  // namespace mlrt::testing
