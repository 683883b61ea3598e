/*
 * Races a response coroutine against a clock sleep and returns the first result. RaceAwaiter
 * builds both sides over one shared RaceState, stores the waiting coroutine there and then starts
 * them. Whichever side calls decide first records a value or an error and resumes the waiter, and
 * await_resume turns that record into a return or a throw.
 */
#include "app/delivery/dictation_cleanup_race.h"

#include <array>
#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vantoril::app {

DictationCleanupTimeout::DictationCleanupTimeout()
    : base::Error("Vantoril.DictationCleanupTimeout", "timeout", 1, "The smart cleanup took too long.") {}

namespace {

// What the first side to finish gave; later sides are ignored.
struct RaceState {
    std::mutex mutex;
    bool decided = false;
    std::optional<std::string> value;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;
    base::Executor* executor = nullptr;

    void decide(std::optional<std::string> text, std::exception_ptr failure) {
        std::coroutine_handle<> h;
        base::Executor* on = nullptr;
        {
            std::lock_guard lock(mutex);
            if (decided) return;
            decided = true;
            value = std::move(text);
            error = std::move(failure);
            h = waiter;
            on = executor;
        }
        // Resumed after the lock is released, because await_resume takes the same non-recursive
        // mutex. The executor pointer is used unchecked, so it must be stored before a side can
        // get here.
        base::detail::resumeOn(*on, h);
    }
};

base::Async<void> responseSide(base::Async<std::string> response, std::shared_ptr<RaceState> race) {
    try {
        std::string text = co_await std::move(response);
        race->decide(std::move(text), nullptr);
    } catch (...) {
        race->decide(std::nullopt, std::current_exception());
    }
}

base::Async<void> limitSide(base::Clock::Duration timeout, base::Clock* clock, std::shared_ptr<RaceState> race) {
    try {
        co_await base::sleepAsync(timeout, *clock);
        race->decide(std::nullopt, std::make_exception_ptr(DictationCleanupTimeout()));
    } catch (...) {
        race->decide(std::nullopt, std::current_exception());
    }
}

// Starts both sides on the awaiting coroutine's executor and resumes it
// when the first one ends.
class RaceAwaiter {
public:
    RaceAwaiter(base::Async<std::string> response, base::Clock::Duration timeout, base::Clock& clock)
        : race_(std::make_shared<RaceState>()),
          sides_{responseSide(std::move(response), race_), limitSide(timeout, &clock, race_)} {}

    // Suspends each time: the sides can start only in await_suspend, where the executor is known.
    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> h, const base::detail::AsyncContext& context) {
        // Waiter and executor are set before the first start, since a side may decide as soon as
        // it runs.
        race_->waiter = h;
        race_->executor = context.executor;
        for (auto& side : sides_) side.start(*context.executor);
        // The sides run detached, so the caller's cancellation is passed on.
        onStop_ = std::make_unique<std::stop_callback<std::function<void()>>>(context.token, [this] {
            for (auto& side : sides_) side.cancel();
        });
    }

    std::string await_resume() {
        // Destroying a stop_callback waits for a callback running on another thread, so none
        // touches sides_ after this.
        onStop_.reset();
        for (auto& side : sides_) side.cancel();
        std::lock_guard lock(race_->mutex);
        if (race_->value) return std::move(*race_->value);
        if (race_->error) std::rethrow_exception(race_->error);
        throw DictationCleanupTimeout();
    }

private:
    // Declared before sides_, whose initializers copy it; members are built in declaration order.
    std::shared_ptr<RaceState> race_;
    std::array<base::Async<void>, 2> sides_;
    std::unique_ptr<std::stop_callback<std::function<void()>>> onStop_;
};

}  // namespace

base::Async<std::string> DictationCleanupTimeoutRace::value(base::Async<std::string> response,
                                                            base::Clock::Duration timeout, base::Clock& clock) {
    // The temporary awaiter lives in this coroutine's frame until the co_await ends, which keeps
    // the `this` held by the stop callback valid.
    co_return co_await RaceAwaiter(std::move(response), timeout, clock);
}

}  // namespace vantoril::app
