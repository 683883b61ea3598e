/*
 * Normalises text through ICU and derives comparison from it: text goes to UTF-16, is normalised
 * there and comes back as UTF-8. Equality is read off the ordering, so the two cannot disagree.
 */
#include "base/text/normalization.h"

#include <unicode/normalizer2.h>

#include "base/text/icu_bridge.h"

namespace base::text {

namespace {

// ICU owns the returned instance, so it must not be deleted. The status is checked before the
// pointer is dereferenced, since a failed lookup gives no usable object.
const icu::Normalizer2& normalizer(NormalizationForm form) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = nullptr;
    switch (form) {
        case NormalizationForm::nfc: n = icu::Normalizer2::getNFCInstance(status); break;
        case NormalizationForm::nfd: n = icu::Normalizer2::getNFDInstance(status); break;
        case NormalizationForm::nfkc: n = icu::Normalizer2::getNFKCInstance(status); break;
        case NormalizationForm::nfkd: n = icu::Normalizer2::getNFKDInstance(status); break;
    }
    detail::check(status, "normalizer");
    return *n;
}

}  // namespace

std::string normalized(std::string_view text, NormalizationForm form) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = normalizer(form).normalize(detail::toUnicode(text), status);
    detail::check(status, "normalize");
    return detail::toUtf8(out);
}

std::strong_ordering canonicalCompare(std::string_view a, std::string_view b) {
    // Identical bytes have identical NFC forms, so two normalisations are saved. "e" + U+0301
    // against U+00E9 gets past this line, then both become C3 A9 and c is 0.
    if (a == b) return std::strong_ordering::equal;
    // Byte order of UTF-8 is the order of scalar values.
    const int c = normalized(a, NormalizationForm::nfc).compare(normalized(b, NormalizationForm::nfc));
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

bool canonicallyEqual(std::string_view a, std::string_view b) { return canonicalCompare(a, b) == 0; }

}  // namespace base::text
