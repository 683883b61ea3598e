/*
 * Maps and folds the case of Unicode text with ICU. Each operation converts the UTF-8 input to a
 * UTF-16 string, changes that string and converts it back. The comparison folding chains several
 * steps whose order matters: width, decomposition, case, removal of marks, and composition last.
 * Its composed result is what lets two folded texts be compared byte by byte.
 */
#include "base/text/case_folding.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>

#include "base/text/icu_bridge.h"

namespace base::text {

namespace {

// The id is copied because ICU reads a null-terminated string, which a string_view does not
// promise.
icu::Locale localeFor(std::string_view id) { return icu::Locale(std::string(id).c_str()); }

const icu::Normalizer2& nfd() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    detail::check(status, "NFD normalizer");
    return *n;
}

const icu::Normalizer2& nfc() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    detail::check(status, "NFC normalizer");
    return *n;
}

// Full-width and half-width forms replaced by their <wide>/<narrow> mapping.
icu::UnicodeString foldWidth(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    detail::check(status, "NFKC normalizer");
    icu::UnicodeString out;
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        i += U16_LENGTH(c);
        const int type = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
        icu::UnicodeString mapping;
        // The raw mapping is a single step, and only for wide and narrow forms, so other
        // compatibility characters such as "ﬁ" stay as they are here.
        if ((type == U_DT_WIDE || type == U_DT_NARROW) && nfkc->getRawDecomposition(c, mapping))
            out.append(mapping);
        else
            out.append(c);
    }
    return out;
}

// Nonspacing marks with the Diacritic property removed (text is in NFD).
icu::UnicodeString stripDiacritics(const icu::UnicodeString& text) {
    icu::UnicodeString out;
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        i += U16_LENGTH(c);
        // Both tests are needed: "^" has the Diacritic property but is no nonspacing mark, so it
        // is kept.
        if (u_charType(c) == U_NON_SPACING_MARK && u_hasBinaryProperty(c, UCHAR_DIACRITIC)) continue;
        out.append(c);
    }
    return out;
}

}  // namespace

std::string lowercased(std::string_view text) {
    icu::UnicodeString s = detail::toUnicode(text);
    // The root locale is passed explicitly because toLower() without an argument follows the
    // process's default locale.
    s.toLower(icu::Locale::getRoot());
    return detail::toUtf8(s);
}

std::string lowercased(std::string_view text, std::string_view locale) {
    icu::UnicodeString s = detail::toUnicode(text);
    s.toLower(localeFor(locale));
    return detail::toUtf8(s);
}

std::string uppercased(std::string_view text) {
    icu::UnicodeString s = detail::toUnicode(text);
    s.toUpper(icu::Locale::getRoot());
    return detail::toUtf8(s);
}

std::string uppercased(std::string_view text, std::string_view locale) {
    icu::UnicodeString s = detail::toUnicode(text);
    s.toUpper(localeFor(locale));
    return detail::toUtf8(s);
}

std::string caseFolded(std::string_view text) {
    icu::UnicodeString s = detail::toUnicode(text);
    // Unlike lower-casing, folding ignores context: "σ" and the word-final "ς" both become "σ".
    s.foldCase(U_FOLD_CASE_DEFAULT);
    return detail::toUtf8(s);
}

std::string folded(std::string_view text, FoldOptions options) {
    icu::UnicodeString s = detail::toUnicode(text);
    // Width goes first so that the later steps see the ordinary characters: "ｶﾞ" becomes "カ" +
    // U+3099, which the final NFC joins to "ガ".
    if (options.widthInsensitive) s = foldWidth(s);
    UErrorCode status = U_ZERO_ERROR;
    s = nfd().normalize(s, status);
    detail::check(status, "NFD");
    if (options.caseInsensitive) s.foldCase(U_FOLD_CASE_DEFAULT);
    if (options.diacriticInsensitive) {
        // Case folding can yield precomposed letters again: decompose before
        // the marks are removed.
        s = nfd().normalize(s, status);
        detail::check(status, "NFD");
        s = stripDiacritics(s);
    }
    s = nfc().normalize(s, status);
    detail::check(status, "NFC");
    return detail::toUtf8(s);
}

bool foldedEquals(std::string_view a, std::string_view b, FoldOptions options) {
    return folded(a, options) == folded(b, options);
}

}  // namespace base::text
