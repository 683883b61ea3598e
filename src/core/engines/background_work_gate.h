#pragma once
// Counts foreground work (dictation, file transcription, model removal) and
// background work (the meeting-quality review) so that background work never
// starts while foreground work runs, and foreground work can wait until
// running background work has drained.
//
// Not thread-safe by itself: the owner keeps it under its own mutex and never
// waits while holding it. A foreground operation calls beginForeground(); when
// isBackgroundIdle() is false it passes a fresh continuation to
// resumeWhenBackgroundIdle(), releases its mutex and waits for the
// continuation to be resumed; it calls endForeground() on every way out. A
// background operation runs only when beginBackground() answers true, and on
// its end resumes every continuation endBackground() hands back (after
// releasing its mutex).

#include <functional>
#include <utility>
#include <vector>

namespace vantoril::core {

class BackgroundWorkGate {
public:
    // A one-shot wake-up that carries no value and cannot fail. Resuming it
    // twice, or resuming an empty one, does nothing. resume() runs the
    // function on the calling thread, possibly under the owner's mutex (when
    // resumeWhenBackgroundIdle resumes at once), so the function only signals
    // the waiter: it sets a flag and notifies, or posts to an executor.
    class Continuation {
    public:
        Continuation() = default;
        explicit Continuation(std::function<void()> resume) : resume_(std::move(resume)) {}
        void resume() {
            if (auto fn = std::exchange(resume_, nullptr)) fn();
        }

    private:
        std::function<void()> resume_;
    };

    bool isForegroundActive() const noexcept { return foregroundCount_ > 0; }
    bool isBackgroundIdle() const noexcept { return backgroundCount_ == 0; }

    void beginForeground() noexcept { ++foregroundCount_; }
    // Floored at 0; resumes nobody.
    void endForeground() noexcept {
        if (foregroundCount_ > 0) --foregroundCount_;
    }
    // False, counting nothing, while foreground work runs.
    bool beginBackground() noexcept;
    // Floored at 0. When no background work remains (also when none was
    // counted), hands out every parked waiter in arrival order for the caller
    // to resume; otherwise returns none and keeps them.
    [[nodiscard]] std::vector<Continuation> endBackground();
    // Resumes the continuation at once when no background work runs,
    // otherwise parks it until background work drains.
    void resumeWhenBackgroundIdle(Continuation continuation);

private:
    int foregroundCount_ = 0;
    int backgroundCount_ = 0;
    std::vector<Continuation> idleWaiters_;
};

}  // namespace vantoril::core
