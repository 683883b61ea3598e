/*
 * Runs posted jobs one at a time on a thread the queue owns. Posting pushes onto a deque under the
 * mutex and signals the loop, which takes the front job and runs it unlocked. The thread holds a
 * strong reference to the shared state and timers a weak one, so late timers find either a live
 * state or nothing.
 */
#include "capture/microphone/serial_queue.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vantoril::capture {

struct SerialQueue::State {
    std::string label;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread;

    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || !jobs.empty(); });
                // Tested before the deque is read, because stopping also wakes the loop when no
                // job is left to take.
                if (stopping) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            // Runs with the mutex released, so a job may post to its own queue without deadlock.
            job();
        }
    }

    void enqueue(std::function<void()> job) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            jobs.push_back(std::move(job));
        }
        changed.notify_one();
    }
};

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    // The thread owns the state too, so a queue destroyed by its own job
    // leaves the running loop a live state to finish with.
    state_->thread = std::thread([state = state_] { state->run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->jobs.clear();
    }
    state_->changed.notify_all();
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        // Destroyed by its own job: the loop ends once that job returns.
        state_->thread.detach();
        return;
    }
    state_->thread.join();
}

const std::string& SerialQueue::label() const noexcept { return state_->label; }

void SerialQueue::post(std::function<void()> job) { state_->enqueue(std::move(job)); }

void SerialQueue::postAfter(base::Clock::Duration delay, std::function<void()> job, base::Clock& clock) {
    std::weak_ptr<State> weak = state_;
    // A pending timer does not keep the queue's state alive; if the state is gone when it fires,
    // the job is dropped.
    clock.startTimer(clock.now() + delay, [weak, job = std::move(job)]() mutable {
        if (auto state = weak.lock()) state->enqueue(std::move(job));
    });
}

void SerialQueue::sync(const std::function<void()>& job) {
    // Waiting here on the queue's own thread would block the very loop that has to run the job.
    if (isCurrent()) throw std::logic_error("SerialQueue::sync called from its own queue");
    std::promise<void> done;
    auto future = done.get_future();
    // Capturing by reference works because this frame stays blocked in get() until the job has
    // finished.
    state_->enqueue([&] {
        try {
            job();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    future.get();
}

bool SerialQueue::isCurrent() const noexcept { return state_->thread.get_id() == std::this_thread::get_id(); }

}  // namespace vantoril::capture
