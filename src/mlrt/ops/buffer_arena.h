#pragma once
// Recycles tensor buffers within one prediction. While a BufferArena::Scope
// is active on a thread, tensors allocated on that thread take a released
// buffer of the same size when one is free, and their buffers return to the
// arena when the last handle goes away. Buffers that outlive the arena (the
// prediction's outputs) are simply freed. A prediction touches only its own
// arena, so concurrent predictions never share buffers.
//
// Under AddressSanitizer the bytes past the requested size and every buffer
// waiting in the arena are poisoned, so an overrun into the rounding slack
// or a use of a released buffer is reported like one on the heap.

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mlrt/ops/adaptive_mutex.h"

namespace mlrt {

class BufferArena : public std::enable_shared_from_this<BufferArena> {
public:
    ~BufferArena();

    // Makes an arena current on this thread until the scope ends: a new one,
    // or `arena` (one kept from an earlier prediction, whose buffers are
    // then reused without faulting their pages in again).
    class Scope {
    public:
        Scope();
        explicit Scope(std::shared_ptr<BufferArena> arena);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<BufferArena> arena_;
        BufferArena* previous_;
    };

    // Makes `arena` (may be null) current on this thread until it ends,
    // without owning it: a pool worker running part of a caller's job
    // allocates from the caller's arena, which outlives the job.
    class Lend {
    public:
        explicit Lend(BufferArena* arena);
        ~Lend();
        Lend(const Lend&) = delete;
        Lend& operator=(const Lend&) = delete;

    private:
        BufferArena* previous_;
    };
    // The arena current on this thread (null: none).
    static BufferArena* active() noexcept;

    // A 64-byte aligned buffer of at least `bytes`, rounded up to whole
    // 64-byte blocks (at least one), from the current arena when one is
    // active, else from the heap.
    static std::shared_ptr<void> allocate(std::size_t bytes);

    // Frees the waiting buffers of every size that no allocation asked for
    // since the last trim, so an arena kept across predictions holds at
    // most the buffers of the last one (inputs of another shape leave none
    // of the old sizes behind).
    void trim();

private:
    void* take(std::size_t bytes);
    void give(void* p, std::size_t bytes);
    // Buffers may be taken and released on the pool's threads, several at once.
    AdaptiveMutex mutex_;
    std::unordered_map<std::size_t, std::vector<void*>> free_;
    std::unordered_set<std::size_t> asked_;  // sizes allocated since the last trim
};

// Floats for one call's scratch from the current arena (the heap when
// none), given back when it goes out of scope.
class FloatScratch {
public:
    FloatScratch() = default;
    explicit FloatScratch(std::size_t count) : buffer_(BufferArena::allocate(count * sizeof(float))) {}
    float* get() const noexcept { return static_cast<float*>(buffer_.get()); }
    float& operator[](std::size_t i) const noexcept { return get()[i]; }
    explicit operator bool() const noexcept { return buffer_ != nullptr; }

private:
    std::shared_ptr<void> buffer_;
};

// Memory straight from the system for buffers that live as long as a model
// (weights in their packed forms): large ones are mapped on their own, on
// huge pages where the kernel allows, and given back whole.
void* allocateBlock(std::size_t bytes);
void releaseBlock(void* p, std::size_t bytes) noexcept;

// A vector allocator over allocateBlock whose resize leaves new elements
// uninitialised: the packed forms write every element they hold, and
// zeroing gigabytes of weights first doubled the time to load a model.
template <typename T>
struct BlockAllocator {
    using value_type = T;
    BlockAllocator() = default;
    template <typename U>
    BlockAllocator(const BlockAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocateBlock(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { releaseBlock(p, n * sizeof(T)); }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0)
            ::new (static_cast<void*>(p)) U;
        else
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    friend bool operator==(const BlockAllocator&, const BlockAllocator&) noexcept { return true; }
};

template <typename T>
using BlockVector = std::vector<T, BlockAllocator<T>>;

}  // namespace mlrt
