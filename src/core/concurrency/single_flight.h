#pragma once
// De-duplicates concurrent work by key: while an operation for a key runs,
// further callers for that key do not start a second one but wait for the
// first and receive its outcome (the same error value when it fails).
//
// Cancellation: the shared operation runs as a detached task of its own, so
// it belongs to no caller. When the caller that started it (the creator) is
// cancelled, the operation is cancelled only if no other caller waits on it
// at that moment; the creator still waits for the operation to end. Joiners
// are never interrupted and never cancel anything.
//
// Bookkeeping is guarded by one mutex that is never held while waiting or
// while running caller code. A joiner's count is tied to the very execution
// it joined, so a newer execution for the same key keeps an exact count.
// Destroying a SingleFlight neither waits for nor cancels running operations.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/concurrency/task.h"

namespace vantoril::core {

namespace single_flight_detail {

// Waits for task to end without being interrupted by the calling thread's
// cancellation; when that cancellation is requested during the wait (or
// already was), calls onCancel once, from whichever thread requests it.
// `watching` (when set) runs once onCancel is in place, before the wait.
void waitUnderCancellationHandler(const base::Task<void>& task, const std::function<void()>& onCancel,
                                  const std::function<void()>& watching);

}  // namespace single_flight_detail

// Points where a test can hold or watch a run; both empty in use.
struct SingleFlightProbes {
    // Runs in each joiner after the operation ended and before the joiner
    // leaves the bookkeeping, so a test can hold a joiner there while a
    // newer execution for the same key starts.
    std::function<void()> joinerResumed;
    // Runs in the creator once its own cancellation is watched, before it
    // waits for the operation: a cancellation requested from then on has
    // been handled when the request returns.
    std::function<void()> creatorWatching;
};

template <typename Key>
class SingleFlight {
public:
    using Operation = std::function<void()>;

    SingleFlight() : state_(std::make_shared<State>()) {}
    explicit SingleFlight(SingleFlightProbes probes) : SingleFlight() { state_->probes = std::move(probes); }
    SingleFlight(const SingleFlight&) = delete;
    SingleFlight& operator=(const SingleFlight&) = delete;

    // Runs operation for key, or waits for the one already running for key
    // (the given operation is then dropped). Returns when that operation has
    // finished, or rethrows its exception.
    void run(const Key& key, Operation operation) {
        std::shared_ptr<State> state = state_;
        std::shared_ptr<base::Task<void>> task;
        std::uint64_t id = 0;
        bool creator = false;
        {
            std::lock_guard lock(state->mutex);
            auto found = state->entries.find(key);
            if (found != state->entries.end()) {
                ++found->second.joiners;
                task = found->second.task;
                id = found->second.id;
            } else {
                creator = true;
                id = ++state->nextID;
                ++state->executionCount;
                task = std::make_shared<base::Task<void>>(base::Task<void>::detached(std::move(operation)));
                state->entries.emplace(key, Entry{id, task, 0});
            }
        }

        if (creator) {
            single_flight_detail::waitUnderCancellationHandler(
                *task, [state, key, id] { cancelIfUnjoined(*state, key, id); }, state->probes.creatorWatching);
            std::lock_guard lock(state->mutex);
            auto found = state->entries.find(key);
            if (found != state->entries.end() && found->second.id == id) state->entries.erase(found);
        } else {
            waitIgnoringCancellation(*task);
            if (state->probes.joinerResumed) state->probes.joinerResumed();
            std::lock_guard lock(state->mutex);
            auto found = state->entries.find(key);
            if (found != state->entries.end() && found->second.id == id && found->second.joiners > 0)
                --found->second.joiners;
        }
        task->wait();  // rethrows the operation's own exception
    }

    // An operation is registered for key.
    bool isRunning(const Key& key) const {
        std::lock_guard lock(state_->mutex);
        return state_->entries.count(key) != 0;
    }

    // Callers other than the creator now waiting on the execution for key;
    // 0 when none runs. For diagnostics and tests.
    std::int64_t joinerCount(const Key& key) const {
        std::lock_guard lock(state_->mutex);
        auto found = state_->entries.find(key);
        return found == state_->entries.end() ? 0 : found->second.joiners;
    }

    // Operations started so far by this instance.
    std::int64_t executionCount() const {
        std::lock_guard lock(state_->mutex);
        return state_->executionCount;
    }

private:
    struct Entry {
        std::uint64_t id = 0;
        std::shared_ptr<base::Task<void>> task;
        std::int64_t joiners = 0;
    };

    struct State {
        mutable std::mutex mutex;
        std::unordered_map<Key, Entry> entries;
        std::uint64_t nextID = 0;
        std::int64_t executionCount = 0;
        SingleFlightProbes probes;  // set once, before any run
    };

    static void waitIgnoringCancellation(const base::Task<void>& task) {
        try {
            task.wait();
        } catch (...) {
            // The outcome is read again by the caller.
        }
    }

    // Cancels the execution id of key when nobody has joined it. The
    // cancellation itself is requested outside the lock: it runs the
    // operation's stop callbacks, which may call back into this instance.
    static void cancelIfUnjoined(State& state, const Key& key, std::uint64_t id) {
        std::shared_ptr<base::Task<void>> task;
        {
            std::lock_guard lock(state.mutex);
            auto found = state.entries.find(key);
            if (found == state.entries.end() || found->second.id != id || found->second.joiners != 0) return;
            task = found->second.task;
        }
        task->cancel();
    }

    std::shared_ptr<State> state_;
};

}  // namespace vantoril::core
