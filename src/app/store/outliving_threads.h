#pragma once
// Threads a caller stops waiting for but must not outlive: a refresh of the
// microphone list gives up on a slow sound server at its limit and leaves
// the listing thread behind, yet that thread still calls the store's
// lifecycle services. The owner joins every such thread before it goes (a
// listing ends within the sound server's own answer limit); threads that
// have ended are joined whenever a new one starts, so they do not pile up.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace vantoril::app {

class OutlivingThreads {
public:
    OutlivingThreads() = default;
    ~OutlivingThreads() { joinAll(); }
    OutlivingThreads(const OutlivingThreads&) = delete;
    OutlivingThreads& operator=(const OutlivingThreads&) = delete;

    // Runs `work` on a thread of its own.
    void start(std::function<void()> work);
    // Waits for every thread started here.
    void joinAll();

private:
    struct Running {
        std::shared_ptr<std::atomic<bool>> ended;
        std::thread thread;
    };
    std::vector<Running> running_;
};

}  // namespace vantoril::app
