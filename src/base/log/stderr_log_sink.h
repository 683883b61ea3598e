#pragma once
// Writes each record as one line to standard error (or another descriptor),
// with a single write per line so lines from several threads never mix.
// The line layout is pluggable; the default is
//   [14:03:07.250] [WARN] [subsystem.category] message
// with the local time of day.

#include <functional>
#include <string>

#include "base/log/log_sink.h"

namespace base {

class StderrLogSink : public LogSink {
public:
    using Formatter = std::function<std::string(const LogRecord&)>;
    // Called with errno when a line cannot be written.
    using FailureHandler = std::function<void(int error)>;

    explicit StderrLogSink(LogLevel minimumLevel = LogLevel::debug, Formatter formatter = defaultFormatter(),
                           int fd = 2, FailureHandler onFailure = {});

    void write(const LogRecord& record) override;
    bool accepts(LogLevel level) const override { return level >= minimumLevel_; }

    // The default line, with the line feed.
    static Formatter defaultFormatter();
    // "HH:mm:ss.SSS" of `time` in the local time zone.
    static std::string timeOfDay(std::chrono::system_clock::time_point time);

private:
    LogLevel minimumLevel_;
    Formatter formatter_;
    int fd_;
    FailureHandler onFailure_;
};

}  // namespace base
