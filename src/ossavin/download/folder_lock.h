#pragma once
// Serialises work on one cache folder inside the process: two loads or
// downloads of the same repository folder take turns, so one never purges or
// rewrites files the other is reading. Waiting is cancellable; the thread
// that holds a folder may take it again.

#include <filesystem>
#include <string>

namespace ossavin {

class FolderLock {
public:
    // Blocks until no other holder has this folder; throws
    // base::CancellationError when the current task is cancelled meanwhile.
    explicit FolderLock(const std::filesystem::path& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    std::string key_;
};

}  // namespace ossavin
