#pragma once
// A serial queue on a thread of its own: jobs run one at a time in posting
// order, also after a delay. Plays the role of a private serial dispatch
// queue for the microphone controller, whose state is confined to it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/concurrency/executor.h"
#include "base/time/clock.h"

namespace vantoril::capture {

class SerialQueue : public base::Executor {
public:
    explicit SerialQueue(std::string label);
    // Queued jobs are dropped; a running job is waited for (unless the queue
    // is destroyed from one of its own jobs).
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const noexcept;

    void post(std::function<void()> job) override;
    // Posts the job once delay has passed on clock.
    void postAfter(base::Clock::Duration delay, std::function<void()> job, base::Clock& clock = base::uptimeClock());
    // Runs the job on the queue and waits for it; rethrows its exception.
    // Must not be called from the queue itself.
    void sync(const std::function<void()>& job);
    // True on the queue's own thread.
    bool isCurrent() const noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vantoril::capture
