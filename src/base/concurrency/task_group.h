#pragma once
// base::TaskGroup<T>: child tasks, each on a thread of its own, sharing one
// stop token that inherits the current token of the code that made the
// group. The first child to fail cancels all the others. Results are taken
// in completion order with next(), or all at once with waitAll().
//
// Destroying the group cancels the children still running and waits for
// all of them; errors not taken by then are dropped. A group belongs to the
// thread that made it: spawn, next and waitAll are called from that thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/concurrency/cancellation.h"
#include "base/concurrency/task.h"

namespace base {

template <class T = void>
class TaskGroup {
public:
    // next(): the next result, or nothing once no child remains (Task<void>
    // groups: true when a child finished, false once none remains).
    using NextResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<detail::Stored<T>>>;
    // waitAll(): the values not taken yet, in completion order.
    using AllResult = std::conditional_t<std::is_void_v<T>, void, std::vector<detail::Stored<T>>>;

    TaskGroup() {
        const std::stop_token parent = currentStopToken();
        if (parent.stop_possible()) parentLink_.emplace(parent, detail::RequestStop{stop_});
    }
    ~TaskGroup() {
        stop_.request_stop();
        joinAll();
    }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts fn() on a new thread with the group's token as current token.
    // A child added to a cancelled group still runs, already cancelled.
    template <class F>
    requires std::is_invocable_r_v<T, F&>
    void spawn(F&& fn) {
        std::unique_lock lock(mutex_);
        const std::size_t id = nextId_++;
        running_.emplace(id, std::thread([this, id, fn = std::forward<F>(fn)]() mutable {
                             Outcome outcome;
                             {
                                 // The work and its captures are gone before anyone sees the result.
                                 auto work = std::move(fn);
                                 StopTokenScope scope(stop_.get_token());
                                 try {
                                     if constexpr (std::is_void_v<T>) {
                                         work();
                                         outcome.template emplace<0>();
                                     } else {
                                         outcome.template emplace<0>(work());
                                     }
                                 } catch (...) {
                                     outcome.template emplace<1>(std::current_exception());
                                 }
                             }
                             finished(id, std::move(outcome));
                         }));
    }

    // Blocks until the next child finishes (or takes one that already has)
    // and returns its value; rethrows its error. Children are reported in
    // completion order; returns nothing/false once none is running or
    // waiting to be taken. Not interrupted by cancellation: a cancelled
    // group's children stop on their own.
    NextResult next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !completed_.empty() || running_.empty(); });
        if (completed_.empty()) {
            if constexpr (std::is_void_v<T>) {
                return false;
            } else {
                return std::nullopt;
            }
        }
        Completed done = std::move(completed_.front());
        completed_.pop_front();
        lock.unlock();
        detail::joinOrDetach(done.thread);
        if (done.outcome.index() == 1) std::rethrow_exception(std::get<1>(done.outcome));
        if constexpr (std::is_void_v<T>) {
            return true;
        } else {
            return std::move(std::get<0>(done.outcome));
        }
    }

    // Waits for every child. When any child not yet taken by next() failed,
    // rethrows the first such failure by completion time (which already
    // cancelled the others) once all have finished; otherwise returns the
    // values not taken by next(), in completion order.
    AllResult waitAll() {
        joinAll();
        std::exception_ptr error;
        [[maybe_unused]] std::vector<detail::Stored<T>> values;
        {
            std::lock_guard lock(mutex_);
            for (Completed& done : completed_) {
                if (done.outcome.index() == 0) {
                    if constexpr (!std::is_void_v<T>) values.push_back(std::move(std::get<0>(done.outcome)));
                } else if (!error) {
                    error = std::get<1>(done.outcome);
                }
            }
            completed_.clear();
        }
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>) return values;
    }

    // Asks every child, present and future, to stop.
    void cancelAll() noexcept { stop_.request_stop(); }
    bool isCancelled() const noexcept { return stop_.stop_requested(); }
    // True when no child is running or waiting to be taken by next().
    bool isEmpty() const {
        std::lock_guard lock(mutex_);
        return running_.empty() && completed_.empty();
    }

private:
    using Outcome = std::variant<detail::Stored<T>, std::exception_ptr>;
    struct Completed {
        std::thread thread;
        Outcome outcome;
    };

    void finished(std::size_t id, Outcome outcome) {
        const bool failed = outcome.index() == 1;
        {
            std::lock_guard lock(mutex_);
            auto it = running_.find(id);
            completed_.push_back(Completed{std::move(it->second), std::move(outcome)});
            running_.erase(it);
        }
        if (failed) stop_.request_stop();
        changed_.notify_all();
    }

    void joinAll() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return running_.empty(); });
        // Every child has left finished(); joining only waits for its exit.
        for (Completed& done : completed_) detail::joinOrDetach(done.thread);
    }

    std::stop_source stop_;
    std::optional<detail::StopLink> parentLink_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t nextId_ = 0;
    std::map<std::size_t, std::thread> running_;
    std::deque<Completed> completed_;
};

}  // namespace base
