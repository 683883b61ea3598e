/*
 * Converts log levels to their two text forms and back from raw integers. Both switches let fault
 * fall out to the final return, so a value outside the enumerators also reads as a fault.
 */
#include "base/log/log_record.h"

namespace base {

std::string_view toString(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::notice: return "notice";
        case LogLevel::warning: return "warning";
        case LogLevel::error: return "error";
        case LogLevel::fault: break;
    }
    return "fault";
}

std::string_view consoleLabel(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::debug: return "DEBUG";
        case LogLevel::info: return "INFO";
        case LogLevel::notice: return "NOTICE";
        case LogLevel::warning: return "WARN";
        case LogLevel::error: return "ERROR";
        case LogLevel::fault: break;
    }
    return "FAULT";
}

std::optional<LogLevel> logLevelFromRaw(int raw) noexcept {
    // The bounds mirror the first and last enumerators and must move with them: 5 gives fault, 6
    // gives nullopt.
    if (raw < 0 || raw > 5) return std::nullopt;
    return static_cast<LogLevel>(raw);
}

}  // namespace base
