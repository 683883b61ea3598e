#pragma once
// base::AsyncChannel<T>: a stream of elements from producers to a consumer,
// with a buffering policy, an end (finish, optionally with an error) and a
// termination callback.
//
// The channel is a handle to shared state; copies refer to the same
// channel, so the producer and the consumer each keep one. All members are
// thread-safe. Elements are delivered in yield order.
//
// Buffering: elements that no consumer is waiting for are buffered.
//   unbounded()          keeps everything.
//   bufferingOldest(n)   keeps the first n; a new element that does not fit
//                        is dropped (and reported back to the producer).
//   bufferingNewest(n)   keeps the last n; when full, the oldest buffered
//                        element is dropped to make room (and reported).
// An element yielded while a consumer is already waiting in next() goes
// straight to it and never counts against the buffer.
//
// Termination happens once: by finish() (reason finished) or by the
// consumer going away, i.e. cancel() or a next() interrupted by
// cancellation (reason cancelled). The termination callback then runs once,
// on the thread that caused it, outside the channel's lock. Elements
// already buffered when finish() is called are still delivered; after
// cancellation they are discarded. A consumer that stops reading calls
// cancel(); when the last handle goes while the channel has not ended, the
// callback runs with cancelled as well (a callback holding a handle of its
// own channel keeps it alive until it ends). The callback must not throw.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/concurrency/cancellation.h"

namespace base {

struct BufferingPolicy {
    enum class Kind { unbounded, bufferingOldest, bufferingNewest };
    Kind kind = Kind::unbounded;
    std::size_t limit = 0;

    static BufferingPolicy unbounded() { return {Kind::unbounded, 0}; }
    static BufferingPolicy bufferingOldest(std::size_t limit) { return {Kind::bufferingOldest, limit}; }
    static BufferingPolicy bufferingNewest(std::size_t limit) { return {Kind::bufferingNewest, limit}; }
    bool operator==(const BufferingPolicy&) const = default;
};

// What happened to a yielded element.
template <class T>
struct YieldResult {
    enum class Kind {
        enqueued,    // delivered or buffered; remaining = free buffer places
                     // left (SIZE_MAX when unbounded)
        dropped,     // the buffer was full; dropped holds the element that
                     // was lost (the new one for bufferingOldest, the oldest
                     // buffered one for bufferingNewest)
        terminated,  // the channel had already ended; the element is lost
    };
    Kind kind = Kind::enqueued;
    std::size_t remaining = 0;
    std::optional<T> dropped;

    bool isEnqueued() const { return kind == Kind::enqueued; }
    bool isDropped() const { return kind == Kind::dropped; }
    bool isTerminated() const { return kind == Kind::terminated; }
};

enum class ChannelTermination { finished, cancelled };

template <class T>
class AsyncChannel {
public:
    using OnTermination = std::function<void(ChannelTermination)>;

    explicit AsyncChannel(BufferingPolicy policy = BufferingPolicy::unbounded())
        : state_(std::make_shared<State>(policy)) {}

    // Producer side ---------------------------------------------------------

    // Hands element to a waiting consumer or buffers it under the policy.
    YieldResult<T> yield(T element) const {
        State& s = *state_;
        YieldResult<T> result;
        std::unique_lock lock(s.mutex);
        if (s.terminal) {
            result.kind = YieldResult<T>::Kind::terminated;
            return result;
        }
        const std::size_t limit = s.policy.kind == BufferingPolicy::Kind::unbounded
                                      ? std::numeric_limits<std::size_t>::max()
                                      : s.policy.limit;
        if (s.waiting > s.handoff.size() && s.buffer.empty()) {
            // Straight to the consumer: it takes this element before any
            // later one can land in the buffer.
            s.handoff.push_back(std::move(element));
            result.remaining = limit;
        } else if (s.policy.kind == BufferingPolicy::Kind::unbounded) {
            s.buffer.push_back(std::move(element));
            result.remaining = limit;
        } else if (s.buffer.size() < limit) {
            s.buffer.push_back(std::move(element));
            result.remaining = limit - s.buffer.size();
        } else if (s.policy.kind == BufferingPolicy::Kind::bufferingNewest && !s.buffer.empty()) {
            result.kind = YieldResult<T>::Kind::dropped;
            result.dropped.emplace(std::move(s.buffer.front()));
            s.buffer.pop_front();
            s.buffer.push_back(std::move(element));
        } else {
            result.kind = YieldResult<T>::Kind::dropped;
            result.dropped.emplace(std::move(element));
        }
        lock.unlock();
        s.changed.notify_all();
        return result;
    }

    // Ends the channel normally: the consumer gets the buffered elements,
    // then nothing. Later yields report terminated. No effect once ended.
    void finish() const { end(nullptr, ChannelTermination::finished); }

    // Ends the channel with error: after the buffered elements, next()
    // throws error once and then returns nothing.
    void finish(std::exception_ptr error) const { end(std::move(error), ChannelTermination::finished); }

    // Sets the callback run once when the channel terminates (replacing an
    // earlier one). Set after termination, it runs at once with the reason.
    void setOnTermination(OnTermination callback) const {
        State& s = *state_;
        std::unique_lock lock(s.mutex);
        if (!s.terminal) {
            s.onTermination = std::move(callback);
            return;
        }
        const ChannelTermination reason = s.reason;
        lock.unlock();
        if (callback) callback(reason);
    }

    // Consumer side ---------------------------------------------------------

    // The next element: a buffered one at once, else blocks until one is
    // yielded or the channel ends. Returns nothing when the channel has
    // ended and is drained; throws the finishing error once, in its place.
    // When the current stop token is (or becomes) stopped, the consumer is
    // taken as gone: the channel terminates as cancelled, buffered elements
    // are discarded and nothing is returned.
    std::optional<T> next() const {
        State& s = *state_;
        const std::stop_token token = currentStopToken();
        std::unique_lock lock(s.mutex);
        ++s.waiting;
        s.changed.wait(lock, token, [&] { return !s.handoff.empty() || !s.buffer.empty() || s.terminal; });
        --s.waiting;
        if (token.stop_requested() && !s.terminal) {
            lock.unlock();
            cancel();
            return std::nullopt;
        }
        std::deque<T>& from = !s.handoff.empty() ? s.handoff : s.buffer;
        if (!from.empty()) {
            T element = std::move(from.front());
            from.pop_front();
            return element;
        }
        if (s.error) {
            std::exception_ptr error = std::exchange(s.error, nullptr);
            lock.unlock();
            std::rethrow_exception(error);
        }
        return std::nullopt;
    }

    // The consumer goes away: terminates the channel as cancelled and
    // discards buffered elements. No effect once ended by cancellation;
    // after finish() it only discards what is left.
    void cancel() const {
        State& s = *state_;
        std::unique_lock lock(s.mutex);
        s.buffer.clear();
        s.handoff.clear();
        s.error = nullptr;
        if (s.terminal) return;
        OnTermination callback = markTerminal(s, ChannelTermination::cancelled);
        lock.unlock();
        s.changed.notify_all();
        if (callback) callback(ChannelTermination::cancelled);
    }

    // True once the channel has ended (finished or cancelled); elements may
    // still be waiting to be taken after finish().
    bool isTerminated() const {
        std::lock_guard lock(state_->mutex);
        return state_->terminal;
    }

private:
    struct State {
        explicit State(BufferingPolicy p) : policy(p) {}
        ~State() {
            if (!terminal && onTermination) onTermination(ChannelTermination::cancelled);
        }
        const BufferingPolicy policy;
        std::mutex mutex;
        std::condition_variable_any changed;
        std::deque<T> buffer;
        std::deque<T> handoff;    // elements given to consumers already waiting
        std::size_t waiting = 0;  // consumers blocked in next()
        bool terminal = false;
        ChannelTermination reason = ChannelTermination::finished;
        std::exception_ptr error;
        OnTermination onTermination;
    };

    static OnTermination markTerminal(State& s, ChannelTermination reason) {
        s.terminal = true;
        s.reason = reason;
        return std::exchange(s.onTermination, nullptr);
    }

    void end(std::exception_ptr error, ChannelTermination reason) const {
        State& s = *state_;
        std::unique_lock lock(s.mutex);
        if (s.terminal) return;
        s.error = std::move(error);
        OnTermination callback = markTerminal(s, reason);
        lock.unlock();
        s.changed.notify_all();
        if (callback) callback(reason);
    }

    std::shared_ptr<State> state_;
};

}  // namespace base
