#pragma once
// Preparation progress on standard error. On a terminal one line is
// rewritten in place ("\r42%  Downloading"); otherwise each change of the
// whole percent or the message is one plain line, so logs stay readable.
// Safe to call from any thread; the lock covers only the bookkeeping, never
// the write.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/engines/model_preparation.h"

namespace vantoril::cli {

class ProgressLine {
public:
    // fd: where to write (2 for standard error); terminal: rewrite in place.
    ProgressLine(int fd, bool terminal) : fd_(fd), terminal_(terminal) {}

    // label goes before the percentage ("Preparing " for benchmarks).
    void report(const core::ModelPreparationProgress& progress, std::string_view label = {});
    // Ends an in-place line with a line feed; nothing when no line is open.
    void finishLine();

    bool isTerminal() const { return terminal_; }

    // The whole percent of a fraction, halves away from zero; a fraction
    // that is not finite counts as 0.
    static long percent(double fraction);

private:
    void write(const std::string& text) const;

    const int fd_;
    const bool terminal_;
    std::mutex mutex_;  // guards the fields below only
    bool lineOpen_ = false;
    std::optional<std::string> lastLine_;
};

}  // namespace vantoril::cli
