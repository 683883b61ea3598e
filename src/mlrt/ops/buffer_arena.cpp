#include "mlrt/ops/buffer_arena.h"

#include <cstdlib>
#include <new>

namespace mlrt {

namespace {
thread_local BufferArena* current = nullptr;
}  // namespace

BufferArena::~BufferArena() {
    for (auto& [bytes, list] : free_)
        for (void* p : list) std::free(p);
}

BufferArena::Scope::Scope() : arena_(std::make_shared<BufferArena>()), previous_(current) { current = arena_.get(); }

BufferArena::Scope::~Scope() { current = previous_; }

void* BufferArena::take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    auto it = free_.find(bytes);
    if (it == free_.end() || it->second.empty()) return nullptr;
    void* p = it->second.back();
    it->second.pop_back();
    return p;
}

void BufferArena::give(void* p, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    free_[bytes].push_back(p);
}

std::shared_ptr<void> BufferArena::allocate(std::size_t bytes) {
    BufferArena* arena = current;
    if (!arena) {
        void* p = std::aligned_alloc(64, bytes);
        if (!p) throw std::bad_alloc();
        return std::shared_ptr<void>(p, [](void* q) { std::free(q); });
    }
    void* p = arena->take(bytes);
    if (!p) p = std::aligned_alloc(64, bytes);
    if (!p) throw std::bad_alloc();
    std::weak_ptr<BufferArena> weak = arena->weak_from_this();
    return std::shared_ptr<void>(p, [weak, bytes](void* q) {
        if (auto a = weak.lock())
            a->give(q, bytes);
        else
            std::free(q);
    });
}

}  // namespace mlrt
