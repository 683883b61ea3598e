#include "app/presenters/locale_formatting.h"

#include <unicode/datefmt.h>
#include <unicode/numfmt.h>
#include <unicode/timezone.h>

#include <chrono>
#include <memory>

namespace vantoril::app {
namespace {

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

LocaleFormatting::LocaleFormatting(std::string localeID, DayCalendar calendar, std::string zoneID)
    : locale_(std::move(localeID)), calendar_(std::move(calendar)), zone_(std::move(zoneID)) {}

LocaleFormatting LocaleFormatting::current() {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    zone->getID(id);
    return LocaleFormatting(icu::Locale::getDefault().getName(), DayCalendar::current(), utf8(id));
}

std::string LocaleFormatting::format(base::Date date, int dateStyle, int timeStyle) const {
    icu::Locale locale(locale_.c_str());
    std::unique_ptr<icu::DateFormat> formatter(icu::DateFormat::createDateTimeInstance(
        static_cast<icu::DateFormat::EStyle>(dateStyle), static_cast<icu::DateFormat::EStyle>(timeStyle), locale));
    if (!formatter) return {};
    formatter->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone_)));
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    icu::UnicodeString text;
    formatter->format(static_cast<UDate>(millis), text);
    return utf8(text);
}

std::string LocaleFormatting::shortTime(base::Date date) const {
    return format(date, icu::DateFormat::kNone, icu::DateFormat::kShort);
}

std::string LocaleFormatting::abbreviatedDate(base::Date date) const {
    return format(date, icu::DateFormat::kMedium, icu::DateFormat::kNone);
}

std::string LocaleFormatting::abbreviatedDateTime(base::Date date) const {
    return format(date, icu::DateFormat::kMedium, icu::DateFormat::kShort);
}

std::string LocaleFormatting::groupedInteger(std::int64_t value) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> formatter(
        icu::NumberFormat::createInstance(icu::Locale(locale_.c_str()), status));
    if (U_FAILURE(status) || !formatter) return std::to_string(value);
    icu::UnicodeString text;
    formatter->format(static_cast<int64_t>(value), text);
    return utf8(text);
}

}  // namespace vantoril::app
