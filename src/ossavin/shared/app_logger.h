#pragma once
// The speech package's logger: a subsystem and a category, one operation per
// severity. Warnings, errors and faults are also written synchronously to
// standard error as one line:
//   [HH:mm:ss.SSS] [WARN] [Ossavin.<category>] <message>

#include <optional>
#include <string>
#include <string_view>

namespace ossavin {

class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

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

    const std::string& subsystem() const noexcept { return subsystem_; }
    const std::string& category() const noexcept { return category_; }

    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }

    // The standard-error line for a message logged at `localTime`
    // (milliseconds since the epoch, formatted in the local time zone).
    static std::string consoleLine(Level level, std::string_view category, std::string_view message,
                                   long long epochMilliseconds);

private:
    void log(Level level, std::string_view message) const;
    static void logToConsoleSynchronously(Level level, std::string_view category, std::string_view message);

    std::string subsystem_;
    std::string category_;
};

}  // namespace ossavin
