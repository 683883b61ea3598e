/*
 * Sends posted sway commands one at a time, in posting order, from a worker thread, so posting
 * does not wait for the IPC call. Posters append under the mutex; the worker takes one entry, then
 * builds and sends it unlocked. Destruction blocks until the queue is drained.
 */
#include "platform/sway/sway_command_queue.h"

namespace platform::sway {

SwayCommandQueue::SwayCommandQueue(SwayIpc ipc, ErrorHandler onError)
    : ipc_(std::move(ipc)), onError_(std::move(onError)), worker_([this] { drain(); }) {}

SwayCommandQueue::~SwayCommandQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
}

void SwayCommandQueue::post(std::string commands) {
    post([commands = std::move(commands)] { return commands; });
}

void SwayCommandQueue::post(std::function<std::string()> makeCommands) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(makeCommands));
    }
    wake_.notify_one();
}

void SwayCommandQueue::drain() {
    while (true) {
        std::function<std::string()> makeCommands;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            // Testing the queue rather than stopping_ lets entries posted before destruction still
            // run.
            if (pending_.empty()) return;  // stopping, and nothing left
            makeCommands = std::move(pending_.front());
            pending_.pop_front();
        }
        // Built only now, so the text can reflect state at sending time; empty text sends nothing.
        const std::string commands = makeCommands();
        if (commands.empty()) continue;
        try {
            ipc_.run(commands);
        } catch (const SwayIpcError& error) {
            if (onError_) onError_(commands, error);
        }
    }
}

}  // namespace platform::sway
