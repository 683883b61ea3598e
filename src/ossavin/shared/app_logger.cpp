/*
 * Sends each message to the process's sinks through logger_ and, from warning upwards, a second
 * time through a sink of this package's own, formatted by consoleLine. The default subsystem is
 * shared process-wide behind one mutex; a logger takes its value when built, so a later
 * setDefaultSubsystem leaves existing loggers as they were.
 */
#include "ossavin/shared/app_logger.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/log/stderr_log_sink.h"

namespace ossavin {
namespace {

// Function-local statics are built on first use, so a logger created during another file's static
// initialisation finds the mutex and the subsystem ready.
std::mutex& subsystemMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& subsystemStorage() {
    static std::string subsystem = "com.corvenel";
    return subsystem;
}

// The package's own standard-error copy of warnings and worse, apart from
// the process's sinks so other modules keep their own line format.
base::StderrLogSink& consoleSink() {
    static base::StderrLogSink sink(
        base::LogLevel::warning, [](const base::LogRecord& record) { return AppLogger::consoleLine(record); }, 2,
        [](int error) {
            // Goes to stdout because stderr is the stream that just failed, and is flushed at once
            // so that it does not wait in the buffer.
            const std::string failure = std::string("Failed to write to stderr: ") + std::strerror(error) + "\n";
            std::fwrite(failure.data(), 1, failure.size(), stdout);
            std::fflush(stdout);
        });
    return sink;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) noexcept {
    return base::logLevelFromRaw(rawValue);
}

std::string_view AppLogger::consoleLabel(Level level) noexcept { return base::consoleLabel(level); }

std::string AppLogger::defaultSubsystem() {
    std::lock_guard lock(subsystemMutex());
    // The copy is made while the lock is held; a reference would let a concurrent setter change
    // the string under the reader.
    return subsystemStorage();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    std::lock_guard lock(subsystemMutex());
    subsystemStorage() = std::move(subsystem);
}

AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : logger_(std::move(subsystem), std::move(category)) {}

std::string AppLogger::consoleLine(const base::LogRecord& record) {
    std::string line;
    line.reserve(record.message.size() + record.category.size() + 40);
    line += '[';
    line += base::StderrLogSink::timeOfDay(record.time);
    line += "] [";
    line += base::consoleLabel(record.level);
    line += "] [Ossavin.";
    line += record.category;
    line += "] ";
    line += record.message;
    line += '\n';
    return line;
}

void AppLogger::log(Level level, std::string_view message) const {
    logger_.log(level, message);
    if (level >= Level::warning) {
        consoleSink().write(base::LogRecord{level, logger_.subsystem(), logger_.category(), std::string(message),
                                            std::chrono::system_clock::now()});
    }
}

}  // namespace ossavin
