/*
 * Interleaves pairs of microphone and system chunks into one float file on a serial queue, so the
 * threads that deliver audio don't wait for the disk. A pair passes the accepting and failure
 * checks, takes a queue slot, is copied into a job and is written there. Failures met on the queue
 * are kept under the state lock until finish() rethrows the first. Ending the archive first stops
 * new pairs, then closes the file behind the writes already queued.
 */
#include "capture/archive/stereo_lane_archive_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/fs/files.h"
#include "capture/errors/capture_error.h"

namespace vantoril::capture {

namespace {

// Opens the archive for writing without following a link placed at its name.
int openArchive(const std::filesystem::path& url) {
    const int fd = ::open(url.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        throw std::filesystem::filesystem_error("cannot create the lane archive", url,
                                                std::error_code(error, std::generic_category()));
    }
    return fd;
}

}  // namespace

// The capacity is clamped to what the semaphore can hold. A negative value becomes 0, and then
// append() drops every pair.
StereoLaneArchiveWriter::StereoLaneArchiveWriter(const std::filesystem::path& url, std::int64_t queueCapacity)
    : writeQueue_(std::make_shared<SerialQueue>(kQueueLabel)),
      queueSlots_(
          static_cast<std::ptrdiff_t>(std::clamp<std::int64_t>(queueCapacity, 0, std::counting_semaphore<>::max()))),
      url_(url) {
    if (url.has_parent_path()) base::fs::createDirectories(url.parent_path());
    file_ = std::make_unique<platform::AudioFileWriter>(openArchive(url), platform::AudioContainer::caf,
                                                        platform::AudioEncoding::float32, kSampleRate, kChannels);
}

StereoLaneArchiveWriter::~StereoLaneArchiveWriter() {
    {
        std::lock_guard guard(stateLock_);
        accepting_ = false;
    }
    // On the write queue itself, waiting for a queued job would wait for the caller, so there
    // closing is left to the destruction of file_.
    if (!writeQueue_->isCurrent()) writeQueue_->sync([this] { closeOnQueue(); });
}

void StereoLaneArchiveWriter::append(const std::vector<float>& microphone, const std::vector<float>& system) noexcept {
    {
        std::lock_guard guard(stateLock_);
        if (!accepting_ || failure_) return;
    }
    // The slot is given back only after the write, so the running write counts too: with a
    // capacity of 2, one pair being written and one waiting, a third is dropped.
    if (!queueSlots_.try_acquire()) {
        std::lock_guard guard(stateLock_);
        ++droppedChunkCount_;
        return;
    }
    try {
        writeQueue_->post([this, microphone, system] {
            write(microphone, system);
            queueSlots_.release();
        });
    } catch (...) {
        // No memory for the job: the pair is lost like a dropped one.
        queueSlots_.release();
        std::lock_guard guard(stateLock_);
        ++droppedChunkCount_;
    }
}

void StereoLaneArchiveWriter::write(const std::vector<float>& microphone, const std::vector<float>& system) {
    {
        std::lock_guard guard(stateLock_);
        // Pairs queued before a failure still arrive here and are skipped.
        if (failure_) return;
    }
    if (!file_) return;
    const std::size_t frames = std::max(microphone.size(), system.size());
    try {
        // Zeros pad the shorter lane: microphone {a, b} with system {c} becomes a, c, b, 0.
        interleaved_.assign(frames * kChannels, 0.0f);
        for (std::size_t i = 0; i < microphone.size(); ++i) interleaved_[i * kChannels] = microphone[i];
        for (std::size_t i = 0; i < system.size(); ++i) interleaved_[i * kChannels + 1] = system[i];
    } catch (const std::bad_alloc&) {
        recordFailure(std::make_exception_ptr(
            CaptureError(CaptureError::Kind::couldNotCreateConverter, std::current_exception())));
        return;
    }
    try {
        file_->writeInterleaved(interleaved_.data(), frames);
    } catch (...) {
        auto error = std::current_exception();
        file_.reset();  // closes what was written
        recordFailure(error);
    }
}

void StereoLaneArchiveWriter::recordFailure(std::exception_ptr error) {
    std::lock_guard guard(stateLock_);
    // Later errors, such as one from closing, don't replace the first.
    if (!failure_) failure_ = std::move(error);
}

void StereoLaneArchiveWriter::closeOnQueue() noexcept {
    // An empty file_ makes repeated closing harmless, also after a failed write.
    if (!file_) return;
    try {
        file_->close();
    } catch (...) {
        // A header that cannot be completed leaves an unreadable archive:
        // a failure like a failed write.
        recordFailure(std::current_exception());
    }
    file_.reset();
}

std::int64_t StereoLaneArchiveWriter::finish() {
    {
        std::lock_guard guard(stateLock_);
        accepting_ = false;
    }
    // The lock must be released by now: queued writes take it themselves, and waiting with it held
    // would deadlock.
    writeQueue_->sync([this] { closeOnQueue(); });
    std::lock_guard guard(stateLock_);
    if (failure_) std::rethrow_exception(failure_);
    return droppedChunkCount_;
}

void StereoLaneArchiveWriter::remove() noexcept {
    {
        std::lock_guard guard(stateLock_);
        accepting_ = false;
    }
    try {
        writeQueue_->sync([this] { closeOnQueue(); });
    } catch (...) {}
    std::error_code ignored;
    std::filesystem::remove(url_, ignored);
}

}  // namespace vantoril::capture
