#pragma once
// Dates and numbers in the user's locale and time zone, through ICU. Given
// a locale id ("en_US", "de_DE") and a day calendar; the application passes
// the user's, tests pass fixed ones. The formatters are made once and
// reused, so an object serves one thread.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/history/day_calendar.h"
#include "base/value/date.h"

U_NAMESPACE_BEGIN
class DateFormat;
class NumberFormat;
U_NAMESPACE_END

namespace vantoril::app {

class LocaleFormatting {
public:
    LocaleFormatting(std::string localeID, DayCalendar calendar, std::string zoneID);
    // The user's locale and time zone.
    static LocaleFormatting current();

    const std::string& localeID() const noexcept { return locale_; }
    const DayCalendar& calendar() const noexcept { return calendar_; }

    std::string shortTime(base::Date date) const;
    std::string abbreviatedDate(base::Date date) const;
    std::string abbreviatedDateTime(base::Date date) const;
    // With the locale's digit grouping ("10,000", "10.000").
    std::string groupedInteger(std::int64_t value) const;
    // The full weekday name ("Friday").
    std::string weekdayName(base::Date date) const;
    // Full weekday, day of the month and full month name in the locale's
    // order ("Friday, December 12").
    std::string weekdayDayMonth(base::Date date) const;
    // Upper case by the locale's rules.
    std::string upperCased(std::string_view text) const;

private:
    std::string format(icu::DateFormat& formatter, base::Date date) const;

    std::string locale_;
    std::shared_ptr<icu::DateFormat> time_, date_, dateTime_, weekday_, weekdayDayMonth_;
    std::shared_ptr<icu::NumberFormat> number_;
    DayCalendar calendar_;
    std::string zone_;
};

}  // namespace vantoril::app
