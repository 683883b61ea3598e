#pragma once
// The one entry point for health events. Each event becomes a numbered
// envelope delivered to every sink in list order by a single worker that
// serves one bounded FIFO: callers of log() never wait, record() and flush()
// wait only for what was queued before them, and a stuck sink cannot grow
// memory without bound (the oldest logged events are dropped and counted).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/value/date.h"
#include "base/value/uuid.h"
#include "core/diagnostics/diagnostic_environment.h"
#include "core/diagnostics/diagnostic_event.h"

namespace vantoril::core {

// A receiver of envelopes. Neither call reports an error and both must
// return in bounded time: a sink queues work or writes locally.
class DiagnosticSink {
public:
    virtual ~DiagnosticSink() = default;
    virtual void record(const DiagnosticEnvelope& envelope) = 0;
    virtual void flush() = 0;
};

class DiagnosticRecorder {
public:
    struct Options {
        // Events waiting for the worker; beyond it the oldest logged event goes.
        std::size_t maximumQueued = 1024;
        std::function<base::Date()> now = [] { return std::chrono::system_clock::now(); };
    };

    DiagnosticRecorder(DiagnosticEnvironment environment, std::vector<std::shared_ptr<DiagnosticSink>> sinks,
                       base::UUID sessionID);
    DiagnosticRecorder(DiagnosticEnvironment environment, std::vector<std::shared_ptr<DiagnosticSink>> sinks,
                       base::UUID sessionID, Options options);
    // Delivers everything still queued, then stops the worker.
    ~DiagnosticRecorder();
    DiagnosticRecorder(const DiagnosticRecorder&) = delete;
    DiagnosticRecorder& operator=(const DiagnosticRecorder&) = delete;

    const DiagnosticEnvironment& environment() const noexcept { return environment_; }
    const base::UUID& sessionID() const noexcept { return sessionID_; }

    // Envelopes numbered from then on reach the new sink.
    void addSink(std::shared_ptr<DiagnosticSink> sink);

    // Queues the event and waits until every sink has taken its envelope.
    DiagnosticEnvelope record(DiagnosticEvent event, base::Date at);
    // Queues the event with the time of the call and returns at once.
    void log(DiagnosticEvent event);
    // Waits until every event queued before the call has been delivered and
    // every sink has flushed, or until `limit` passes (then false; the work
    // still completes later).
    bool flush(std::chrono::milliseconds limit = std::chrono::seconds(5));

    // Logged events dropped because the queue was full.
    std::int64_t droppedEventCount() const;

private:
    struct Item {
        enum class Kind { event, flush } kind = Kind::event;
        DiagnosticEvent event;
        base::Date at;
        std::shared_ptr<std::promise<DiagnosticEnvelope>> delivered;  // record() waits on it
        std::shared_ptr<std::promise<void>> flushed;                  // flush() waits on it
    };

    void enqueue(Item item);
    void run();
    DiagnosticEnvelope deliver(const Item& item);

    const DiagnosticEnvironment environment_;
    const base::UUID sessionID_;
    const Options options_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> queue_;
    std::vector<std::shared_ptr<DiagnosticSink>> sinks_;
    std::int64_t nextSequence_ = 0;  // touched only by the worker
    std::int64_t dropped_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};

// Keeps every envelope in memory; for tests and tools.
class DiagnosticMemorySink : public DiagnosticSink {
public:
    void record(const DiagnosticEnvelope& envelope) override;
    void flush() override;

    std::vector<DiagnosticEnvelope> envelopes() const;
    std::int64_t flushCount() const;
    std::vector<DiagnosticEvent> events(DiagnosticEventKind kind) const;

private:
    mutable std::mutex mutex_;
    std::vector<DiagnosticEnvelope> envelopes_;
    std::int64_t flushCount_ = 0;
};

}  // namespace vantoril::core
