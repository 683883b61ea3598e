/*
 * Runs jobs on one lazily started thread: submit queues a packaged task and returns its future,
 * and run takes tasks from the front until the destructor sets the stop flag. The mutex guards the
 * queue and the flag.
 */
#include "ossavin/asr/streaming/nemotron/nemotron_prefetch_worker.h"

namespace ossavin {

NemotronPrefetchWorker::~NemotronPrefetchWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::future<NemotronPrefetchWorker::Result> NemotronPrefetchWorker::submit(std::function<Result()> job) {
    std::packaged_task<Result()> task(std::move(job));
    auto future = task.get_future();
    {
        std::lock_guard lock(mutex_);
        // Started before the job is queued, so a failed start throws and leaves no job behind.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        jobs_.push_back(std::move(task));
    }
    wake_.notify_one();
    return future;
}

void NemotronPrefetchWorker::run() {
    while (true) {
        std::packaged_task<Result()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // Stopping comes before queued work; the lock is gone before a task runs, so submit
            // need not wait for it.
            if (stopping_) return;
            task = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The task stores its result or its error in its future.
        task();
    }
}

}  // namespace ossavin
