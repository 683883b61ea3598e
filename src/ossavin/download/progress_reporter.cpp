/*
 * Turns byte and file counts into weighted DownloadProgress values for one handler.
 * ProgressReporter keeps no counts and relies on the base its caller passes in, while
 * ConcurrentProgress adds finished bytes to the latest count of each file in flight, under a
 * mutex. Both use the same fraction rule, and byte sums saturate instead of overflowing.
 */
#include "ossavin/download/progress_reporter.h"

#include <algorithm>
#include <limits>

namespace ossavin {

namespace {
// Sums without overflowing: saturates at the largest value.
std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
    return out;
}
}  // namespace

double ProgressReporter::fraction(double weight, std::int64_t bytesDone, std::int64_t totalBytes, int filesDone,
                                  int totalFiles) {
    double raw;
    // No files counts as done. Bytes decide when their total is known, files otherwise: with
    // weight 0.5, 300 of 400 bytes gives 0.375, and 1 of 4 files without a byte total gives 0.125.
    if (totalFiles < 1)
        raw = 1.0;
    else if (totalBytes >= 1)
        raw = std::min(static_cast<double>(bytesDone) / static_cast<double>(totalBytes), 1.0);
    else
        raw = std::min(static_cast<double>(filesDone) / static_cast<double>(totalFiles), 1.0);
    return weight * raw;
}

ByteProgressCallback ProgressReporter::liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, int fileIndex,
                                                         int totalFiles) const {
    if (!handler) return {};
    // The handler and weight are captured by copy, so the callback does not depend on the
    // reporter's lifetime.
    return [handler = handler, weight = downloadPhaseWeight, baseBytes, totalBytes, fileIndex, totalFiles](
               std::int64_t written, std::int64_t) {
        // Without a byte total there is nothing to divide by; report() still moves the fraction
        // file by file.
        if (totalBytes < 1) return;
        const std::int64_t done = add(baseBytes, written);
        const double f = totalFiles < 1 ? weight : weight * std::min(static_cast<double>(done) / totalBytes, 1.0);
        handler(DownloadProgress{f, DownloadPhase::downloading(fileIndex, totalFiles)});
    };
}

void ProgressReporter::report(int completedFiles, int totalFiles, std::int64_t completedBytes,
                              std::int64_t totalBytes) const {
    if (!handler) return;
    handler(DownloadProgress{fraction(downloadPhaseWeight, completedBytes, totalBytes, completedFiles, totalFiles),
                             DownloadPhase::downloading(completedFiles, totalFiles)});
}

ConcurrentProgress::ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles)
    : reporter_(std::move(reporter)), totalBytes_(totalBytes), totalFiles_(totalFiles) {}

void ConcurrentProgress::emitLocked(Counters& counters, int phaseFiles) {
    std::int64_t inFlight = 0;
    for (const auto& [index, bytes] : counters.inFlightBytes) inFlight = add(inFlight, bytes);
    const std::int64_t done = add(counters.completedBytes, inFlight);
    const double f =
        ProgressReporter::fraction(reporter_.downloadPhaseWeight, done, totalBytes_, phaseFiles, totalFiles_);
    // If a file's count falls back, for example because it starts again, the computed fraction
    // drops; the stored maximum is sent instead.
    counters.maxFraction = std::max(counters.maxFraction, f);
    if (reporter_.handler)
        reporter_.handler(DownloadProgress{counters.maxFraction, DownloadPhase::downloading(phaseFiles, totalFiles_)});
}

ByteProgressCallback ConcurrentProgress::liveBytesCallback(int fileIndex) {
    if (!reporter_.handler) return {};
    // Captures this, so the object must outlive every callback it hands out.
    return [this, fileIndex](std::int64_t written, std::int64_t) {
        if (totalBytes_ <= 0) return;
        // The handler runs with this lock held, which keeps reports in order; it must not call
        // back into this object.
        std::lock_guard lock(mutex_);
        // written is the file's running total, so it replaces the old entry rather than adding to
        // it.
        state_.inFlightBytes[fileIndex] = written;
        emitLocked(state_, state_.completedFiles);
    };
}

void ConcurrentProgress::completeFile(int index, std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    // The live count goes before the listed size is added, otherwise the file would be counted
    // twice. A negative size adds nothing.
    state_.inFlightBytes.erase(index);
    state_.completedBytes = add(state_.completedBytes, std::max<std::int64_t>(bytes, 0));
    state_.completedFiles += 1;
    emitLocked(state_, state_.completedFiles);
}

}  // namespace ossavin
