#pragma once
// Sends records to the systemd journal with the fields MESSAGE, PRIORITY
// (syslog levels: debug 7, info 6, notice 5, warning 4, error 3, fault 2),
// SYSLOG_IDENTIFIER, LOG_SUBSYSTEM and LOG_CATEGORY. When no journal is
// running the records are dropped silently, as the system log would.

#include <string>
#include <vector>

#include "base/log/log_sink.h"

namespace base {

class JournaldLogSink : public LogSink {
public:
    // The identifier defaults to the program's short name.
    explicit JournaldLogSink(std::string syslogIdentifier = {});

    void write(const LogRecord& record) override;

    // The journal fields of one record, "NAME=value" each.
    std::vector<std::string> fields(const LogRecord& record) const;

    static int syslogPriority(LogLevel level) noexcept;

private:
    std::string identifier_;
};

}  // namespace base
