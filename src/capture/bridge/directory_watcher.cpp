/*
 * Carries inotify events from a thread of its own to an executor. open sets up the watch and an
 * eventfd, then starts run, which sleeps until either descriptor is ready, gathers the waiting
 * events into one set of bits and posts a single handler call. The destructor wakes the thread
 * through the eventfd and joins it before closing both descriptors. The executor is held by
 * reference and must outlive the thread.
 */
#include "capture/bridge/directory_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>

namespace vantoril::capture {

std::unique_ptr<DirectoryWatcher> DirectoryWatcher::open(const std::filesystem::path& folder, base::Executor& executor,
                                                         std::function<void(unsigned)> handler) {
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return nullptr;
    const std::uint32_t mask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
    if (inotify_add_watch(fd, folder.c_str(), mask) < 0) {
        ::close(fd);
        return nullptr;
    }
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<DirectoryWatcher> watcher(new DirectoryWatcher(fd, wake));
    watcher->thread_ =
        std::thread([w = watcher.get(), &executor, handler = std::move(handler)] { w->run(executor, handler); });
    return watcher;
}

DirectoryWatcher::DirectoryWatcher(int inotifyFd, int wakeFd) : inotifyFd_(inotifyFd), wakeFd_(wakeFd) {}

DirectoryWatcher::~DirectoryWatcher() {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    // Not joinable when starting the thread threw in open; the descriptors are then still closed.
    if (thread_.joinable()) thread_.join();
    ::close(inotifyFd_);
    ::close(wakeFd_);
}

void DirectoryWatcher::run(base::Executor& executor, std::function<void(unsigned)> handler) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Tested before the events, so a batch not yet read is dropped once destruction has begun.
        if (fds[1].revents) return;
        unsigned events = 0;
        for (;;) {
            const ssize_t n = ::read(inotifyFd_, buffer, sizeof buffer);
            // The non-blocking descriptor fails with EAGAIN once its queue is empty, which ends
            // the loop. A blocking read would wait here, deaf to the wake.
            if (n <= 0) break;
            for (ssize_t offset = 0; offset < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                // A queue overflow falls to the other branch, so lost events are still reported as
                // a change.
                if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
                    events |= folderGone;
                else
                    events |= entriesChanged;
                // len counts the padded name behind the 16-byte header: with a len of 32 the next
                // event starts 48 bytes on.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        // The job takes its own copy of the handler, since the thread may have ended before it
        // runs.
        if (events) executor.post([handler, events] { handler(events); });
        if (events & folderGone) return;  // the watch is gone with the folder
    }
}

}  // namespace vantoril::capture
