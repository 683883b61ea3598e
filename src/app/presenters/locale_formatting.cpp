/*
 * Builds the ICU formatters once in the constructor, and the public methods then only pick one and
 * convert its UTF-16 result to UTF-8. A formatter that could not be made stays null: the date
 * methods then return an empty string and groupedInteger() returns plain digits, so callers never
 * see an ICU error. Copies of an object share its formatters through the shared pointers, so they
 * belong on the same thread too.
 */
#include "app/presenters/locale_formatting.h"

#include <unicode/datefmt.h>
#include <unicode/numfmt.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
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
    : locale_(std::move(localeID)), calendar_(std::move(calendar)), zone_(std::move(zoneID)) {
    icu::Locale locale(locale_.c_str());
    auto make = [&](icu::DateFormat::EStyle dateStyle, icu::DateFormat::EStyle timeStyle) {
        std::shared_ptr<icu::DateFormat> formatter(
            icu::DateFormat::createDateTimeInstance(dateStyle, timeStyle, locale));
        // The formatter takes ownership of the zone. Without this call it would use the process's
        // default zone instead of zone_.
        if (formatter) formatter->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone_)));
        return formatter;
    };
    time_ = make(icu::DateFormat::kNone, icu::DateFormat::kShort);
    date_ = make(icu::DateFormat::kMedium, icu::DateFormat::kNone);
    dateTime_ = make(icu::DateFormat::kMedium, icu::DateFormat::kShort);
    auto fromSkeleton = [&](const char* skeleton) -> std::shared_ptr<icu::DateFormat> {
        // ICU calls do nothing when handed a code that already holds a failure, so it must start
        // at zero.
        UErrorCode error = U_ZERO_ERROR;
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(locale, error));
        if (U_FAILURE(error)) return nullptr;
        // A skeleton only names the wanted fields; the generator picks their order and punctuation
        // for the locale, which a fixed pattern could not do.
        icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton), error);
        if (U_FAILURE(error)) return nullptr;
        auto formatter = std::make_shared<icu::SimpleDateFormat>(pattern, locale, error);
        if (U_FAILURE(error)) return nullptr;
        formatter->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone_)));
        return formatter;
    };
    weekday_ = fromSkeleton("EEEE");
    weekdayDayMonth_ = fromSkeleton("EEEEMMMMd");
    UErrorCode status = U_ZERO_ERROR;
    number_.reset(icu::NumberFormat::createInstance(locale, status));
    // Drops a formatter reported as failed, so that the null check in groupedInteger() is enough.
    if (U_FAILURE(status)) number_.reset();
}

LocaleFormatting LocaleFormatting::current() {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    zone->getID(id);
    return LocaleFormatting(icu::Locale::getDefault().getName(), DayCalendar::current(), utf8(id));
}

std::string LocaleFormatting::format(icu::DateFormat& formatter, base::Date date) const {
    // UDate is a count of milliseconds held in a double, so anything finer in the date is cut off
    // here.
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    icu::UnicodeString text;
    formatter.format(static_cast<UDate>(millis), text);
    return utf8(text);
}

std::string LocaleFormatting::shortTime(base::Date date) const { return time_ ? format(*time_, date) : std::string(); }

std::string LocaleFormatting::abbreviatedDate(base::Date date) const {
    return date_ ? format(*date_, date) : std::string();
}

std::string LocaleFormatting::abbreviatedDateTime(base::Date date) const {
    return dateTime_ ? format(*dateTime_, date) : std::string();
}

std::string LocaleFormatting::groupedInteger(std::int64_t value) const {
    if (!number_) return std::to_string(value);
    icu::UnicodeString text;
    number_->format(static_cast<int64_t>(value), text);
    return utf8(text);
}

std::string LocaleFormatting::weekdayName(base::Date date) const {
    return weekday_ ? format(*weekday_, date) : std::string();
}

std::string LocaleFormatting::weekdayDayMonth(base::Date date) const {
    return weekdayDayMonth_ ? format(*weekdayDayMonth_, date) : std::string();
}

std::string LocaleFormatting::upperCased(std::string_view text) const {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    // Case rules depend on the locale: Turkish turns "i" into a dotted capital. The text may also
    // grow, as "ß" becomes "SS".
    unicode.toUpper(icu::Locale(locale_.c_str()));
    return utf8(unicode);
}

}  // namespace vantoril::app
