#pragma once
// The one notion of "the same term" in the vocabulary, and the key under
// which a learned correction is recognised again.

#include <string>
#include <string_view>

namespace vantoril::core {

struct VocabularyKey {
    VocabularyKey() = delete;

    // The phrase key when the text has one; otherwise the text with white
    // space collapsed to single spaces, folded and lower-cased like a word
    // ("Wi-Fi" and "WI-FI" share a key, "WiFi" does not). "" for "".
    static std::string term(std::string_view text);

    // Separator between the parts of a compound key.
    static constexpr char compoundSeparator = '\x1E';
};

}  // namespace vantoril::core
