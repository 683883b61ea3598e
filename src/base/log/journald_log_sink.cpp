/*
 * Turns each record into "NAME=value" strings and hands them to the journal as one entry. The
 * identifier is settled in the constructor and reused for each record, and the result of the send
 * is ignored, so logging never reports a failure to its caller.
 */
#include "base/log/journald_log_sink.h"

#include <sys/uio.h>
#include <syslog.h>

#include <cerrno>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace base {

JournaldLogSink::JournaldLogSink(std::string syslogIdentifier) : identifier_(std::move(syslogIdentifier)) {
    if (identifier_.empty()) identifier_ = program_invocation_short_name;
}

int JournaldLogSink::syslogPriority(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::debug: return LOG_DEBUG;
        case LogLevel::info: return LOG_INFO;
        case LogLevel::notice: return LOG_NOTICE;
        case LogLevel::warning: return LOG_WARNING;
        case LogLevel::error: return LOG_ERR;
        // Leaves the switch for the shared return below, which also covers a value outside the
        // enumerators.
        case LogLevel::fault: break;
    }
    return LOG_CRIT;
}

std::vector<std::string> JournaldLogSink::fields(const LogRecord& record) const {
    return {
        "MESSAGE=" + record.message,        "PRIORITY=" + std::to_string(syslogPriority(record.level)),
        "SYSLOG_IDENTIFIER=" + identifier_, "LOG_SUBSYSTEM=" + record.subsystem,
        "LOG_CATEGORY=" + record.category,
    };
}

void JournaldLogSink::write(const LogRecord& record) {
    // The iovecs built below only point into these strings, so the vector must stay alive and
    // unmodified until the send returns.
    std::vector<std::string> all = fields(record);
    std::vector<iovec> vectors;
    vectors.reserve(all.size());
    for (auto& field : all) vectors.push_back(iovec{field.data(), field.size()});
    // Fields are sent length-delimited, so messages may hold line breaks.
    ::sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size()));
}

}  // namespace base
