#pragma once
// base::Task<T>: a unit of work on a thread of its own, with cooperative
// cancellation and a result (a value or an exception).
//
// The work runs with the task's stop token as the current token (see
// cancellation.h). A task started from inside another task, task group child
// or coroutine inherits that code's current token: cancelling the parent
// cancels it too. Task<T>::detached starts one that nothing but its own
// cancel() stops.
//
// Destroying (or assigning over) a Task whose work is still running cancels
// it and waits for its thread to end, so no thread ever outlives its handle.
// Work that must not be interrupted that way keeps its Task in an owner that
// lives long enough.

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/concurrency/cancellation.h"

namespace base {

template <class T = void>
class [[nodiscard]] Task;

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// State shared by a task handle and its thread.
class TaskCore {
public:
    // Links the task's stop source to the current token when inherit is true.
    explicit TaskCore(bool inherit);
    virtual ~TaskCore() = default;

    std::stop_token token() const noexcept { return stop_.get_token(); }
    void cancel() noexcept { stop_.request_stop(); }
    bool isDone() const;
    void waitDone() const;
    // Runs fn once the task is done: right away on the calling thread when it
    // already is, else on the task's thread as it finishes.
    void whenDone(std::function<void()> fn);
    // Records the outcome (null error: success) and wakes waiters.
    void complete(std::exception_ptr error);
    // Rethrows the task's error, if it failed. Only after waitDone.
    void rethrowIfFailed() const;

private:
    std::stop_source stop_;
    std::optional<StopLink> parentLink_;
    mutable std::mutex mutex_;
    mutable std::condition_variable doneChanged_;
    bool done_ = false;
    std::exception_ptr error_;
    std::vector<std::function<void()>> whenDone_;
};

template <class T>
class TaskState : public TaskCore {
public:
    using TaskCore::TaskCore;
    std::optional<Stored<T>> value;
};

// Gives coroutine awaiters the shared state, which outlives the handle.
struct TaskAccess {
    template <class T>
    static std::shared_ptr<TaskState<T>> state(const Task<T>& task) {
        return task.state_;
    }
};

// Joins thread unless it is the calling thread (a task dropping its own
// handle), which is detached instead.
void joinOrDetach(std::thread& thread) noexcept;

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
public:
    using Value = T;

    // An empty handle: valid() is false and nothing runs.
    Task() noexcept = default;

    // Starts fn() on a new thread now. fn takes no arguments and returns T;
    // it sees the task's token as the current stop token, which inherits
    // the caller's current token. Throws std::system_error when no thread
    // can be made.
    template <class F>
    requires std::is_invocable_r_v<T, F&>
    explicit Task(F&& fn) : Task(std::forward<F>(fn), true) {}

    // Starts fn() like the constructor, but with a token of its own that
    // only cancel() stops.
    template <class F>
    requires std::is_invocable_r_v<T, F&>
    static Task detached(F&& fn) { return Task(std::forward<F>(fn), false); }

    Task(Task&& other) noexcept = default;
    // Cancels and joins the work this handle had, then takes other's.
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Cancels the work if it is still running and waits for its thread.
    ~Task() { reset(); }

    bool valid() const noexcept { return state_ != nullptr; }

    // Asks the work to stop (cooperatively). Safe from any thread, any
    // number of times; no effect on an empty or finished task.
    void cancel() noexcept {
        if (state_) state_->cancel();
    }
    bool isCancelled() const noexcept { return state_ && state_->token().stop_requested(); }
    bool isDone() const { return state_ && state_->isDone(); }
    std::stop_token stopToken() const noexcept { return state_ ? state_->token() : std::stop_token{}; }

    // Blocks until the work has finished, then returns its value (a const
    // reference that stays valid while the task lives; nothing for
    // Task<void>) or rethrows its exception. Not interrupted by the caller's
    // cancellation, like awaiting a task's value. May be called from several
    // threads and repeatedly. Must not be called on an empty task.
    decltype(auto) wait() const& {
        state_->waitDone();
        state_->rethrowIfFailed();
        if constexpr (std::is_void_v<T>) {
            return;
        } else {
            return static_cast<const T&>(*state_->value);
        }
    }
    // As above, but moves the value out of the task (for move-only values).
    T wait() && {
        state_->waitDone();
        state_->rethrowIfFailed();
        if constexpr (!std::is_void_v<T>) {
            return std::move(*state_->value);
        }
    }

    // Runs fn once the work has finished: at once on the calling thread when
    // it already has, else on the task's thread as it ends. fn must be short
    // and must not throw. Used to resume coroutines and to chain work.
    void whenDone(std::function<void()> fn) const { state_->whenDone(std::move(fn)); }

private:
    friend struct detail::TaskAccess;

    template <class F>
    Task(F&& fn, bool inherit) : state_(std::make_shared<detail::TaskState<T>>(inherit)) {
        thread_ = std::thread([state = state_, fn = std::forward<F>(fn)]() mutable {
            std::exception_ptr error;
            {
                // The work and its captures are gone before any waiter wakes.
                auto work = std::move(fn);
                StopTokenScope scope(state->token());
                try {
                    if constexpr (std::is_void_v<T>) {
                        work();
                        state->value.emplace();
                    } else {
                        state->value.emplace(work());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
            }
            state->complete(error);
        });
    }

    void reset() noexcept {
        if (state_) state_->cancel();
        detail::joinOrDetach(thread_);
        state_.reset();
    }

    std::shared_ptr<detail::TaskState<T>> state_;
    std::thread thread_;
};

}  // namespace base
