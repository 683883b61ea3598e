#pragma once
// A logger for one subsystem and category; it sends every message to the
// process's sinks (log_sink.h). Copies are cheap to pass around and safe to
// use from any thread.
//
//   base::Logger log("com.vantoril", "capture");
//   log.info("Capture started");
//   log.warning("Dropped {} frames", dropped);   // {fmt} formatting

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/log/log_record.h"

namespace base {

class Logger {
public:
    Logger(std::string subsystem, std::string category);

    const std::string& subsystem() const noexcept { return subsystem_; }
    const std::string& category() const noexcept { return category_; }

    // True when some sink wants records of this level.
    bool isEnabled(LogLevel level) const;

    void log(LogLevel level, std::string_view message) const;

    void debug(std::string_view message) const { log(LogLevel::debug, message); }
    void info(std::string_view message) const { log(LogLevel::info, message); }
    void notice(std::string_view message) const { log(LogLevel::notice, message); }
    void warning(std::string_view message) const { log(LogLevel::warning, message); }
    void error(std::string_view message) const { log(LogLevel::error, message); }
    void fault(std::string_view message) const { log(LogLevel::fault, message); }

    // Formatting forms; nothing is formatted when no sink wants the level.
    template <class... Args>
    requires(sizeof...(Args) > 0) void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) const {
        if (isEnabled(level)) log(level, std::string_view(fmt::format(format, std::forward<Args>(args)...)));
    }
    template <class... Args>
    requires(sizeof...(Args) > 0) void debug(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::debug, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    requires(sizeof...(Args) > 0) void info(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::info, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    requires(sizeof...(Args) > 0) void notice(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::notice, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    requires(sizeof...(Args) > 0) void warning(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::warning, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    requires(sizeof...(Args) > 0) void error(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::error, format, std::forward<Args>(args)...);
    }
    template <class... Args>
    requires(sizeof...(Args) > 0) void fault(fmt::format_string<Args...> format, Args&&... args) const {
        log(LogLevel::fault, format, std::forward<Args>(args)...);
    }

private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace base
