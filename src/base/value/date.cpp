/*
 * Converts dates to and from ISO 8601 text and counts of seconds. The text path splits a time
 * point into calendar fields or, when parsing, checks the fields before building one and returns
 * nullopt for bad input. The numeric path runs through secondsSince and dateAfter, where the two
 * epochs differ only in the offset passed in.
 */
#include "base/value/date.h"

#include <cmath>
#include <cstdio>

namespace base {

namespace {

using namespace std::chrono;

// Reads exactly `count` ASCII digits at text[pos].
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        char c = text[i];
        // A sign or space fails here too, so the result is never negative and callers need no
        // check below zero.
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool charAt(std::string_view text, std::size_t pos, char expected) {
    return pos < text.size() && text[pos] == expected;
}

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

std::string formatISO8601(Date date) {
    // floor rounds toward the past before 1970 as well: half a second before the epoch becomes
    // 1969-12-31T23:59:59Z, where a truncating cast would give 1970-01-01T00:00:00Z.
    auto secs = floor<seconds>(date);
    // The variable hides the chrono type of the same name, hence the full std::chrono::days.
    auto days = floor<std::chrono::days>(secs);
    year_month_day ymd{days};
    hh_mm_ss<seconds> time{secs - days};
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02lldZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()));
    return buffer;
}

std::optional<Date> parseISO8601(std::string_view text) {
    // yyyy-MM-ddTHH:mm:ss = 19 characters, then the zone.
    auto year = digits(text, 0, 4);
    auto month = digits(text, 5, 2);
    auto day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2);
    auto minute = digits(text, 14, 2);
    auto second = digits(text, 17, 2);
    // Passing this test proves there are at least 19 characters, since the seconds end at index
    // 18, so substr(19) below cannot throw.
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (!charAt(text, 4, '-') || !charAt(text, 7, '-') || !charAt(text, 10, 'T') || !charAt(text, 13, ':') ||
        !charAt(text, 16, ':'))
        return std::nullopt;

    int offsetSeconds = 0;
    std::string_view zone = text.substr(19);
    if (zone == "Z") {
        offsetSeconds = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        auto offHours = digits(zone, 1, 2);
        auto offMinutes = digits(zone, 4, 2);
        if (!offHours || !offMinutes || *offHours > 23 || *offMinutes > 59) return std::nullopt;
        // A zone ahead of UTC is positive here and subtracted at the end: 12:00:00+02:00 gives
        // 7200 and becomes 10:00:00Z.
        offsetSeconds = (*offHours * 3600 + *offMinutes * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }

    year_month_day ymd{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                       std::chrono::day{static_cast<unsigned>(*day)}};
    if (!ymd.ok()) return std::nullopt;
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

    auto local = sys_days{ymd} + hours{*hour} + minutes{*minute} + seconds{*second};
    return Date{time_point_cast<Date::duration>(local - seconds{offsetSeconds})};
}

namespace {

// Seconds from `epoch` (given as seconds after 1970-01-01T00:00:00Z) to date.
double secondsSince(Date date, seconds epoch) {
    auto nanos = duration_cast<nanoseconds>(date.time_since_epoch()).count() - epoch.count() * kNanosPerSecond;
    // Split so whole seconds stay exact before the division.
    auto whole = nanos / kNanosPerSecond;
    // Both parts take the sign of nanos: -1.5 s splits into -1 and -500000000, which add up to
    // -1.5 again.
    auto rest = nanos % kNanosPerSecond;
    return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

// The date `secondsAfter` seconds after `epoch`, rounded to the nanosecond.
std::optional<Date> dateAfter(seconds epoch, double secondsAfter) {
    if (!std::isfinite(secondsAfter)) return std::nullopt;
    const double floored = std::floor(secondsAfter);
    const double fraction = secondsAfter - floored;
    // Exact while the value is an integer below 2^53; larger ones fail below.
    const double since1970 = floored + static_cast<double>(epoch.count());
    // The clock counts nanoseconds since 1970 in a signed 64-bit value:
    // about +-292 years.
    if (std::fabs(since1970) > 9.2e9) return std::nullopt;
    // floor leaves a fraction that is never negative: -1.25 splits into -2 and 0.75, giving
    // -2000000000 + 750000000 = -1250000000 ns. A fraction that rounds up to 1000000000 carries
    // into the next second.
    auto nanos = static_cast<std::int64_t>(since1970) * kNanosPerSecond + std::llround(fraction * 1e9);
    return Date{duration_cast<Date::duration>(nanoseconds{nanos})};
}

}  // namespace

double timeIntervalSince1970(Date date) { return secondsSince(date, seconds{0}); }

double timeIntervalSinceReferenceDate(Date date) { return secondsSince(date, kReferenceDateSince1970); }

std::optional<Date> dateFromTimeIntervalSince1970(double seconds) {
    // The parameter hides the chrono type seconds, so the type is written out in full.
    return dateAfter(std::chrono::seconds{0}, seconds);
}

std::optional<Date> dateFromTimeIntervalSinceReferenceDate(double seconds) {
    return dateAfter(kReferenceDateSince1970, seconds);
}

}  // namespace base
