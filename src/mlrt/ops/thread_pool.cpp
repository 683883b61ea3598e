#include "mlrt/ops/thread_pool.h"

#include <pthread.h>
#include <sched.h>

#include "mlrt/ops/buffer_arena.h"

namespace mlrt {

namespace {
// Set on pool workers and on a caller while it runs its share of a job:
// parallel calls made there run inline instead of waiting on a busy pool.
thread_local bool insidePool = false;

class InsidePool {
public:
    InsidePool() : previous_(insidePool) { insidePool = true; }
    ~InsidePool() { insidePool = previous_; }

private:
    bool previous_;
};
}  // namespace

ThreadPool::ThreadPool(int threads, double minimumWorkPerThread)
    : threads_(std::max(1, threads)), minimumWork_(minimumWorkPerThread) {}

ThreadPool::~ThreadPool() {
    stop_.store(true);
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

int ThreadPool::hardwareThreads() noexcept {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

void ThreadPool::startWorkers() {
    std::uint32_t seen = wake_.load();
    for (int i = 1; i < threads_; ++i) {
        workers_.emplace_back([this, seen] {
            insidePool = true;
            std::uint32_t last = seen;
            for (;;) {
                wake_.wait(last, std::memory_order_acquire);
                last = wake_.load(std::memory_order_acquire);
                if (stop_.load()) return;
                Job job;
                std::uint32_t gen;
                {
                    std::lock_guard lock(jobMutex_);
                    job = job_;
                    gen = static_cast<std::uint32_t>(cursor_.load() >> 32);
                }
                // Buffers this worker allocates for the job come from the
                // caller's arena, reused across ops and predictions.
                BufferArena::Lend lend(job.arena);
                work(gen, job);
            }
        });
        pthread_setname_np(workers_.back().native_handle(), "mlrt-worker");
    }
}

void ThreadPool::work(std::uint32_t gen, const Job& job) {
    std::uint64_t c = cursor_.load(std::memory_order_acquire);
    for (;;) {
        if (static_cast<std::uint32_t>(c >> 32) != gen) return;
        std::int64_t index = static_cast<std::int64_t>(c & 0xffffffffu);
        if (index >= job.tasks) return;
        if (!cursor_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) continue;
        try {
            job.call(job.fn, index);
        } catch (...) {
            std::lock_guard lock(jobMutex_);
            if (!error_) error_ = std::current_exception();
        }
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == job.tasks) done_.notify_all();
        c = cursor_.load(std::memory_order_acquire);
    }
}

void ThreadPool::dispatch(std::int64_t tasks, Job::Call call, void* fn) {
    auto runInline = [&] {
        for (std::int64_t i = 0; i < tasks; ++i) call(fn, i);
    };
    if (tasks <= 1 || threads_ <= 1 || insidePool || tasks > 0xffffffffll) {
        runInline();
        return;
    }
    std::unique_lock busy(dispatchMutex_, std::try_to_lock);
    if (!busy.owns_lock()) {
        runInline();
        return;
    }
    std::call_once(started_, [this] { startWorkers(); });
    Job job{call, fn, tasks, BufferArena::active()};
    std::uint32_t gen;
    {
        std::lock_guard lock(jobMutex_);
        job_ = job;
        error_ = nullptr;
        done_.store(0);
        gen = static_cast<std::uint32_t>(cursor_.load() >> 32) + 1;
        cursor_.store(std::uint64_t(gen) << 32);
    }
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_all();
    {
        InsidePool inside;
        work(gen, job);
    }
    for (std::int64_t d = done_.load(std::memory_order_acquire); d != tasks; d = done_.load(std::memory_order_acquire))
        done_.wait(d, std::memory_order_acquire);
    std::exception_ptr error;
    {
        std::lock_guard lock(jobMutex_);
        error = error_;
        error_ = nullptr;
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace mlrt
