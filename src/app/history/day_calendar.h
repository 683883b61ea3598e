#pragma once
// Calendar days in one time zone (Gregorian, through ICU): the start of the
// day of a moment, and the same time some days earlier or later. Not safe
// to share between threads; copies are independent.
#include <memory>
#include <optional>
#include <string_view>

#include <unicode/uversion.h>

#include "base/value/date.h"

U_NAMESPACE_BEGIN
class Calendar;
U_NAMESPACE_END

namespace vantoril::app {

class DayCalendar {
public:
    // The user's time zone.
    static DayCalendar current();
    // An IANA zone ("Europe/Berlin", "UTC"); an unknown name gives UTC.
    static DayCalendar inZone(std::string_view zoneID);

    DayCalendar(const DayCalendar& other);
    DayCalendar& operator=(const DayCalendar& other);
    ~DayCalendar();

    base::Date startOfDay(base::Date date) const;
    // Nothing when the result falls outside the calendar's range.
    std::optional<base::Date> addingDays(base::Date date, int days) const;
    bool isSameDay(base::Date a, base::Date b) const { return startOfDay(a) == startOfDay(b); }

private:
    explicit DayCalendar(std::unique_ptr<icu::Calendar> calendar);
    std::unique_ptr<icu::Calendar> calendar_;
};

}  // namespace vantoril::app
