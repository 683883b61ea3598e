/*
 * Formats a progress report as text and writes it unless it equals the previous one. The
 * remembered line and the open-line mark change under the lock, and the write follows after it is
 * released.
 */
#include "cli/support/progress_line.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>

namespace vantoril::cli {

long ProgressLine::percent(double fraction) {
    // std::lround has no defined result for NaN or infinity. Finite values are not clamped: 0.125
    // gives 13, 1.5 gives 150.
    if (!std::isfinite(fraction)) return 0;
    return std::lround(fraction * 100);
}

void ProgressLine::write(const std::string& text) const {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // progress is best effort: a closed stream loses it
        // A write may take only part of the text; the loop goes on from there.
        done += static_cast<std::size_t>(n);
    }
}

void ProgressLine::report(const core::ModelPreparationProgress& progress, std::string_view label) {
    const std::string line =
        std::string(label) + std::to_string(percent(progress.fractionCompleted)) + "%  " + progress.message;
    {
        std::lock_guard lock(mutex_);
        if (lastLine_ == line) return;
        lastLine_ = line;
        if (terminal_) lineOpen_ = true;
    }
    // "\x1b[K" clears what a longer earlier message left on the line.
    write(terminal_ ? "\r" + line + "\x1b[K" : line + "\n");
}

void ProgressLine::finishLine() {
    {
        std::lock_guard lock(mutex_);
        if (!lineOpen_) return;
        lineOpen_ = false;
        // Forgetting the text lets the same message be drawn again on the next line.
        lastLine_.reset();
    }
    write("\n");
}

}  // namespace vantoril::cli
