/*
 * Formats a record into text and writes it to a file descriptor with plain POSIX calls, continuing
 * until the whole text is out or an error stops it.
 */
#include "base/log/stderr_log_sink.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

namespace base {

StderrLogSink::StderrLogSink(LogLevel minimumLevel, Formatter formatter, int fd, FailureHandler onFailure)
    : minimumLevel_(minimumLevel), formatter_(std::move(formatter)), fd_(fd), onFailure_(std::move(onFailure)) {}

std::string StderrLogSink::timeOfDay(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor rounds down even before 1970, keeping the milliseconds within 0 to 999: -1 ms splits
    // into -1 s and 999 ms, where truncation would leave -1.
    auto secs = floor<seconds>(time);
    auto millis = duration_cast<milliseconds>(time - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm local{};
    ::localtime_r(&t, &local);
    return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, millis);
}

StderrLogSink::Formatter StderrLogSink::defaultFormatter() {
    return [](const LogRecord& record) {
        // The line break belongs to the formatter, as write() adds none.
        return fmt::format("[{}] [{}] [{}.{}] {}\n", timeOfDay(record.time), consoleLabel(record.level),
                           record.subsystem, record.category, record.message);
    };
}

void StderrLogSink::write(const LogRecord& record) {
    std::string line = formatter_(record);
    // One write per line: the kernel keeps a single write to a pipe or
    // terminal whole, so concurrent lines do not interleave.
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0) {
            // An interrupted call wrote nothing, so it is repeated from the same offset. Other
            // errors drop the rest of the line.
            if (errno == EINTR) continue;
            if (onFailure_) onFailure_(errno);
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace base
