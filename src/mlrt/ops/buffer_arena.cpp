#include "mlrt/ops/buffer_arena.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace mlrt {

namespace {
thread_local BufferArena* current = nullptr;

std::size_t roundedSize(std::size_t bytes) { return bytes == 0 ? 64 : (bytes + 63) / 64 * 64; }

// Only the requested bytes are addressable; the rounding slack is not.
void* handOut(void* p, std::size_t bytes, std::size_t rounded) {
    ASAN_UNPOISON_MEMORY_REGION(p, bytes);
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + bytes, rounded - bytes);
    return p;
}

// Buffers this large are mapped from the system on their own and given back
// whole when released. From the heap, a large buffer freed between buffers
// that stay (a weight decoded through scratch while loading, beside the
// weights kept) leaves a hole the allocator keeps resident: loading a model
// would peak at several times its size.
constexpr std::size_t kMappedBytes = std::size_t(1) << 20;

void release(void* p, std::size_t rounded) {
    ASAN_UNPOISON_MEMORY_REGION(p, rounded);
    if (rounded >= kMappedBytes)
        ::munmap(p, rounded);
    else
        std::free(p);
}

void* allocateAligned(std::size_t rounded) {
    if (rounded >= kMappedBytes) {
        void* p = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        // Large buffers (weights, activations of a long window) are filled
        // once and read many times: huge pages make filling them take a
        // fault per 2 MiB instead of per 4 KiB, and reading them fewer
        // translation misses. Only a hint; the kernel may decline.
        ::madvise(p, rounded, MADV_HUGEPAGE);
        return p;
    }
    void* p = std::aligned_alloc(64, rounded);
    if (!p) throw std::bad_alloc();
    return p;
}
}  // namespace

void* allocateBlock(std::size_t bytes) { return allocateAligned(roundedSize(bytes)); }

void releaseBlock(void* p, std::size_t bytes) noexcept {
    if (p) release(p, roundedSize(bytes));
}

BufferArena::~BufferArena() {
    for (auto& [bytes, list] : free_)
        for (void* p : list) release(p, bytes);
}

BufferArena::Scope::Scope() : arena_(std::make_shared<BufferArena>()), previous_(current) { current = arena_.get(); }

BufferArena::Scope::Scope(std::shared_ptr<BufferArena> arena) : arena_(std::move(arena)), previous_(current) {
    current = arena_.get();
}

BufferArena::Scope::~Scope() { current = previous_; }

BufferArena::Lend::Lend(BufferArena* arena) : previous_(current) { current = arena; }

BufferArena::Lend::~Lend() { current = previous_; }

BufferArena* BufferArena::active() noexcept { return current; }

void BufferArena::trim() {
    std::lock_guard lock(mutex_);
    for (auto it = free_.begin(); it != free_.end();) {
        if (asked_.count(it->first)) {
            ++it;
            continue;
        }
        for (void* p : it->second) release(p, it->first);
        it = free_.erase(it);
    }
    asked_.clear();
}

void* BufferArena::take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    asked_.insert(bytes);
    auto it = free_.find(bytes);
    if (it == free_.end() || it->second.empty()) return nullptr;
    void* p = it->second.back();
    it->second.pop_back();
    return p;
}

void BufferArena::give(void* p, std::size_t bytes) {
    // A released buffer stays poisoned until the arena hands it out again.
    ASAN_POISON_MEMORY_REGION(p, bytes);
    std::lock_guard lock(mutex_);
    free_[bytes].push_back(p);
}

std::shared_ptr<void> BufferArena::allocate(std::size_t bytes) {
    const std::size_t rounded = roundedSize(bytes);
    BufferArena* arena = current;
    if (!arena) {
        void* p = handOut(allocateAligned(rounded), bytes, rounded);
        return std::shared_ptr<void>(p, [rounded](void* q) { release(q, rounded); });
    }
    void* p = arena->take(rounded);
    if (!p) p = allocateAligned(rounded);
    handOut(p, bytes, rounded);
    std::weak_ptr<BufferArena> weak = arena->weak_from_this();
    return std::shared_ptr<void>(p, [weak, rounded](void* q) {
        if (auto a = weak.lock())
            a->give(q, rounded);
        else
            release(q, rounded);
    });
}

}  // namespace mlrt
