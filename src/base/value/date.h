#pragma once
// Dates are std::chrono::system_clock time points. Two stored forms exist:
// ISO 8601 internet date-time text in UTC with whole seconds and "Z"
// ("2025-03-01T09:30:05Z"), and seconds since 2001-01-01 00:00:00 UTC as a
// double (the reference date of the platform's date type).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace base {

using Date = std::chrono::system_clock::time_point;

// 2001-01-01T00:00:00Z as seconds since 1970-01-01T00:00:00Z.
inline constexpr std::chrono::seconds kReferenceDateSince1970{978307200};

// "yyyy-MM-ddTHH:mm:ssZ" in UTC. A fraction of a second is truncated toward
// the earlier second.
std::string formatISO8601(Date date);

// Reads "yyyy-MM-ddTHH:mm:ss" followed by "Z" or a numeric offset "+hh:mm" /
// "-hh:mm" (converted to UTC). Everything else is nullopt: fractional seconds,
// a missing zone, lower-case separators, impossible calendar dates (February
// 29th outside leap years, month 13, hour 24, second 60), trailing text.
std::optional<Date> parseISO8601(std::string_view text);

// Seconds since the reference date (2001-01-01T00:00:00Z), and back. The
// conversion back rounds to the clock's resolution; a value outside the
// clock's range gives nullopt.
double timeIntervalSinceReferenceDate(Date date);
std::optional<Date> dateFromTimeIntervalSinceReferenceDate(double seconds);

// Seconds since 1970-01-01T00:00:00Z, and back.
double timeIntervalSince1970(Date date);
std::optional<Date> dateFromTimeIntervalSince1970(double seconds);

}  // namespace base
