/*
 * Compares and hashes model ids by canonical Unicode equivalence, with a byte-only shortcut for
 * ASCII. The two functions must agree: ids that compare equal have to hash alike, or unordered
 * containers would miss entries.
 */
#include "core/models/speech_model_id.h"

#include <algorithm>
#include <string_view>

#include "base/text/normalization.h"

namespace vantoril::core {

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool operator==(const SpeechModelID& a, const SpeechModelID& b) {
    if (a.rawValue == b.rawValue) return true;
    // Differing ASCII texts are never canonically equivalent.
    if (isAscii(a.rawValue) && isAscii(b.rawValue)) return false;
    return base::text::canonicallyEqual(a.rawValue, b.rawValue);
}

std::size_t hashValue(const SpeechModelID& id) noexcept {
    // NFC leaves ASCII unchanged, so hashing the raw bytes gives the same value as hashing the
    // normalized form.
    if (isAscii(id.rawValue)) return std::hash<std::string>{}(id.rawValue);
    // An exception leaving a noexcept function would end the program, so it is caught here.
    try {
        return std::hash<std::string>{}(base::text::normalized(id.rawValue, base::text::NormalizationForm::nfc));
    } catch (...) {
        return std::hash<std::string>{}(id.rawValue);
    }
}

}  // namespace vantoril::core
