#include "base/text/collation.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>

#include <cstdint>
#include <map>
#include <string_view>
#include <memory>
#include <utility>

#include "base/text/icu_bridge.h"
#include "base/text/text_error.h"

namespace base::text {

namespace {

enum class CollatorKind { caseInsensitive, standardPrimary, standardTertiary };

// Collators are costly to open and are configured per kind, so each thread
// keeps its own, keyed by kind and locale.
const icu::Collator& collator(CollatorKind kind, std::string_view locale) {
    thread_local std::map<std::pair<CollatorKind, std::string>, std::unique_ptr<icu::Collator>> cache;
    auto key = std::make_pair(kind, std::string(locale));
    auto found = cache.find(key);
    if (found != cache.end()) return *found->second;

    // The POSIX locale (what a service or a test started under LANG=C gets)
    // is tailored by ICU to plain code-point order of ASCII, where case is a
    // primary difference; it collates as root so that case-insensitive and
    // numeric comparison keep their meaning.
    icu::Locale requested(key.second.c_str());
    if (std::string_view(requested.getVariant()) == "POSIX") requested = icu::Locale::getRoot();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(requested, status));
    if (U_FAILURE(status)) {  // unknown or broken locale data: root order
        status = U_ZERO_ERROR;
        c.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    detail::check(status, "collator");
    const bool numeric = kind != CollatorKind::caseInsensitive;
    c->setAttribute(UCOL_STRENGTH, kind == CollatorKind::standardTertiary ? UCOL_TERTIARY : UCOL_SECONDARY, status);
    c->setAttribute(UCOL_NUMERIC_COLLATION, numeric ? UCOL_ON : UCOL_OFF, status);
    detail::check(status, "collator attributes");
    return *cache.emplace(std::move(key), std::move(c)).first->second;
}

std::weak_ordering toOrdering(UCollationResult r) {
    return r == UCOL_LESS      ? std::weak_ordering::less
           : r == UCOL_GREATER ? std::weak_ordering::greater
                               : std::weak_ordering::equivalent;
}

UCollationResult compareWith(CollatorKind kind, std::string_view a, std::string_view b, std::string_view locale) {
    if (a.size() > INT32_MAX || b.size() > INT32_MAX)
        throw TextError::serviceUnavailable("collation", "text longer than 2^31 bytes");
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult r = collator(kind, locale)
                                   .compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                                icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    detail::check(status, "collation");
    return r;
}

bool isTurkic(std::string_view locale) {
    const std::string language = icu::Locale(std::string(locale).c_str()).getLanguage();
    return language == "tr" || language == "az";
}

}  // namespace

std::string currentLocale() { return icu::Locale::getDefault().getName(); }

std::weak_ordering localizedCaseInsensitiveCompare(std::string_view a, std::string_view b) {
    return localizedCaseInsensitiveCompare(a, b, currentLocale());
}

std::weak_ordering localizedCaseInsensitiveCompare(std::string_view a, std::string_view b, std::string_view locale) {
    return toOrdering(compareWith(CollatorKind::caseInsensitive, a, b, locale));
}

std::weak_ordering localizedStandardCompare(std::string_view a, std::string_view b) {
    return localizedStandardCompare(a, b, currentLocale());
}

std::weak_ordering localizedStandardCompare(std::string_view a, std::string_view b, std::string_view locale) {
    if (auto r = compareWith(CollatorKind::standardPrimary, a, b, locale); r != UCOL_EQUAL) return toOrdering(r);
    // Forced ordering: texts equal but for case or width still get an order.
    if (auto r = compareWith(CollatorKind::standardTertiary, a, b, locale); r != UCOL_EQUAL) return toOrdering(r);
    const int c = a.compare(b);
    return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

bool localizedCaseInsensitiveContains(std::string_view haystack, std::string_view needle) {
    return localizedCaseInsensitiveContains(haystack, needle, currentLocale());
}

bool localizedCaseInsensitiveContains(std::string_view haystack, std::string_view needle, std::string_view locale) {
    if (needle.empty()) return false;
    const uint32_t foldOptions = isTurkic(locale) ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    detail::check(status, "NFD normalizer");
    // Canonical caseless forms: NFD(fold(NFD(x))).
    auto caseless = [&](std::string_view text) {
        icu::UnicodeString s = nfd->normalize(detail::toUnicode(text), status);
        s.foldCase(foldOptions);
        s = nfd->normalize(s, status);
        return s;
    };
    const icu::UnicodeString hay = caseless(haystack);
    const icu::UnicodeString pin = caseless(needle);
    detail::check(status, "case folding");
    if (pin.isEmpty()) return false;

    icu::BreakIterator* characters = nullptr;
    bool found = false;
    for (int32_t at = hay.indexOf(pin); at >= 0 && !found; at = hay.indexOf(pin, at + 1)) {
        if (!characters) {
            characters = &detail::characterBreakIterator();
            characters->setText(hay);
        }
        // A match must start and end between characters: "e" does not match
        // the first part of "e" + U+0301.
        found = characters->isBoundary(at) && characters->isBoundary(at + pin.length());
    }
    if (characters) detail::releaseText(*characters);
    return found;
}

}  // namespace base::text
