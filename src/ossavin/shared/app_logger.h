#pragma once
// The speech package's logger: a subsystem and a category, one operation per
// severity, sent to the process's log sinks (base::Logger). Warnings, errors
// and faults are also written synchronously to standard error as one line,
// whatever the sinks want:
//   [HH:mm:ss.SSS] [WARN] [Ossavin.<category>] <message>
// Debug, info and notice never reach standard error.

#include <optional>
#include <string>
#include <string_view>

#include "base/log/log_record.h"
#include "base/log/logger.h"

namespace ossavin {

class AppLogger {
public:
    using Level = base::LogLevel;

    // The level with that raw value; none outside 0 to 5.
    static std::optional<Level> levelFromRawValue(int rawValue) noexcept;
    // "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
    static std::string_view consoleLabel(Level level) noexcept;

    // Process-wide subsystem for loggers made with AppLogger(category);
    // initially "com.corvenel". Read only when such a logger is made.
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    const std::string& subsystem() const noexcept { return logger_.subsystem(); }
    const std::string& category() const noexcept { return logger_.category(); }

    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }

    // The standard-error line of a record (time of day in the local zone).
    static std::string consoleLine(const base::LogRecord& record);

private:
    void log(Level level, std::string_view message) const;

    base::Logger logger_;
};

}  // namespace ossavin
