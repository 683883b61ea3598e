#include "ossavin/shared/app_logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace ossavin {
namespace {

std::mutex& subsystemMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& subsystemStorage() {
    static std::string subsystem = "com.corvenel";
    return subsystem;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) noexcept {
    if (rawValue < 0 || rawValue > 5) return std::nullopt;
    return static_cast<Level>(rawValue);
}

std::string_view AppLogger::consoleLabel(Level level) noexcept {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::notice: return "NOTICE";
        case Level::warning: return "WARN";
        case Level::error: return "ERROR";
        case Level::fault: return "FAULT";
    }
    return "INFO";
}

std::string AppLogger::defaultSubsystem() {
    std::lock_guard lock(subsystemMutex());
    return subsystemStorage();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    std::lock_guard lock(subsystemMutex());
    subsystemStorage() = std::move(subsystem);
}

AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void AppLogger::log(Level level, std::string_view message) const {
    if (level >= Level::warning) logToConsoleSynchronously(level, category_, message);
}

std::string AppLogger::consoleLine(Level level, std::string_view category, std::string_view message,
                                   long long epochMilliseconds) {
    const std::time_t seconds = static_cast<std::time_t>(epochMilliseconds / 1000);
    long long millis = epochMilliseconds % 1000;
    std::time_t whole = seconds;
    if (millis < 0) {
        millis += 1000;
        whole -= 1;
    }
    std::tm local{};
    localtime_r(&whole, &local);
    char time[32];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03lld", local.tm_hour, local.tm_min, local.tm_sec, millis);
    std::string line;
    line.reserve(message.size() + category.size() + 40);
    line += '[';
    line += time;
    line += "] [";
    line += consoleLabel(level);
    line += "] [Ossavin.";
    line += category;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

void AppLogger::logToConsoleSynchronously(Level level, std::string_view category, std::string_view message) {
    const auto now = std::chrono::system_clock::now();
    const long long millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::string line = consoleLine(level, category, message, millis);
    // One write per line so lines from several threads never interleave.
    ssize_t written;
    do {
        written = ::write(STDERR_FILENO, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        const std::string failure = std::string("Failed to write to stderr: ") + std::strerror(errno) + "\n";
        std::fwrite(failure.data(), 1, failure.size(), stdout);
        std::fflush(stdout);
    }
}

}  // namespace ossavin
