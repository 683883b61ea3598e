/*
 * Finds the runtime's pool workers by thread name under /proc/self/task and compares sets of
 * thread ids, so a test can tell which workers are new.
 */
#include "support/mlrt/pool_workers.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "mlrt/ops/thread_pool.h"

namespace mlrt::testing {

std::set<pid_t> poolWorkerThreads() {
    std::set<pid_t> workers;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // A thread that exits before its comm is read leaves name empty and is skipped.
        if (name == "mlrt-worker") workers.insert(static_cast<pid_t>(std::stol(task.path().filename().string())));
    }
    return workers;
}

int poolWorkersStartedSince(const std::set<pid_t>& before) {
    const std::set<pid_t> now = poolWorkerThreads();
    return static_cast<int>(std::count_if(now.begin(), now.end(), [&](pid_t id) { return !before.contains(id); }));
}

// With 8 threads asked for on 4 cores this gives 3.
int workersOfAPool(int threads) { return std::min(threads, ThreadPool::hardwareThreads()) - 1; }

}  // namespace mlrt::testing
