#include "base/text/spell_out.h"

#include <unicode/locid.h>
#include <unicode/rbnf.h>

#include <map>
#include <memory>

#include "base/text/icu_bridge.h"

namespace base::text {

std::optional<std::string> spellOut(std::int64_t value, std::string_view locale) {
    // Formatters are costly to open and not meant for concurrent use: one per
    // thread and locale. A locale whose rules fail to load is remembered as null.
    thread_local std::map<std::string, std::unique_ptr<icu::RuleBasedNumberFormat>> cache;
    auto [it, inserted] = cache.try_emplace(std::string(locale));
    if (inserted) {
        UErrorCode status = U_ZERO_ERROR;
        auto format =
            std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale(it->first.c_str()), status);
        if (U_SUCCESS(status)) it->second = std::move(format);
    }
    if (!it->second) return std::nullopt;
    icu::UnicodeString words;
    it->second->format(static_cast<int64_t>(value), words);
    if (words.isEmpty()) return std::nullopt;
    return detail::toUtf8(words);
}

}  // namespace base::text
