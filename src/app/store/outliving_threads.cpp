/*
 * Pairs each thread with a flag it sets as its last step, so `start` joins just the flagged ones
 * with hardly a wait, while `joinAll` waits for the rest, however long their work takes.
 */
#include "app/store/outliving_threads.h"

#include <algorithm>
#include <utility>

namespace vantoril::app {

void OutlivingThreads::start(std::function<void()> work) {
    std::erase_if(running_, [](Running& entry) {
        if (!entry.ended->load()) return false;
        entry.thread.join();
        return true;
    });
    auto ended = std::make_shared<std::atomic<bool>>(false);
    running_.push_back({ended, std::thread([work = std::move(work), ended] {
                            work();
                            ended->store(true);
                        })});
}

void OutlivingThreads::joinAll() {
    for (Running& entry : running_) entry.thread.join();
    running_.clear();
}

}  // namespace vantoril::app
