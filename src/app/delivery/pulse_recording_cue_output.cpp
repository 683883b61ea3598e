/*
 * Puts cue playback on one worker thread, fed by a queue of jobs under a mutex. Requests only
 * enqueue; run() takes the jobs in order and calls them, so the connection and stream need no
 * lock. One condition variable announces both new work and finished work.
 */
#include "app/delivery/pulse_recording_cue_output.h"

#include <exception>

#include "platform/pulse/pulse_connection.h"

namespace vantoril::app {

// thread_ is declared last, so the members run() uses are built before the thread starts.
PulseRecordingCueOutput::PulseRecordingCueOutput(std::string applicationName, std::optional<std::string> sinkName)
    : applicationName_(std::move(applicationName)), sinkName_(std::move(sinkName)), thread_([this] { run(); }) {}

PulseRecordingCueOutput::~PulseRecordingCueOutput() {
    // Queued before stopping_ is set: run() returns only once the queue is empty, so the stream is
    // closed on its own thread before the join.
    enqueue([this] { releaseOnQueue(); });
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void PulseRecordingCueOutput::play(std::shared_ptr<const RecordingCueBuffer> buffer) {
    if (!buffer) return;
    enqueue([this, buffer = std::move(buffer)] { playOnQueue(*buffer); });
}

void PulseRecordingCueOutput::release() {
    enqueue([this] { releaseOnQueue(); });
}

void PulseRecordingCueOutput::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

int PulseRecordingCueOutput::streamsOpened() {
    std::lock_guard lock(mutex_);
    return streamsOpened_;
}

void PulseRecordingCueOutput::enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
}

void PulseRecordingCueOutput::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
        if (jobs_.empty()) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // Covers the job between leaving the queue and finishing; without it waitUntilIdle() could
        // return while the job still runs.
        busy_ = true;
        // The job runs unlocked so that callers can go on enqueuing, and because playOnQueue()
        // locks mutex_ itself and would deadlock.
        lock.unlock();
        job();
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

void PulseRecordingCueOutput::playOnQueue(const RecordingCueBuffer& buffer) {
    // A cue that cannot sound is silent; the next cue tries a new stream.
    try {
        // An open stream is reused while sample rate and channel count match; a change replaces
        // the stream but keeps the connection.
        if (!stream_ || stream_->format().sampleRate != buffer.sampleRate ||
            stream_->format().channels != buffer.channels) {
            stream_.reset();
            if (!connection_) connection_ = platform::PulseConnection::connect(applicationName_);
            platform::PulsePlaybackRequest request;
            request.sinkName = sinkName_;
            request.format = {buffer.sampleRate, buffer.channels};
            request.streamName = "Recording cue";
            stream_ = connection_->playback(request);
            std::lock_guard lock(mutex_);
            ++streamsOpened_;
        }
        stream_->replace(buffer.interleaved.data(), buffer.frameCount);
    } catch (const std::exception&) {
        // Drops the connection as well, so the next cue connects afresh.
        releaseOnQueue();
    }
}

void PulseRecordingCueOutput::releaseOnQueue() {
    // The stream goes before the connection it was opened on.
    stream_.reset();
    connection_.reset();
}

}  // namespace vantoril::app
