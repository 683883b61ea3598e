#pragma once
// Watches one folder with inotify and reports, on an executor, that its
// entries changed or that the folder itself was deleted or moved. Events are
// read on a thread of the watcher's own; each batch is posted as one call.

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "base/concurrency/executor.h"

namespace vantoril::capture {

class DirectoryWatcher {
public:
    enum Event : unsigned {
        entriesChanged = 1u << 0,  // an entry was created, written, renamed or deleted
        folderGone = 1u << 1,      // the folder itself was deleted or moved
    };

    // Starts watching; nothing when the folder cannot be watched. The
    // handler runs on executor with the events of one batch; after the
    // watcher is destroyed, batches already posted may still arrive.
    static std::unique_ptr<DirectoryWatcher> open(const std::filesystem::path& folder, base::Executor& executor,
                                                  std::function<void(unsigned events)> handler);
    // Stops the thread and closes the descriptor.
    ~DirectoryWatcher();
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

private:
    DirectoryWatcher(int inotifyFd, int wakeFd);
    void run(base::Executor& executor, std::function<void(unsigned)> handler);

    int inotifyFd_;
    int wakeFd_;
    std::thread thread_;
};

}  // namespace vantoril::capture
