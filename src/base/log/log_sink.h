#pragma once
// Where log records go. The process has one list of sinks, shared by every
// Logger; it starts as a single journald sink and can be replaced (tests
// put a CaptureLogSink in place with ScopedLogSinks).

#include <memory>
#include <vector>

#include "base/log/log_record.h"

namespace base {

class LogSink {
public:
    virtual ~LogSink() = default;
    // Called on the logging thread, possibly from several threads at once.
    virtual void write(const LogRecord& record) = 0;
    // Whether records of this level are wanted at all; lets a Logger skip
    // formatting when no sink wants them.
    virtual bool accepts(LogLevel) const { return true; }
};

using LogSinks = std::vector<std::shared_ptr<LogSink>>;

// The current sinks (a snapshot; later changes do not affect it).
LogSinks logSinks();
void setLogSinks(LogSinks sinks);
void addLogSink(std::shared_ptr<LogSink> sink);

// Replaces the process's sinks for its lifetime and restores the previous
// ones afterwards.
class ScopedLogSinks {
public:
    explicit ScopedLogSinks(LogSinks sinks);
    ~ScopedLogSinks();
    ScopedLogSinks(const ScopedLogSinks&) = delete;
    ScopedLogSinks& operator=(const ScopedLogSinks&) = delete;

private:
    LogSinks previous_;
};

}  // namespace base
