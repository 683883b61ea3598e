#pragma once
// The thread on which a recogniser encodes its next chunk while the current
// one decodes. One long-lived thread per recogniser rather than one per
// chunk: a fresh thread per chunk pays its start-up and its first-use costs
// in the allocator and the matrix library on every chunk.
//
// Jobs run one at a time in submission order. The destructor waits for the
// running job and drops queued ones (their futures report a broken promise).

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_encoder_stage.h"

namespace ossavin {

class NemotronPrefetchWorker {
public:
    using Result = std::optional<NemotronMultilingualEncoding>;

    NemotronPrefetchWorker() = default;
    ~NemotronPrefetchWorker();
    NemotronPrefetchWorker(const NemotronPrefetchWorker&) = delete;
    NemotronPrefetchWorker& operator=(const NemotronPrefetchWorker&) = delete;

    // Queues the job; the thread starts with the first one. Throws
    // std::system_error when no thread can be started.
    std::future<Result> submit(std::function<Result()> job);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<Result()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ossavin
