#pragma once
// base::Async<T>: a C++20 coroutine that runs on a base::Executor, for flows
// that live on one thread (the GUI thread in the application, a
// ManualExecutor in tests) and must never block it.
//
//   base::Async<int> load(...) {
//       co_await base::sleepAsync(std::chrono::milliseconds(150));   // debounce
//       auto model = co_await base::Task<Model>([&] { return read(); });
//       int n = co_await count(model);            // another coroutine
//       co_return n;
//   }
//   auto flow = load(...);
//   flow.start(executor);                       // detached start
//   flow.startNow(executor);                    // or: its first steps now
//   flow.cancel();
//
// Inside the body, co_await accepts a base::Task (waits for it without
// blocking, value or exception), another base::Async, sleepAsync and
// yieldAsync; the
// coroutine always continues on its own executor. Awaiting a Task or Async
// gives its value by copy, or moved out when the awaited thing is an
// rvalue (co_await std::move(task)). An Async is lazy: it runs
// when started with start() or when awaited.
//
// g++ 12 destroys a lambda temporary twice when it captures something with a
// destructor (a string, a shared_ptr) by value and is written inside
// `co_await base::Task<T>(...)`: name the task first
// (`base::Task<T> task(...); co_await std::move(task);`). Lambdas that
// capture only references or `this` are safe inline.
//
// Cancellation: every coroutine has a stop token, current while its body
// runs (so isCancelled/checkCancellation work and Tasks started from the
// body inherit it). Awaiting a not-yet-started Async makes it a child that
// inherits the awaiting coroutine's token and executor. Cancelling wakes a
// pending sleepAsync at once with CancellationError; an awaited Task is
// waited for until it ends (a Task started inside the body was cancelled
// with it).
//
// Lifetime: a started coroutine keeps itself alive until it finishes, even
// when its Async handle is gone. Its executor must outlive it. Destroying
// an Async that never started destroys the coroutine without running it.
// An executor that shuts down with the coroutine's next step still queued
// destroys the coroutine with that job, and with it the coroutines that
// were waiting for it: their bodies never continue.
// Parameters are copied into the coroutine; a lambda's captures are not
// (they stay in the lambda object), so a capturing lambda coroutine must
// outlive the coroutine it makes: never call one as a temporary.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/concurrency/cancellation.h"
#include "base/concurrency/executor.h"
#include "base/concurrency/task.h"
#include "base/time/clock.h"

namespace base {

template <class T = void>
class Async;

namespace detail {

// What a coroutine gives to the things it awaits.
struct AsyncContext {
    Executor* executor = nullptr;
    std::stop_token token;
};

// A suspended coroutine that one job will resume. Copies share it; the
// first resume() takes it. When the last copy goes without resuming it (an
// executor that shut down dropped the job), the frame is destroyed rather
// than leaked, and with it the coroutines that awaited it inline.
class PendingResume {
public:
    explicit PendingResume(std::coroutine_handle<> h) : owner_(std::make_shared<Owner>(h)) {}
    void resume() const {
        if (std::coroutine_handle<> h = std::exchange(owner_->handle, nullptr)) h.resume();
    }

private:
    struct Owner {
        std::coroutine_handle<> handle;
        explicit Owner(std::coroutine_handle<> h) : handle(h) {}
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
        ~Owner() {
            if (handle) handle.destroy();
        }
    };
    std::shared_ptr<Owner> owner_;
};

// Posts h.resume() to executor, run with an isolated current token. A job
// dropped unrun destroys the coroutine (see PendingResume).
void resumeOn(Executor& executor, PendingResume pending);
inline void resumeOn(Executor& executor, std::coroutine_handle<> h) { resumeOn(executor, PendingResume(h)); }

template <class A>
concept ContextAwaiter = requires(A& a, std::coroutine_handle<> h, const AsyncContext& c) {
    { a.await_ready() } -> std::convertible_to<bool>;
    a.await_suspend(h, c);
    a.await_resume();
};

struct AsyncStateBase {
    std::mutex mutex;
    Executor* executor = nullptr;
    std::stop_source stop;
    std::optional<StopLink> parentLink;
    bool started = false;
    bool done = false;
    std::exception_ptr error;
    std::coroutine_handle<> continuation;        // awaiting parent, resumed inline
    std::vector<std::function<void()>> waiters;  // other awaiters, resumed by post
};

template <class T>
struct AsyncState : AsyncStateBase {
    std::optional<Stored<T>> value;
};

template <class T>
class AsyncPromiseBase {
public:
    std::shared_ptr<AsyncState<T>> state = std::make_shared<AsyncState<T>>();

    AsyncPromiseBase() = default;
    AsyncPromiseBase(const AsyncPromiseBase&) = delete;
    AsyncPromiseBase& operator=(const AsyncPromiseBase&) = delete;
    // A frame destroyed before it finished (its resumption was dropped)
    // takes down the coroutines waiting for it: nothing else could resume
    // them, so they would leak (a waiter holding this coroutine's handle
    // would even keep itself alive).
    ~AsyncPromiseBase() {
        std::coroutine_handle<> parent;
        std::vector<std::function<void()>> waiters;
        {
            std::lock_guard lock(state->mutex);
            parent = std::exchange(state->continuation, nullptr);
            waiters.swap(state->waiters);
        }
        if (parent) parent.destroy();
    }

    AsyncContext context() const { return {state->executor, state->stop.get_token()}; }

    auto initial_suspend() noexcept {
        struct Initial {
            AsyncPromiseBase* promise;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<>) const noexcept {}
            void await_resume() const noexcept { setCurrentStopToken(promise->state->stop.get_token()); }
        };
        return Initial{this};
    }

    auto final_suspend() noexcept {
        struct Final {
            AsyncPromiseBase* promise;
            bool await_ready() const noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<> self) noexcept {
                std::shared_ptr<AsyncState<T>> s = promise->state;
                std::coroutine_handle<> next;
                std::vector<std::function<void()>> waiters;
                {
                    std::lock_guard lock(s->mutex);
                    s->done = true;
                    next = std::exchange(s->continuation, nullptr);
                    waiters.swap(s->waiters);
                }
                for (auto& w : waiters) w();
                // Nobody resumes or destroys a finished coroutine, so its
                // frame goes now: a job posted for it could be dropped by an
                // executor that shuts down, and the frame would leak. This
                // awaiter lives in the frame; only locals are used after.
                self.destroy();
                return next ? next : std::noop_coroutine();
            }
            void await_resume() const noexcept {}
        };
        return Final{this};
    }

    void unhandled_exception() noexcept { state->error = std::current_exception(); }

    // Binds every awaited thing to this coroutine's executor and token, and
    // makes the token current again when the body continues.
    template <class A>
    auto await_transform(A&& awaitable);
};

template <class T>
class AsyncPromise : public AsyncPromiseBase<T> {
public:
    Async<T> get_return_object();
    template <class U>
    requires std::is_convertible_v<U&&, T>
    void return_value(U&& value) { this->state->value.emplace(std::forward<U>(value)); }
};

template <>
class AsyncPromise<void> : public AsyncPromiseBase<void> {
public:
    Async<void> get_return_object();
    void return_void() { this->state->value.emplace(); }
};

template <class Inner, class Promise>
struct BoundAwaiter {
    Inner inner;
    Promise* promise;

    bool await_ready() { return inner.await_ready(); }
    decltype(auto) await_suspend(std::coroutine_handle<> h) { return inner.await_suspend(h, promise->context()); }
    decltype(auto) await_resume() {
        setCurrentStopToken(promise->state->stop.get_token());
        return inner.await_resume();
    }
};

// The awaited result: nothing for void, else the value copied out, or moved
// out when the awaited thing was an rvalue.
template <class T, bool Move>
T takeValue(std::optional<Stored<T>>& value) {
    if constexpr (std::is_void_v<T>) {
        return;
    } else if constexpr (Move) {
        return std::move(*value);
    } else {
        return *value;
    }
}

// Waits for a Task; resumes on the coroutine's executor. Holds the task's
// shared state, so the result stays readable even if the Task handle goes.
// The value is copied out of an lvalue Task and moved out of an rvalue one.
template <class T, bool Move>
struct TaskAwaiter {
    std::shared_ptr<TaskState<T>> state;

    explicit TaskAwaiter(const Task<T>& task) : state(TaskAccess::state(task)) {
        if (!state) throw std::logic_error("base::Task: awaiting an empty task");
    }
    bool await_ready() const { return state->isDone(); }
    void await_suspend(std::coroutine_handle<> h, const AsyncContext& c) const {
        Executor* executor = c.executor;
        state->whenDone([executor, pending = PendingResume(h)] { resumeOn(*executor, pending); });
    }
    T await_resume() const {
        state->waitDone();
        state->rethrowIfFailed();
        return takeValue<T, Move>(state->value);
    }
};

// Awaits an Async: runs an unstarted one as a child, else waits for it.
// Like TaskAwaiter it reads the result from the shared state.
template <class T, bool Move>
struct AsyncAwaiter {
    Async<T>* async;  // used only until the await suspends
    std::shared_ptr<AsyncState<T>> state;

    explicit AsyncAwaiter(Async<T>& a) : async(&a), state(a.state_) {
        if (!state) throw std::logic_error("base::Async: awaiting a moved-from coroutine");
    }
    bool await_ready() const {
        std::lock_guard lock(state->mutex);
        return state->done;
    }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> h, const AsyncContext& c) const {
        return async->awaitFrom(h, c);
    }
    T await_resume() const {
        {
            std::lock_guard lock(state->mutex);  // orders us after the end
        }
        if (state->error) std::rethrow_exception(state->error);
        return takeValue<T, Move>(state->value);
    }
};

class SleepAwaiter {
public:
    SleepAwaiter(Clock::Duration duration, Clock& clock) : duration_(duration), clock_(&clock) {}

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h, const AsyncContext& c);
    void await_resume();

private:
    struct Shared;
    struct OnStop {
        std::shared_ptr<Shared> shared;
        void operator()() noexcept;
    };
    Clock::Duration duration_;
    Clock* clock_;
    bool cancelledEarly_ = false;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<std::stop_callback<OnStop>> onStop_;
};

// Suspends and posts the continuation behind the jobs already queued.
class YieldAwaiter {
public:
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h, const AsyncContext& c) {
        token_ = c.token;
        resumeOn(*c.executor, h);
    }
    void await_resume() const {
        if (token_.stop_requested()) throw CancellationError();
    }

private:
    std::stop_token token_;
};

template <class D>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<Task<T>> : std::true_type {};
template <class D>
struct IsAsync : std::false_type {};
template <class T>
struct IsAsync<Async<T>> : std::true_type {};

template <class A>
decltype(auto) toAwaiter(A&& a) {
    using D = std::remove_cvref_t<A>;
    constexpr bool isRvalue = !std::is_lvalue_reference_v<A> && !std::is_const_v<std::remove_reference_t<A>>;
    if constexpr (IsTask<D>::value) {
        return TaskAwaiter<typename D::Value, isRvalue>(a);
    } else if constexpr (IsAsync<D>::value) {
        static_assert(!std::is_const_v<std::remove_reference_t<A>>, "await a non-const Async");
        return AsyncAwaiter<typename D::Value, isRvalue>(a);
    } else {
        return std::forward<A>(a);
    }
}

template <class T>
template <class A>
auto AsyncPromiseBase<T>::await_transform(A&& awaitable) {
    using Inner = std::remove_cvref_t<decltype(toAwaiter(std::forward<A>(awaitable)))>;
    static_assert(ContextAwaiter<Inner>,
                  "a base::Async coroutine can await a base::Task, a base::Async, sleepAsync or yieldAsync");
    return BoundAwaiter<Inner, AsyncPromiseBase<T>>{toAwaiter(std::forward<A>(awaitable)), this};
}

}  // namespace detail

template <class T>
class [[nodiscard]] Async {
public:
    using Value = T;
    using promise_type = detail::AsyncPromise<T>;

    Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)), state_(std::move(other.state_)) {}
    Async& operator=(Async&& other) noexcept {
        if (this != &other) {
            destroyUnstarted();
            handle_ = std::exchange(other.handle_, nullptr);
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Async(const Async&) = delete;
    Async& operator=(const Async&) = delete;
    ~Async() { destroyUnstarted(); }

    // Starts the coroutine detached on executor: its body begins in a job
    // posted there, with a stop token of its own. Throws std::logic_error
    // when it has already started (or was moved from).
    void start(Executor& executor) {
        std::coroutine_handle<promise_type> h = take();
        state_->executor = &executor;
        resumeOnStart(executor, h);
    }

    // Like start(), but the body begins at once, on the calling thread (which
    // must be the executor's), and runs until it first suspends or ends: what
    // it sets off before its first wait does not wait for a later job.
    void startNow(Executor& executor) {
        std::coroutine_handle<promise_type> h = take();
        state_->executor = &executor;
        // The body makes its own token current; the caller's comes back when
        // it suspends or ends.
        StopTokenScope scope{std::stop_token{}};
        h.resume();
    }

    // Asks the coroutine (and its children) to stop. Any thread.
    void cancel() noexcept {
        if (state_) state_->stop.request_stop();
    }
    bool isCancelled() const noexcept { return state_ && state_->stop.stop_requested(); }
    bool isStarted() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->started;
    }
    bool isDone() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }

    // Once isDone(): the value (a const reference for lvalues, moved out of
    // an rvalue; nothing for Async<void>) or the coroutine's exception
    // rethrown. Throws std::logic_error before it is done. Call it on the
    // executor's thread or after runUntil(isDone).
    decltype(auto) result() const& {
        checkDone();
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (std::is_void_v<T>) {
            return;
        } else {
            return static_cast<const T&>(*state_->value);
        }
    }
    T result() && {
        checkDone();
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
    }

private:
    friend class detail::AsyncPromise<T>;
    template <class, bool>
    friend struct detail::AsyncAwaiter;

    Async(std::coroutine_handle<promise_type> h, std::shared_ptr<detail::AsyncState<T>> state)
        : handle_(h), state_(std::move(state)) {}

    std::coroutine_handle<promise_type> take() {
        if (!handle_) throw std::logic_error("base::Async: already started");
        std::lock_guard lock(state_->mutex);
        state_->started = true;
        return std::exchange(handle_, nullptr);
    }

    static void resumeOnStart(Executor& executor, std::coroutine_handle<> h) { detail::resumeOn(executor, h); }

    // Awaited from a coroutine: an unstarted Async runs now as its child,
    // inline; a started one resumes the awaiter by a post when it ends.
    std::coroutine_handle<> awaitFrom(std::coroutine_handle<> awaiter, const detail::AsyncContext& c) {
        if (handle_) {
            std::coroutine_handle<promise_type> h = take();
            state_->executor = c.executor;
            if (c.token.stop_possible()) state_->parentLink.emplace(c.token, detail::RequestStop{state_->stop});
            state_->continuation = awaiter;
            return h;
        }
        std::lock_guard lock(state_->mutex);
        if (state_->done) return awaiter;
        Executor* executor = c.executor;
        state_->waiters.push_back(
            [executor, pending = detail::PendingResume(awaiter)] { detail::resumeOn(*executor, pending); });
        return std::noop_coroutine();
    }

    void checkDone() const {
        if (!isDone()) throw std::logic_error("base::Async: result before the coroutine finished");
    }

    void destroyUnstarted() noexcept {
        if (handle_) handle_.destroy();
        handle_ = nullptr;
    }

    std::coroutine_handle<promise_type> handle_;
    std::shared_ptr<detail::AsyncState<T>> state_;
};

namespace detail {
template <class T>
Async<T> AsyncPromise<T>::get_return_object() {
    return Async<T>(std::coroutine_handle<AsyncPromise<T>>::from_promise(*this), this->state);
}
inline Async<void> AsyncPromise<void>::get_return_object() {
    return Async<void>(std::coroutine_handle<AsyncPromise<void>>::from_promise(*this), this->state);
}
}  // namespace detail

// Awaitable sleep for a base::Async body: suspends for duration on clock
// without blocking the executor, then continues on it. Throws
// CancellationError at once when the coroutine is already cancelled, and
// as soon as it is cancelled during the sleep.
inline detail::SleepAwaiter sleepAsync(Clock::Duration duration, Clock& clock = continuousClock()) {
    return detail::SleepAwaiter(duration, clock);
}

// Awaitable for a base::Async body: lets the executor run every job queued
// before it, then continues. A long stretch of work on the executor awaits
// it now and then so that the executor stays responsive. Throws
// CancellationError when the coroutine was cancelled meanwhile.
inline detail::YieldAwaiter yieldAsync() { return {}; }

}  // namespace base
