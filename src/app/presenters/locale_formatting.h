#pragma once
// Dates and numbers in the user's locale and time zone, through ICU. Given
// a locale id ("en_US", "de_DE") and a day calendar; the application passes
// the user's, tests pass fixed ones.
#include <cstdint>
#include <string>

#include "app/history/day_calendar.h"
#include "base/value/date.h"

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

private:
    std::string format(base::Date date, int dateStyle, int timeStyle) const;

    std::string locale_;
    DayCalendar calendar_;
    std::string zone_;
};

}  // namespace vantoril::app
