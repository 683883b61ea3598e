#pragma once
// Holds a thread at a chosen point of the code under test until the test
// lets it go, so the test can act while that thread stands still there.
//
//   test_support::Hold hold;
//   worker: ... hold.block(); ...              // stands still here
//   test:   ASSERT_TRUE(hold.waitUntilReached());
//           act(); hold.release();

#include <condition_variable>
#include <mutex>

#include "support/common/poll.h"

namespace test_support {

class Hold {
public:
    // Waits until release(); returns at once when released already.
    void block() {
        std::unique_lock lock(mutex_);
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }
    // False when no thread got there within kMachineBound.
    bool waitUntilReached() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kMachineBound, [&] { return reached_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool released_ = false;
};

}  // namespace test_support
