#pragma once
// One log message as sinks receive it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Severities in increasing order; the integer values are stable.
enum class LogLevel { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

// "debug", "info", "notice", "warning", "error", "fault".
std::string_view toString(LogLevel level) noexcept;
// "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
std::string_view consoleLabel(LogLevel level) noexcept;
// The level with that integer value; nullopt outside 0...5.
std::optional<LogLevel> logLevelFromRaw(int raw) noexcept;

struct LogRecord {
    LogLevel level = LogLevel::info;
    std::string subsystem;
    std::string category;
    std::string message;
    std::chrono::system_clock::time_point time;

    friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

}  // namespace base
