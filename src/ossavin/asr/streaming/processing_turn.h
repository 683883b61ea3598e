#pragma once
// Lets one decoding pass of a streaming recogniser run at a time: the
// constructor waits until no other pass holds the turn, the destructor
// hands it on. The owner's mutex guards `processing`; it is not held while
// the pass runs.

#include <condition_variable>
#include <mutex>

namespace ossavin {

class ProcessingTurn {
public:
    ProcessingTurn(std::mutex& mutex, std::condition_variable& idle, bool& processing)
        : mutex_(mutex), idle_(idle), processing_(processing) {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return !processing_; });
        processing_ = true;
    }
    ~ProcessingTurn() {
        {
            std::lock_guard lock(mutex_);
            processing_ = false;
        }
        idle_.notify_one();
    }
    ProcessingTurn(const ProcessingTurn&) = delete;
    ProcessingTurn& operator=(const ProcessingTurn&) = delete;

private:
    std::mutex& mutex_;
    std::condition_variable& idle_;
    bool& processing_;
};

}  // namespace ossavin
