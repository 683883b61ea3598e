#pragma once
// Keeps every record in memory, for tests that check what was logged.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log_sink.h"

namespace base {

class CaptureLogSink : public LogSink {
public:
    void write(const LogRecord& record) override;

    std::vector<LogRecord> records() const;
    // The messages in order, optionally only those of one level.
    std::vector<std::string> messages() const;
    std::vector<std::string> messages(LogLevel level) const;
    // True when some message contains `text`.
    bool contains(std::string_view text) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

}  // namespace base
