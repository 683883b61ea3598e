/*
 * Builds a record from the logger's names and passes it to the current sinks on the calling
 * thread, skipping null entries and sinks that decline the level.
 */
#include "base/log/logger.h"

#include "base/log/log_sink.h"

namespace base {

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool Logger::isEnabled(LogLevel level) const {
    for (const auto& sink : logSinks())
        if (sink && sink->accepts(level)) return true;
    return false;
}

void Logger::log(LogLevel level, std::string_view message) const {
    LogSinks sinks = logSinks();
    // Built once, so the sinks share one timestamp.
    LogRecord record{level, subsystem_, category_, std::string(message), std::chrono::system_clock::now()};
    for (const auto& sink : sinks)
        if (sink && sink->accepts(level)) sink->write(record);
}

}  // namespace base
