#include "ossavin/download/folder_lock.h"

#include "base/concurrency/cancellation.h"

#include <condition_variable>
#include <mutex>
#include <set>

namespace ossavin {

namespace {

struct Registry {
    std::mutex mutex;
    std::condition_variable_any released;
    std::set<std::string> held;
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
    std::unique_lock lock(r.mutex);
    base::cancellableWait(r.released, lock, [&] { return !r.held.count(key_); });
    r.held.insert(key_);
}

FolderLock::~FolderLock() {
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        r.held.erase(key_);
    }
    r.released.notify_all();
}

}  // namespace ossavin
