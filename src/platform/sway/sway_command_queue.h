#pragma once
// sway commands run in order on a thread of their own, so a caller on the
// GUI thread never waits for sway. Commands that depend on sway's state are
// made on that thread, in their turn, by a function that may ask sway
// first. What cannot run is reported to `onError` on that thread. The
// destructor runs what is still queued (each call within the IPC's time
// limit), then stops.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/sway/sway_ipc.h"

namespace platform::sway {

class SwayCommandQueue {
public:
    using ErrorHandler = std::function<void(const std::string& commands, const SwayIpcError& error)>;

    SwayCommandQueue(SwayIpc ipc, ErrorHandler onError);
    ~SwayCommandQueue();
    SwayCommandQueue(const SwayCommandQueue&) = delete;
    SwayCommandQueue& operator=(const SwayCommandQueue&) = delete;

    void post(std::string commands);
    // Runs what `makeCommands` answers when its turn comes; nothing for an
    // empty answer. It runs on the queue's thread and handles its own
    // errors.
    void post(std::function<std::string()> makeCommands);

private:
    void drain();

    SwayIpc ipc_;
    ErrorHandler onError_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<std::string()>> pending_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace platform::sway
