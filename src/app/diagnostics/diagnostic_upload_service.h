#pragma once
// While the user shares diagnostics, keeps every envelope in a bounded queue
// mirrored to "outbox.jsonl" and sends it in batches: a timer sends 20 s
// after the first queued event, failures back off from 30 s to 600 s, and
// batches the server refuses are dropped.
//
// Sent events are removed by identity, so events queued, trimmed or dropped
// while a batch is in flight are neither lost nor sent twice. The shutdown
// flush sends at most one batch; the outbox keeps the rest for the next
// launch. No lock is held while the transport runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/diagnostics/diagnostic_transport.h"
#include "core/diagnostics/diagnostic_recorder.h"

namespace vantoril::app {

class DiagnosticUploadService : public vantoril::core::DiagnosticSink {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::size_t batchSize = 50;
        std::size_t maximumQueued = 2000;
        std::chrono::milliseconds flushDelay{20'000};
        std::chrono::milliseconds initialBackoff{30'000};
        std::chrono::milliseconds maximumBackoff{600'000};
        std::function<Clock::time_point()> now = Clock::now;
    };

    // The outbox is read up to this many bytes from its end (one line more
    // than 2000 envelopes of a usual size); older lines are not looked at.
    static constexpr std::size_t kMaximumOutboxBytes = 8 << 20;

    DiagnosticUploadService(std::shared_ptr<DiagnosticTransport> transport, std::filesystem::path outboxFile,
                            std::string supportID, bool enabled, Options options);
    DiagnosticUploadService(std::shared_ptr<DiagnosticTransport> transport, std::filesystem::path outboxFile,
                            std::string supportID, bool enabled)
        : DiagnosticUploadService(std::move(transport), std::move(outboxFile), std::move(supportID), enabled,
                                  Options{}) {}
    ~DiagnosticUploadService() override;
    DiagnosticUploadService(const DiagnosticUploadService&) = delete;
    DiagnosticUploadService& operator=(const DiagnosticUploadService&) = delete;

    void record(const vantoril::core::DiagnosticEnvelope& envelope) override;
    // Sends one batch now (sharing, a running send and the back-off allowing).
    void flush() override;
    // Sends until the queue is empty or a send fails.
    void flushNow();

    void setEnabled(bool enabled);
    // Drops the queue, then (after any send in flight has finished) asks the
    // ingest service once to delete the previous id's events.
    void replaceSupportID(const std::string& previous, const std::string& current);

    std::size_t queuedCount() const;
    std::chrono::milliseconds backoff() const;
    bool timerPending() const;

    // The last `limit` readable envelopes of an outbox file.
    static std::vector<vantoril::core::DiagnosticEnvelope> loadOutbox(const std::filesystem::path& file,
                                                                      std::size_t limit);

private:
    struct Entry {
        std::uint64_t serial;
        vantoril::core::DiagnosticEnvelope envelope;
    };

    void sendLoop(std::size_t maximumBatches);
    void scheduleLocked(Clock::duration after);
    void persistLocked();
    void runTimer();

    const std::shared_ptr<DiagnosticTransport> transport_;
    const std::filesystem::path outboxFile_;
    const Options options_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // timer changes, sends finishing, stop
    std::string supportID_;
    bool enabled_;
    std::deque<Entry> queue_;
    std::uint64_t nextSerial_ = 0;
    bool flushing_ = false;
    std::chrono::milliseconds backoff_{0};
    Clock::time_point nextAllowedSend_;
    std::optional<Clock::time_point> timerDeadline_;
    bool stopping_ = false;
    std::thread timer_;
};

}  // namespace vantoril::app
