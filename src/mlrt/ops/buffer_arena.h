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
#include <vector>

namespace mlrt {

class BufferArena : public std::enable_shared_from_this<BufferArena> {
public:
    ~BufferArena();

    // Makes a new arena current on this thread until the scope ends.
    class Scope {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<BufferArena> arena_;
        BufferArena* previous_;
    };

    // A 64-byte aligned buffer of at least `bytes`, rounded up to whole
    // 64-byte blocks (at least one), from the current arena when one is
    // active, else from the heap.
    static std::shared_ptr<void> allocate(std::size_t bytes);

private:
    void* take(std::size_t bytes);
    void give(void* p, std::size_t bytes);
    std::mutex mutex_;  // buffers may be released on another thread
    std::unordered_map<std::size_t, std::vector<void*>> free_;
};

}  // namespace mlrt
