#pragma once
// The download layer's log lines. Each goes to the package's logger of its
// category (the process's sinks, warnings and worse also to standard error)
// and, when a context names one, to an extra sink of that context, so two
// configurations in one process keep their lines apart.
//
// Names, URLs and error texts from the hub end up in these lines, so every
// line is written with its control characters escaped: a listed name cannot
// start a new log line or send escape sequences to a terminal.

#include "base/log/log_sink.h"
#include "ossavin/shared/app_logger.h"

#include <memory>
#include <string>
#include <string_view>

namespace ossavin {

// C0 controls and DEL become "\xNN", C1 controls "\u00NN", and bytes that do
// not form UTF-8 "\xNN"; everything else, backslashes included, is kept.
std::string escapeControlCharacters(std::string_view text);

class DownloadLogger {
public:
    explicit DownloadLogger(std::string category, std::shared_ptr<base::LogSink> extraSink = nullptr);

    void debug(std::string_view message) const { log(base::LogLevel::debug, message); }
    void info(std::string_view message) const { log(base::LogLevel::info, message); }
    void warning(std::string_view message) const { log(base::LogLevel::warning, message); }
    void error(std::string_view message) const { log(base::LogLevel::error, message); }

    void log(base::LogLevel level, std::string_view message) const;

private:
    AppLogger logger_;
    std::shared_ptr<base::LogSink> extraSink_;
};

}  // namespace ossavin
