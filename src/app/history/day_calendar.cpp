/*
 * Works out day boundaries by setting an ICU calendar to a moment, changing its fields and reading
 * the time back. Even the const methods alter the calendar behind calendar_, which is why an
 * instance can't serve two threads at once and why copies clone it.
 */
#include "app/history/day_calendar.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <chrono>
#include <string>

namespace vantoril::app {
namespace {

// ICU counts in milliseconds, so anything finer is cut off here and does not come back in
// fromUDate.
UDate toUDate(base::Date date) {
    return static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

base::Date fromUDate(UDate millis) {
    return base::Date(
        std::chrono::duration_cast<base::Date::duration>(std::chrono::milliseconds(static_cast<std::int64_t>(millis))));
}

// Takes over the zone, so callers must pass one they own and not use or delete it afterwards.
std::unique_ptr<icu::Calendar> gregorian(icu::TimeZone* zone) {
    UErrorCode status = U_ZERO_ERROR;
    auto calendar = std::make_unique<icu::GregorianCalendar>(zone, status);  // adopts the zone
    if (U_FAILURE(status)) return std::make_unique<icu::GregorianCalendar>(icu::TimeZone::getGMT()->clone(), status);
    return calendar;
}

}  // namespace

DayCalendar::DayCalendar(std::unique_ptr<icu::Calendar> calendar) : calendar_(std::move(calendar)) {}
DayCalendar::DayCalendar(const DayCalendar& other) : calendar_(other.calendar_->clone()) {}
DayCalendar& DayCalendar::operator=(const DayCalendar& other) {
    if (this != &other) calendar_.reset(other.calendar_->clone());
    return *this;
}
DayCalendar::~DayCalendar() = default;

DayCalendar DayCalendar::current() { return DayCalendar(gregorian(icu::TimeZone::createDefault())); }

DayCalendar DayCalendar::inZone(std::string_view zoneID) {
    std::string id(zoneID);
    return DayCalendar(gregorian(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id))));
}

// Clears the time fields in the calendar's own zone: 14:30:15.250 becomes 00:00:00.000 of the same
// local day. If ICU fails, the date comes back unchanged.
base::Date DayCalendar::startOfDay(base::Date date) const {
    UErrorCode status = U_ZERO_ERROR;
    calendar_->setTime(toUDate(date), status);
    calendar_->set(UCAL_HOUR_OF_DAY, 0);
    calendar_->set(UCAL_MINUTE, 0);
    calendar_->set(UCAL_SECOND, 0);
    calendar_->set(UCAL_MILLISECOND, 0);
    UDate start = calendar_->getTime(status);
    return U_FAILURE(status) ? date : fromUDate(start);
}

std::optional<base::Date> DayCalendar::addingDays(base::Date date, int days) const {
    UErrorCode status = U_ZERO_ERROR;
    calendar_->setTime(toUDate(date), status);
    // Moves by calendar day, not by 24 hours. In Berlin, noon on the day before the clocks go
    // forward plus one day is noon again, only 23 hours later.
    calendar_->add(UCAL_DATE, days, status);
    UDate moved = calendar_->getTime(status);
    // ICU calls do nothing once the status holds a failure, so one test covers all three.
    if (U_FAILURE(status)) return std::nullopt;
    return fromUDate(moved);
}

}  // namespace vantoril::app
