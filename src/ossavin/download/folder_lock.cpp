/*
 * Keeps one process-wide table from folder key to owning thread and depth, and lets FolderLock
 * objects take and give up entries in it. The constructor waits until its key is free or already
 * held by the calling thread, then raises the depth. The destructor lowers it and drops the entry
 * at zero.
 */
#include "ossavin/download/folder_lock.h"

#include "base/concurrency/cancellation.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace ossavin {

namespace {

struct Holder {
    std::thread::id owner;
    int depth = 0;
};

struct Registry {
    std::mutex mutex;
    std::condition_variable_any released;
    std::map<std::string, Holder> held;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::string keyFor(const std::filesystem::path& folder) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(folder, ec);
    return (ec ? folder : absolute).lexically_normal().string();
}

}  // namespace

FolderLock::FolderLock(const std::filesystem::path& folder) : key_(keyFor(folder)) {
    auto& r = registry();
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(r.mutex);
    // The holder may take it again (a load whose body downloads the same repository).
    base::cancellableWait(r.released, lock, [&] {
        auto it = r.held.find(key_);
        return it == r.held.end() || it->second.owner == self;
    });
    auto& holder = r.held[key_];
    holder.owner = self;
    ++holder.depth;
}

FolderLock::~FolderLock() {
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        auto it = r.held.find(key_);
        if (it != r.held.end() && --it->second.depth == 0) r.held.erase(it);
    }
    // Waiters for every folder share this one condition, so waking a single thread might pick one
    // whose folder is still held.
    r.released.notify_all();
}

}  // namespace ossavin
