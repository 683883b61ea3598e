#pragma once
// The runtime's own worker threads. A model owns one pool; its kernels split
// large work into ranges and run them on the pool, while small work runs on
// the calling thread alone, so a tiny model keeps its one-thread speed on a
// machine with many cores. OpenBLAS itself is kept to one thread: every
// product is split here, so its own pool never spins beside ours.
//
// Workers start on the first parallel call. Between calls a worker first
// watches for the next one for a short while (the ops of one prediction
// follow each other within microseconds, and waking a sleeping thread costs
// tens of them), then sleeps on a futex; a call wakes sleepers only when
// there are any. While a Watch is held (a whole prediction of a model that
// splits its work), workers watch for milliseconds rather than
// microseconds: an op that runs on the calling thread alone for longer than
// the short watch would otherwise put every worker to sleep, and on a
// virtual machine a sleeping core takes far longer to wake than a futex
// call, most of all after the machine was idle. The caller waiting for the
// last task of its job watches as long: that wait is the prediction's
// critical path.
//
// One parallel call runs at a time: a call made while the pool is busy (a
// concurrent prediction on the same model) or from inside a worker runs on
// its calling thread, which is never slower than waiting for the pool.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace mlrt {

class BufferArena;

// How long a thread of a pool watches for a job, or for the last task of its
// own job, before it sleeps on the futex.
struct WatchLengths {
    // Long enough to span the gap between the ops of one prediction, short
    // enough that an idle model costs nothing.
    std::chrono::microseconds idle{100};
    // While a Watch is held: long enough to span an op that runs on the
    // calling thread alone, bounded so that a prediction with a long stretch
    // of such ops does not keep every core busy watching.
    std::chrono::microseconds watched{2000};
};

class ThreadPool {
public:
    // Work below which splitting does not pay, per part, in nanoseconds.
    // Handing a part to a worker that is watching for it costs a few
    // microseconds, so 30 µs keeps the hand-over small; a worker that starts
    // late (a busy machine) only takes fewer of a job's parts. Ops of a few
    // microseconds, most of a per-frame model's, stay on the calling thread.
    static constexpr double kDefaultMinimumWork = 30'000;

    // `threads` counts the calling thread; 1 means everything runs inline.
    // `watchLengths` bounds how long its threads watch before they sleep.
    explicit ThreadPool(int threads, double minimumWorkPerThread = kDefaultMinimumWork, WatchLengths watchLengths = {});
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int threadCount() const noexcept { return threads_; }
    double minimumWorkPerThread() const noexcept { return minimumWork_; }

    // Calls fn(i) for every i in [0, tasks), on the workers and the calling
    // thread; returns when all calls have finished. The first exception
    // thrown by a call is rethrown here (the other calls still run).
    template <typename F>
    void run(std::int64_t tasks, F&& fn) {
        Job::Call call = [](void* f, std::int64_t i) { (*static_cast<std::remove_reference_t<F>*>(f))(i); };
        dispatch(tasks, call, const_cast<void*>(static_cast<const void*>(&fn)));
    }

    // The number of hardware threads of this machine (at least 1).
    static int hardwareThreads() noexcept;

    // Makes the workers watch longer for jobs before they sleep, from its
    // construction to its end, and wakes sleeping workers at once, so they
    // are running by the time the first split op comes. Only a pool that
    // has already split work is held: a model whose ops all run inline
    // never starts or wakes a worker.
    class Watch {
    public:
        explicit Watch(ThreadPool* pool) noexcept;
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        ThreadPool* pool_ = nullptr;
    };

private:
    struct Job {
        using Call = void (*)(void*, std::int64_t);
        Call call = nullptr;
        void* fn = nullptr;
        std::int64_t first = 0;        // the index of the job's task 0 in the caller's range
        BufferArena* arena = nullptr;  // the caller's, lent to the workers
    };
    void dispatch(std::int64_t tasks, Job::Call call, void* fn);
    // One pool job (at most the tasks a claim word counts); returns the
    // first exception one of them threw.
    std::exception_ptr runJob(std::int64_t first, std::int64_t tasks, Job::Call call, void* fn);
    void startWorkers();
    // Claims and runs tasks of the current job until none is left.
    void work();
    // Waits until `word` differs from `seen`: spins for a while, then sleeps
    // on the futex, counting itself in `sleepers` so wakers know to call.
    // While `watchers` (when given) is above zero it spins longer.
    void awaitChange(std::atomic<std::uint32_t>& word, std::uint32_t seen, std::atomic<int>& sleepers,
                     const std::atomic<int>* watchers = nullptr) const;
    static void wakeAll(std::atomic<std::uint32_t>& word, std::atomic<int>& sleepers);

    const int threads_;
    const double minimumWork_;
    const WatchLengths watchLengths_;
    std::mutex dispatchMutex_;  // one parallel call at a time
    std::mutex errorMutex_;     // guards error_
    Job job_;                   // written only while no task of it can be claimed
    std::exception_ptr error_;
    // The claim word: from the high bits the job's generation, its task
    // count and the next unclaimed task, so a claim checks the count the
    // job was published with in the same compare-and-swap. job_ is read
    // only after a claim succeeds: it cannot change before that task ends.
    std::atomic<std::uint64_t> cursor_{0};
    std::atomic<std::int64_t> done_{0};
    // Bumped when the last task of a job finishes; the caller waits on it.
    std::atomic<std::uint32_t> finished_{0};
    std::atomic<int> finishWaiters_{0};
    std::atomic<std::uint32_t> wake_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<int> watches_{0};        // Watches held
    std::atomic<bool> hasSplit_{false};  // a job has run on the workers
    std::atomic<bool> stop_{false};
    std::once_flag started_;
    std::vector<std::thread> workers_;
};

// Rough single-thread costs of one item in nanoseconds, for parallelRanges.
namespace cost {
constexpr double copy = 0.25;          // moving one element
constexpr double stridedCopy = 1;      // moving one element between rows far apart
constexpr double arithmetic = 0.5;     // one add, multiply, compare
constexpr double transcendental = 4;   // exp, erf, tanh of one element
constexpr double multiplyAdd = 0.015;  // one multiply-add inside a matrix product
// One byte of weights streamed from beyond this core's caches. Products
// with few rows of input are bound by it, not by their arithmetic: one
// thread measured about 0.07 ns per byte on a two-layer 640-wide LSTM step
// (1.8 ms with fp32 weights, 0.5 ms with int8).
constexpr double streamedByte = 0.07;
}  // namespace cost

// The work of a split job is cut into at most this many parts per thread:
// more would cost more in hand-overs than it gains in balance.
inline constexpr int kPartsPerThread = 4;

// The minimum work per part for jobs bound by moving memory (copies,
// transposes, laying out activations, element-wise arithmetic) rather than
// by arithmetic: each added core brings its own bandwidth, so they split
// into parts of 10 µs, still several times a hand-over to a worker that is
// watching for it. Passed as parallelRanges' `minimumWork`.
inline constexpr double kMemoryBoundMinimumWork = 10'000;

// The boundaries of a job of `count` items split for `threads` threads into
// ranges claimed in order as threads come free: each range takes 1/(2
// threads) of what is left, but no fewer than `smallest` items. The first
// round is of large ranges (a matrix product reuses its laid-out input over
// all of a range), and the ranges shrink toward the end, so threads that
// started late or ran slower (another program on their core) finish within
// a small range of the others.
std::vector<std::int64_t> shrinkingRanges(std::int64_t count, std::int64_t threads, std::int64_t smallest);

// Runs fn(begin, end) over [0, count) split into ranges on the pool when the
// whole job is worth it: `itemCost` estimates the nanoseconds one item takes
// on one thread, and every thread gets at least the pool's minimum of work,
// so small jobs run as one inline call. A null pool runs inline too.
// `minimumWork` lowers the pool's minimum for work that gains more from
// each added thread (streaming weights from memory, where every core brings
// its own bandwidth); 0 keeps the pool's.
template <typename F>
void parallelRanges(ThreadPool* pool, std::int64_t count, double itemCost, F&& fn, double minimumWork = 0) {
    if (count <= 0) return;
    std::int64_t parts = 1;
    const std::int64_t threads = pool ? pool->threadCount() : 1;
    double minimum = 0;
    if (threads > 1) {
        double total = static_cast<double>(count) * itemCost;
        minimum = pool->minimumWorkPerThread();
        if (minimumWork > 0) minimum = std::min(minimum, minimumWork);
        double byWork = total / minimum;
        parts = std::min({std::int64_t{kPartsPerThread} * threads, count, static_cast<std::int64_t>(byWork)});
    }
    if (parts <= 1 || !pool) {
        fn(std::int64_t(0), count);
        return;
    }
    if (parts <= threads) {
        // One round of equal ranges.
        pool->run(parts, [&](std::int64_t p) {
            std::int64_t begin = count * p / parts, end = count * (p + 1) / parts;
            if (begin < end) fn(begin, end);
        });
        return;
    }
    // Past one part per thread the work allows ranges as small as half an
    // equal split's into `parts`, or as the minimum work of a part when
    // that is smaller (a job of costly items, whose last ranges decide when
    // it ends); the first ones are far larger.
    const double byMinimum = std::ceil(minimum / itemCost);  // in double: items may cost next to nothing
    const auto smallest = static_cast<std::int64_t>(std::min(static_cast<double>(count / (2 * parts)), byMinimum));
    const std::vector<std::int64_t> bounds = shrinkingRanges(count, threads, std::max<std::int64_t>(1, smallest));
    pool->run(static_cast<std::int64_t>(bounds.size()) - 1, [&](std::int64_t p) {
        fn(bounds[static_cast<std::size_t>(p)], bounds[static_cast<std::size_t>(p) + 1]);
    });
}

}  // namespace mlrt
