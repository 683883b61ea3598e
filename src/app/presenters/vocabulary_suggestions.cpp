/*
 * Builds the sentences shown for a learned correction, filters the list of them, and passes an
 * accepted one on to the vocabulary model. applicationName() finds the optional name that
 * headline() and prompt() can take, leaning on VocabularyScopePresentation::name() when none is
 * stored. detail() gets its time phrase from relativeDateText(), and both take the current time as
 * an argument instead of reading a clock. Only accept() calls the model; the other functions just
 * compute values from their arguments.
 */
#include "app/presenters/vocabulary_suggestions.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>

#include <cmath>
#include <memory>

#include "app/vocabulary/vocabulary_model.h"
#include "base/error/error.h"
#include "base/text/collation.h"

namespace vantoril::app {

// With heard-as "jon", term "John", application "Notes" and count 3 this gives: You changed “jon”
// to “John” in Notes × 3. A missing or empty name drops the "in" part, and a count of 1 drops the
// multiplier.
std::string VocabularySuggestionPresentation::headline(const core::VocabularySuggestion& suggestion,
                                                       const std::optional<std::string>& applicationName) {
    std::string text = "You changed \u201C" + suggestion.heardAs + "\u201D to \u201C" + suggestion.term + "\u201D";
    if (applicationName && !applicationName->empty()) text += " in " + *applicationName;
    if (suggestion.count > 1) text += " \u00D7 " + std::to_string(suggestion.count);
    return text;
}

std::string VocabularySuggestionPresentation::prompt(const std::optional<std::string>& applicationName) {
    if (!applicationName || applicationName->empty()) return "Add it so it is written correctly next time.";
    return "Add it so it is written correctly next time \u2014 in " + *applicationName + " only, or everywhere.";
}

std::optional<std::string> VocabularySuggestionPresentation::applicationName(
    const core::VocabularySuggestion& suggestion, const std::vector<AppRule>& rules,
    const InstalledApplicationNames& installed) {
    // An empty stored name counts as absent, so the identifier is resolved instead.
    if (suggestion.applicationName && !suggestion.applicationName->empty()) return suggestion.applicationName;
    if (!suggestion.bundleIdentifier) return std::nullopt;
    return VocabularyScopePresentation::name(*suggestion.bundleIdentifier, rules, installed);
}

std::string VocabularySuggestionPresentation::detail(const core::VocabularySuggestion& suggestion, base::Date now,
                                                     std::string_view locale) {
    const std::string count = suggestion.count == 1 ? "once" : std::to_string(suggestion.count) + " times";
    return "Seen " + count + " \u00B7 last " + relativeDateText(suggestion.lastSeen, now, locale);
}

std::vector<core::VocabularySuggestion> VocabularySuggestionPresentation::filtered(
    const std::vector<core::VocabularySuggestion>& suggestions, const std::string& filter, std::string_view locale) {
    if (filter.empty()) return suggestions;
    std::vector<core::VocabularySuggestion> kept;
    for (const auto& suggestion : suggestions) {
        const auto has = [&](const std::string& text) {
            return base::text::localizedCaseInsensitiveContains(text, filter, locale);
        };
        if (has(suggestion.term) || has(suggestion.heardAs) ||
            (suggestion.applicationName && has(*suggestion.applicationName)))
            kept.push_back(suggestion);
    }
    return kept;
}

std::optional<std::string> VocabularySuggestionPresentation::accept(VocabularyModel& model,
                                                                    const core::VocabularySuggestion& suggestion,
                                                                    bool here) {
    core::VocabularyScope scope = core::VocabularyScope::everywhere();
    if (here) {
        if (!suggestion.bundleIdentifier) return std::nullopt;
        scope = core::VocabularyScope::bundles({*suggestion.bundleIdentifier});
    }
    // Whatever the model throws ends here and becomes the returned text, so callers need no
    // handler of their own. std::current_exception() holds the exception only while it is being
    // handled, so the description has to be made inside the catch block.
    try {
        model.accept(suggestion, scope);
        return std::nullopt;
    } catch (...) {
        return base::describe(std::current_exception());
    }
}

// Picks the largest unit that fits the distance and cuts the amount toward zero. The past is
// negative: 90 minutes ago is -5400 s, which is -1.5 hours and becomes -1, where rounding down
// would give -2. Units are fixed lengths, not calendar steps: a month is 30 days and a year 365,
// so 360 days ago counts as 12 months, and 47 hours ago as one day.
std::string relativeDateText(base::Date date, base::Date now, std::string_view locale) {
    using namespace std::chrono;
    const double seconds = duration<double>(date - now).count();
    const double magnitude = std::fabs(seconds);
    double amount = seconds;
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    if (magnitude >= 86400.0 * 365) {
        amount = std::trunc(seconds / (86400.0 * 365));
        unit = UDAT_REL_UNIT_YEAR;
    } else if (magnitude >= 86400.0 * 30) {
        amount = std::trunc(seconds / (86400.0 * 30));
        unit = UDAT_REL_UNIT_MONTH;
    } else if (magnitude >= 86400.0 * 7) {
        amount = std::trunc(seconds / (86400.0 * 7));
        unit = UDAT_REL_UNIT_WEEK;
    } else if (magnitude >= 86400.0) {
        amount = std::trunc(seconds / 86400.0);
        unit = UDAT_REL_UNIT_DAY;
    } else if (magnitude >= 3600.0) {
        amount = std::trunc(seconds / 3600.0);
        unit = UDAT_REL_UNIT_HOUR;
    } else if (magnitude >= 60.0) {
        amount = std::trunc(seconds / 60.0);
        unit = UDAT_REL_UNIT_MINUTE;
    } else {
        amount = std::trunc(seconds);
    }
    UErrorCode status = U_ZERO_ERROR;
    // The view need not end in a null byte, so it is copied before c_str(). ICU reports failure
    // through status, not by throwing; a failure here or in format() gives an empty string.
    icu::RelativeDateTimeFormatter formatter(icu::Locale(std::string(locale).c_str()), nullptr, UDAT_STYLE_LONG,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString out;
    // format() prefers words such as "yesterday" where the locale has them; formatNumeric() would
    // write "1 day ago".
    formatter.format(amount, unit, out, status);
    if (U_FAILURE(status)) return {};
    std::string text;
    out.toUTF8String(text);
    return text;
}

}  // namespace vantoril::app
