/*
 * Turns diagnostic events into envelopes on one worker thread and hands each to the registered
 * sinks. record(), log() and flush() build an Item and pass it to enqueue(); run() takes items
 * from the front and either has the sinks flush or calls deliver(). An event item with a promise
 * belongs to a waiting record(), one without it to log(). mutex_ guards the queue, the sink list,
 * the drop count and the stop flag, and is released before a sink is called.
 */
#include "core/diagnostics/diagnostic_recorder.h"

#include <algorithm>

namespace vantoril::core {

DiagnosticRecorder::DiagnosticRecorder(DiagnosticEnvironment environment,
                                       std::vector<std::shared_ptr<DiagnosticSink>> sinks, base::UUID sessionID)
    : DiagnosticRecorder(std::move(environment), std::move(sinks), sessionID, Options{}) {}

// worker_ is the last member declared, so it is initialised last and run() finds the queue, mutex
// and sinks already built.
DiagnosticRecorder::DiagnosticRecorder(DiagnosticEnvironment environment,
                                       std::vector<std::shared_ptr<DiagnosticSink>> sinks, base::UUID sessionID,
                                       Options options)
    : environment_(std::move(environment)),
      sessionID_(sessionID),
      options_(std::move(options)),
      sinks_(std::move(sinks)),
      worker_([this] { run(); }) {}

DiagnosticRecorder::~DiagnosticRecorder() {
    {
        // Setting the flag under the mutex keeps the worker from missing the wake-up between
        // testing its condition and going to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void DiagnosticRecorder::addSink(std::shared_ptr<DiagnosticSink> sink) {
    std::lock_guard lock(mutex_);
    sinks_.push_back(std::move(sink));
}

void DiagnosticRecorder::enqueue(Item item) {
    {
        std::lock_guard lock(mutex_);
        const bool logged = item.kind == Item::Kind::event && !item.delivered;
        // A limit of 0 counts as 1. With a limit of 2 and a queue of [record, log A], logging B
        // erases A and leaves [record, log B]; with two record items nothing is erased and B makes
        // three.
        if (logged && queue_.size() >= std::max<std::size_t>(1, options_.maximumQueued)) {
            // Only events nobody waits for are dropped; the waiting record()
            // and flush() calls are bounded by the threads that wait.
            auto oldest = std::find_if(queue_.begin(), queue_.end(), [](const Item& queued) {
                return queued.kind == Item::Kind::event && !queued.delivered;
            });
            if (oldest != queue_.end()) {
                queue_.erase(oldest);
                ++dropped_;
            }
        }
        queue_.push_back(std::move(item));
    }
    wake_.notify_one();
}

DiagnosticEnvelope DiagnosticRecorder::record(DiagnosticEvent event, base::Date at) {
    Item item;
    item.event = std::move(event);
    item.at = at;
    item.delivered = std::make_shared<std::promise<DiagnosticEnvelope>>();
    // The future is taken before the item is moved into the queue, because item.delivered is empty
    // afterwards.
    auto future = item.delivered->get_future();
    enqueue(std::move(item));
    return future.get();
}

void DiagnosticRecorder::log(DiagnosticEvent event) {
    Item item;
    item.event = std::move(event);
    item.at = options_.now();
    enqueue(std::move(item));
}

bool DiagnosticRecorder::flush(std::chrono::milliseconds limit) {
    Item item;
    item.kind = Item::Kind::flush;
    item.flushed = std::make_shared<std::promise<void>>();
    auto future = item.flushed->get_future();
    enqueue(std::move(item));
    return future.wait_for(limit) == std::future_status::ready;
}

std::int64_t DiagnosticRecorder::droppedEventCount() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

DiagnosticEnvelope DiagnosticRecorder::deliver(const Item& item) {
    std::vector<std::shared_ptr<DiagnosticSink>> sinks;
    {
        std::lock_guard lock(mutex_);
        // Copying the list lets sinks run without the mutex, so a slow one does not block
        // enqueue() or addSink().
        sinks = sinks_;
    }
    // Numbers start at 0 and are given at delivery, so a dropped event leaves no gap in the
    // sequence.
    DiagnosticEnvelope envelope(base::UUID::random(), item.at, sessionID_, nextSequence_++, environment_.app,
                                environment_.os, environment_.hardware, item.event);
    for (const auto& sink : sinks) sink->record(envelope);
    return envelope;
}

void DiagnosticRecorder::run() {
    while (true) {
        Item item;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // stopping_ alone does not end the loop: items still queued are served first, so
            // callers waiting on them get their answer.
            if (queue_.empty()) return;  // stopping with nothing left
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        if (item.kind == Item::Kind::flush) {
            std::vector<std::shared_ptr<DiagnosticSink>> sinks;
            {
                std::lock_guard lock(mutex_);
                sinks = sinks_;
            }
            for (const auto& sink : sinks) sink->flush();
            item.flushed->set_value();
            continue;
        }
        DiagnosticEnvelope envelope = deliver(item);
        if (item.delivered) item.delivered->set_value(std::move(envelope));
    }
}

void DiagnosticMemorySink::record(const DiagnosticEnvelope& envelope) {
    std::lock_guard lock(mutex_);
    envelopes_.push_back(envelope);
}

void DiagnosticMemorySink::flush() {
    std::lock_guard lock(mutex_);
    ++flushCount_;
}

// Returns a copy made under the lock, so the caller can read it while the worker goes on adding
// envelopes.
std::vector<DiagnosticEnvelope> DiagnosticMemorySink::envelopes() const {
    std::lock_guard lock(mutex_);
    return envelopes_;
}

std::int64_t DiagnosticMemorySink::flushCount() const {
    std::lock_guard lock(mutex_);
    return flushCount_;
}

std::vector<DiagnosticEvent> DiagnosticMemorySink::events(DiagnosticEventKind kind) const {
    std::lock_guard lock(mutex_);
    std::vector<DiagnosticEvent> out;
    for (const auto& envelope : envelopes_)
        if (envelope.kind() == kind) out.push_back(envelope.event);
    return out;
}

}  // namespace vantoril::core
