#pragma once
// Turns per-file byte counts into one overall download fraction: a
// sequential reporter, and a thread-safe aggregate for files in flight at
// once whose reported fraction never decreases.

#include "ossavin/download/download_types.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace ossavin {

// Bytes written to the current file so far, and that file's expected total
// (ignored by the aggregators).
using ByteProgressCallback = std::function<void(std::int64_t written, std::int64_t expectedTotal)>;

struct ProgressReporter {
    DownloadProgressHandler handler;
    double downloadPhaseWeight = 1.0;

    // A callback for the bytes of file `fileIndex`, or an empty function when
    // there is no handler. baseBytes: the sizes of the files finished before it.
    ByteProgressCallback liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, int fileIndex,
                                           int totalFiles) const;
    // Reports the fraction after a whole file.
    void report(int completedFiles, int totalFiles, std::int64_t completedBytes, std::int64_t totalBytes) const;

    // The weighted fraction rule shared by both aggregators.
    static double fraction(double weight, std::int64_t bytesDone, std::int64_t totalBytes, int filesDone,
                           int totalFiles);
};

class ConcurrentProgress {
public:
    ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles);

    // A callback for file `fileIndex`; empty when the reporter has no handler.
    ByteProgressCallback liveBytesCallback(int fileIndex);
    // Records a finished file with its listed size.
    void completeFile(int index, std::int64_t bytes);

private:
    struct Counters {
        std::map<int, std::int64_t> inFlightBytes;
        std::int64_t completedBytes = 0;
        int completedFiles = 0;
        double maxFraction = 0;
    };
    // Computes and reports the fraction; the caller holds the lock.
    void emitLocked(Counters& counters, int phaseFiles);

    std::mutex mutex_;
    Counters state_;
    ProgressReporter reporter_;
    std::int64_t totalBytes_;
    int totalFiles_;
};

}  // namespace ossavin
