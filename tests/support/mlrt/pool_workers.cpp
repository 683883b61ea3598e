#include "support/mlrt/pool_workers.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "mlrt/ops/thread_pool.h"

namespace mlrt::testing {

int poolWorkerThreads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "mlrt-worker") ++count;
    }
    return count;
}

int workersOfAPool(int threads) { return std::min(threads, ThreadPool::hardwareThreads()) - 1; }

}  // namespace mlrt::testing
