#include "app/diagnostics/diagnostic_upload_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "base/fs/files.h"
#include "base/fs/links.h"
#include "core/diagnostics/diagnostic_file_log.h"
#include "core/diagnostics/diagnostic_json.h"

namespace vantoril::app {

using vantoril::core::DiagnosticEnvelope;
using vantoril::core::DiagnosticFileLog;

namespace {

// The tail of a file: at most `limit` bytes from its end, read without
// following a link; the first, possibly partial, line of a cut tail is dropped.
std::optional<std::string> readTail(const std::filesystem::path& file, std::size_t limit) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    const std::size_t start = size > limit ? size - limit : 0;
    std::string data(std::min(size, limit), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(start + got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(got);
    if (start > 0) {
        const auto firstBreak = data.find('\n');
        data.erase(0, firstBreak == std::string::npos ? data.size() : firstBreak + 1);
    }
    return data;
}

}  // namespace

DiagnosticUploadService::DiagnosticUploadService(std::shared_ptr<DiagnosticTransport> transport,
                                                 std::filesystem::path outboxFile, std::string supportID, bool enabled,
                                                 Options options)
    : transport_(std::move(transport)),
      outboxFile_(std::move(outboxFile)),
      options_(std::move(options)),
      supportID_(std::move(supportID)),
      enabled_(enabled),
      nextAllowedSend_(options_.now()) {
    if (enabled_) {
        for (auto& envelope : loadOutbox(outboxFile_, options_.maximumQueued))
            queue_.push_back(Entry{nextSerial_++, std::move(envelope)});
    } else {
        std::error_code ignored;
        std::filesystem::remove(outboxFile_, ignored);
    }
    timer_ = std::thread([this] { runTimer(); });
}

DiagnosticUploadService::~DiagnosticUploadService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    timer_.join();
}

std::vector<DiagnosticEnvelope> DiagnosticUploadService::loadOutbox(const std::filesystem::path& file,
                                                                    std::size_t limit) {
    std::vector<DiagnosticEnvelope> envelopes;
    auto data = readTail(file, kMaximumOutboxBytes + DiagnosticFileLog::kMaximumLineBytes);
    if (!data) return envelopes;
    std::string_view rest(*data);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view piece = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (piece.empty() || piece.size() > DiagnosticFileLog::kMaximumLineBytes) continue;
        if (auto envelope = vantoril::core::DiagnosticJSON::tryDecode<DiagnosticEnvelope>(piece))
            envelopes.push_back(std::move(*envelope));
    }
    if (envelopes.size() > limit) envelopes.erase(envelopes.begin(), envelopes.end() - limit);
    return envelopes;
}

void DiagnosticUploadService::persistLocked() {
    // Rewritten whole through a temporary file renamed into place, so a link
    // at the outbox name is replaced rather than followed. The file is at
    // most maximumQueued short lines.
    std::string text;
    for (const auto& entry : queue_) {
        try {
            text += vantoril::core::DiagnosticJSON::encode(entry.envelope) + "\n";
        } catch (const std::exception&) {
            // Left out of the file; it stays in the queue.
        }
    }
    std::error_code ignored;
    // The outbox's folder and the application's folder above it are ours: a
    // link planted at either is never written or deleted through.
    if (text.empty()) {
        if (base::fs::isOwnFolder(outboxFile_.parent_path())) std::filesystem::remove(outboxFile_, ignored);
        return;
    }
    try {
        if (!base::fs::makeOwnFolder(outboxFile_.parent_path())) return;
        base::fs::writeAtomically(
            outboxFile_, text,
            {.permissions = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
             .durable = false});
    } catch (const std::exception&) {
        // The queue in memory stays authoritative.
    }
}

void DiagnosticUploadService::scheduleLocked(Clock::duration after) {
    if (timerDeadline_) return;  // a pending timer is neither restarted nor shortened
    timerDeadline_ = options_.now() + after;
    changed_.notify_all();
}

void DiagnosticUploadService::record(const DiagnosticEnvelope& envelope) {
    std::lock_guard lock(mutex_);
    if (!enabled_) return;
    queue_.push_back(Entry{nextSerial_++, envelope});
    while (queue_.size() > options_.maximumQueued) queue_.pop_front();
    persistLocked();
    scheduleLocked(options_.flushDelay);
}

void DiagnosticUploadService::flush() { sendLoop(1); }

void DiagnosticUploadService::flushNow() { sendLoop(SIZE_MAX); }

void DiagnosticUploadService::sendLoop(std::size_t maximumBatches) {
    {
        std::lock_guard lock(mutex_);
        if (!enabled_ || flushing_ || queue_.empty()) return;
        const auto now = options_.now();
        if (now < nextAllowedSend_) {
            scheduleLocked(nextAllowedSend_ - now);
            return;
        }
        flushing_ = true;
    }
    for (std::size_t sent = 0; sent < maximumBatches; ++sent) {
        DiagnosticBatch batch;
        std::unordered_set<std::uint64_t> serials;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() || !enabled_) break;
            batch.support = supportID_;
            const std::size_t n = std::min(options_.batchSize, queue_.size());
            for (std::size_t i = 0; i < n; ++i) {
                batch.events.push_back(queue_[i].envelope);
                serials.insert(queue_[i].serial);
            }
        }
        const DiagnosticTransportResult result = transport_->send(batch);
        std::lock_guard lock(mutex_);
        if (result == DiagnosticTransportResult::retry) {
            backoff_ =
                backoff_.count() == 0 ? options_.initialBackoff : std::min(backoff_ * 2, options_.maximumBackoff);
            nextAllowedSend_ = options_.now() + backoff_;
            persistLocked();
            scheduleLocked(backoff_);
            flushing_ = false;
            changed_.notify_all();
            return;
        }
        // Whatever is still queued of what was sent goes; events queued or
        // dropped meanwhile are left as they are.
        std::erase_if(queue_, [&](const Entry& entry) { return serials.contains(entry.serial); });
        if (result == DiagnosticTransportResult::accepted) backoff_ = std::chrono::milliseconds(0);
    }
    std::lock_guard lock(mutex_);
    persistLocked();
    flushing_ = false;
    changed_.notify_all();
}

void DiagnosticUploadService::setEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
    if (!enabled) {
        timerDeadline_.reset();
        queue_.clear();
        persistLocked();
        changed_.notify_all();
    }
}

void DiagnosticUploadService::replaceSupportID(const std::string& previous, const std::string& current) {
    {
        std::unique_lock lock(mutex_);
        supportID_ = current;
        queue_.clear();
        persistLocked();
        // A batch in flight under the old id must land before the deletion
        // request, or its events would outlive it.
        changed_.wait(lock, [&] { return !flushing_; });
    }
    transport_->deleteSupportID(previous);
}

std::size_t DiagnosticUploadService::queuedCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::chrono::milliseconds DiagnosticUploadService::backoff() const {
    std::lock_guard lock(mutex_);
    return backoff_;
}

bool DiagnosticUploadService::timerPending() const {
    std::lock_guard lock(mutex_);
    return timerDeadline_.has_value();
}

void DiagnosticUploadService::runTimer() {
    // Waits are real time in slices, re-reading the service clock, so an
    // injected clock moves the timer too.
    constexpr auto slice = std::chrono::milliseconds(20);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!timerDeadline_) {
            changed_.wait(lock, [&] { return stopping_ || timerDeadline_.has_value(); });
            continue;
        }
        const auto now = options_.now();
        if (now < *timerDeadline_) {
            changed_.wait_for(lock, std::min<Clock::duration>(*timerDeadline_ - now, slice));
            continue;
        }
        timerDeadline_.reset();
        lock.unlock();
        flushNow();
        lock.lock();
    }
}

}  // namespace vantoril::app
