#include "mlrt/ops/thread_pool.h"

#include <immintrin.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <utility>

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
constexpr auto kPauseBeforeYield = std::chrono::microseconds(20);

long futexCall(std::atomic<std::uint32_t>& word, int op, std::uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, nullptr, nullptr, 0);
}
}  // namespace

void ThreadPool::awaitChange(std::atomic<std::uint32_t>& word, std::uint32_t seen, std::atomic<int>& sleepers,
                             const std::atomic<int>* watchers) const {
    const auto start = std::chrono::steady_clock::now();
    bool yielding = false;
    for (int spin = 1;; ++spin) {
        if (word.load(std::memory_order_acquire) != seen) return;
        // Past the first microseconds the watch gives its core to any other
        // thread that wants it (a busy machine, the tests run side by side).
        if (yielding)
            sched_yield();
        else
            _mm_pause();
        if (spin % 64 == 0) {
            const auto waited = std::chrono::steady_clock::now() - start;
            const bool watched = watchers && watchers->load(std::memory_order_relaxed) > 0;
            if (waited >= (watched ? watchLengths_.watched : watchLengths_.idle)) break;
            yielding = waited >= kPauseBeforeYield;
        }
    }
    // Counted before the futex checks the word again: a waker that changes
    // the word after this sees the count and wakes, one that changed it
    // before makes the futex return at once (both sides sequentially
    // consistent).
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    while (word.load(std::memory_order_seq_cst) == seen) futexCall(word, FUTEX_WAIT_PRIVATE, seen);
    sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void ThreadPool::wakeAll(std::atomic<std::uint32_t>& word, std::atomic<int>& sleepers) {
    word.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) > 0) futexCall(word, FUTEX_WAKE_PRIVATE, INT_MAX);
}

ThreadPool::ThreadPool(int threads, double minimumWorkPerThread, WatchLengths watchLengths)
    : threads_(std::max(1, threads)), minimumWork_(minimumWorkPerThread), watchLengths_(watchLengths) {}

ThreadPool::~ThreadPool() {
    stop_.store(true);
    wakeAll(wake_, sleepers_);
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

namespace {
// The claim word's fields (ThreadPool::cursor_): 24 bits of generation,
// then 20 of task count and 20 of next task.
constexpr int kTaskBits = 20;
constexpr std::int64_t kMaximumTasks = (std::int64_t{1} << kTaskBits) - 1;
std::uint64_t claimWord(std::uint64_t generation, std::int64_t tasks, std::int64_t next) {
    return generation << 2 * kTaskBits | static_cast<std::uint64_t>(tasks) << kTaskBits |
           static_cast<std::uint64_t>(next);
}
std::uint64_t generationOf(std::uint64_t word) { return word >> 2 * kTaskBits; }
std::int64_t taskCount(std::uint64_t word) { return static_cast<std::int64_t>(word >> kTaskBits) & kMaximumTasks; }
std::int64_t nextTask(std::uint64_t word) { return static_cast<std::int64_t>(word) & kMaximumTasks; }
}  // namespace

void ThreadPool::startWorkers() {
    std::uint32_t seen = wake_.load();
    for (int i = 1; i < threads_; ++i) {
        workers_.emplace_back([this, seen] {
            insidePool = true;
            std::uint32_t last = seen;
            for (;;) {
                awaitChange(wake_, last, sleepers_, &watches_);
                last = wake_.load(std::memory_order_acquire);
                if (stop_.load()) return;
                work();
            }
        });
        pthread_setname_np(workers_.back().native_handle(), "mlrt-worker");
    }
}

void ThreadPool::work() {
    std::uint64_t c = cursor_.load(std::memory_order_acquire);
    while (nextTask(c) < taskCount(c)) {
        if (!cursor_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) continue;
        // The claimed task keeps its job from finishing, so job_ holds
        // still; it was written before the word this claim read.
        const Job& job = job_;
        {
            // Buffers this thread allocates for the task come from the
            // caller's arena, reused across ops and predictions.
            BufferArena::Lend lend(job.arena);
            try {
                job.call(job.fn, job.first + nextTask(c));
            } catch (...) {
                std::lock_guard lock(errorMutex_);
                if (!error_) error_ = std::current_exception();
            }
        }
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == taskCount(c)) wakeAll(finished_, finishWaiters_);
        c = cursor_.load(std::memory_order_acquire);
    }
}

void ThreadPool::dispatch(std::int64_t tasks, Job::Call call, void* fn) {
    if (tasks <= 1 || threads_ <= 1 || insidePool) {
        for (std::int64_t i = 0; i < tasks; ++i) call(fn, i);
        return;
    }
    std::unique_lock busy(dispatchMutex_, std::try_to_lock);
    if (!busy.owns_lock()) {
        for (std::int64_t i = 0; i < tasks; ++i) call(fn, i);
        return;
    }
    std::call_once(started_, [this] { startWorkers(); });
    hasSplit_.store(true, std::memory_order_relaxed);
    // More tasks than a claim word counts run as several jobs in turn.
    std::exception_ptr error;
    for (std::int64_t first = 0; first < tasks; first += kMaximumTasks) {
        std::exception_ptr failed = runJob(first, std::min(kMaximumTasks, tasks - first), call, fn);
        if (!error) error = failed;
    }
    if (error) std::rethrow_exception(error);
}

ThreadPool::Watch::Watch(ThreadPool* pool) noexcept {
    if (!pool || pool->threads_ <= 1 || !pool->hasSplit_.load(std::memory_order_relaxed)) return;
    pool_ = pool;
    // Counted first: a worker woken here must see the watch and keep
    // watching until the first job comes.
    pool_->watches_.fetch_add(1, std::memory_order_seq_cst);
    if (pool_->sleepers_.load(std::memory_order_seq_cst) > 0) wakeAll(pool_->wake_, pool_->sleepers_);
}

ThreadPool::Watch::~Watch() {
    if (pool_) pool_->watches_.fetch_sub(1, std::memory_order_relaxed);
}

std::exception_ptr ThreadPool::runJob(std::int64_t first, std::int64_t tasks, Job::Call call, void* fn) {
    // Every task of the last job has finished, so no thread reads job_ now;
    // a worker still looking at the old claim word finds nothing to claim.
    job_ = Job{call, fn, first, BufferArena::active()};
    error_ = nullptr;
    done_.store(0, std::memory_order_relaxed);
    const std::uint64_t generation = generationOf(cursor_.load(std::memory_order_relaxed)) + 1;
    cursor_.store(claimWord(generation, tasks, 0), std::memory_order_release);
    wakeAll(wake_, sleepers_);
    {
        InsidePool inside;
        work();
    }
    // The job's last task bumps finished_ after done_ reaches `tasks`; the
    // word is read before done_ so that bump is never missed (a late bump of
    // the previous job only costs one more turn).
    for (;;) {
        std::uint32_t finished = finished_.load(std::memory_order_seq_cst);
        if (done_.load(std::memory_order_seq_cst) == tasks) break;
        awaitChange(finished_, finished, finishWaiters_, &watches_);
    }
    std::lock_guard lock(errorMutex_);
    return std::exchange(error_, nullptr);
}

std::vector<std::int64_t> shrinkingRanges(std::int64_t count, std::int64_t threads, std::int64_t smallest) {
    std::vector<std::int64_t> bounds{0};
    for (std::int64_t begin = 0; begin < count;) {
        const std::int64_t left = count - begin;
        begin += std::min(left, std::max(smallest, (left + 2 * threads - 1) / (2 * threads)));
        bounds.push_back(begin);
    }
    return bounds;
}

}  // namespace mlrt
