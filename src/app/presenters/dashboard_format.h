#pragma once
// Counts and numbers of seconds as the short texts of the dashboards:
// "3 sessions", "1 min 1 s", "2 h 3 min". Plain digits, fixed English units.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantoril::app {

struct DashboardFormat {
    // The number, a space, the noun; "s" appended unless n is exactly 1.
    static std::string count(std::int64_t n, std::string_view noun);
    // The length of one recording: seconds and whole minutes, never hours.
    static std::string duration(double seconds);
    // A total of speaking time: seconds, minutes, or hours and minutes.
    static std::string speech(double seconds);

    // Seconds rounded half away from zero; nothing when the value is not
    // finite or does not fit a 64-bit integer (the texts then read "0 s").
    static std::optional<std::int64_t> wholeSeconds(double seconds);
    // A rounded percentage with its sign always written; a value that rounds
    // to zero is "+0", never "-0"; a value that is not finite is "+0".
    static std::string signedPercent(double percent);
};

}  // namespace vantoril::app
