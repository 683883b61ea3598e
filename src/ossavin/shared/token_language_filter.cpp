/*
 * Chooses, from a recogniser's top-k candidates, the highest-scoring token whose text fits a
 * wanted script. filterTopK looks up each id's text, strips word-boundary marks and lets matches
 * test it scalar by scalar against fixed Unicode ranges. One static table links each language to
 * its code and script, and the lookups in both directions read from it.
 */
#include "ossavin/shared/token_language_filter.h"

#include <cmath>
#include <limits>

#include "base/text/utf8.h"
#include "ossavin/shared/asr_constants.h"

namespace ossavin {
namespace {

struct LanguageInfo {
    Language language;
    std::string_view code;
    Script script;
};

// toString and scriptOf index this table by the enum's numeric value, so the rows must stay in the
// order of the Language enumerators. A row out of place would give languages the wrong code and
// script.
constexpr LanguageInfo kLanguages[] = {
    {Language::english, "en", Script::latin},       {Language::spanish, "es", Script::latin},
    {Language::french, "fr", Script::latin},        {Language::german, "de", Script::latin},
    {Language::italian, "it", Script::latin},       {Language::portuguese, "pt", Script::latin},
    {Language::romanian, "ro", Script::latin},      {Language::dutch, "nl", Script::latin},
    {Language::danish, "da", Script::latin},        {Language::swedish, "sv", Script::latin},
    {Language::finnish, "fi", Script::latin},       {Language::hungarian, "hu", Script::latin},
    {Language::estonian, "et", Script::latin},      {Language::latvian, "lv", Script::latin},
    {Language::lithuanian, "lt", Script::latin},    {Language::maltese, "mt", Script::latin},
    {Language::polish, "pl", Script::latin},        {Language::czech, "cs", Script::latin},
    {Language::slovak, "sk", Script::latin},        {Language::slovenian, "sl", Script::latin},
    {Language::croatian, "hr", Script::latin},      {Language::bosnian, "bs", Script::latin},
    {Language::russian, "ru", Script::cyrillic},    {Language::ukrainian, "uk", Script::cyrillic},
    {Language::belarusian, "be", Script::cyrillic}, {Language::bulgarian, "bg", Script::cyrillic},
    {Language::serbian, "sr", Script::cyrillic},    {Language::greek, "el", Script::greek},
};

bool inRange(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Space, digits, punctuation and DEL, shared by the non-Latin scripts. Control characters below
// 0x20, such as tab, are left out.
bool asciiWithoutLetters(char32_t c) {
    return inRange(c, 0x20, 0x40) || inRange(c, 0x5B, 0x60) || inRange(c, 0x7B, 0x7F);
}

// Latin letters fail the Cyrillic and Greek tests, so a mixed token is rejected there. Characters
// outside the listed blocks, such as the curly apostrophe U+2019, fail for every script.
bool accepts(Script script, char32_t c) {
    switch (script) {
        case Script::latin:
            return inRange(c, 0x20, 0x7F) || inRange(c, 0xA0, 0x24F) || inRange(c, 0x300, 0x36F) ||
                   inRange(c, 0x1E00, 0x1EFF);
        case Script::cyrillic: return asciiWithoutLetters(c) || inRange(c, 0x400, 0x4FF);
        case Script::greek: return asciiWithoutLetters(c) || inRange(c, 0x300, 0x3FF) || inRange(c, 0x1F00, 0x1FFF);
    }
    return false;
}

}  // namespace

const std::vector<Language>& allLanguages() {
    static const std::vector<Language> all = [] {
        std::vector<Language> out;
        for (const auto& info : kLanguages) out.push_back(info.language);
        return out;
    }();
    return all;
}

std::string_view toString(Language language) { return kLanguages[static_cast<int>(language)].code; }

// The comparison is exact: "en" is found, while "EN" or "en-US" gives none.
std::optional<Language> languageFromString(std::string_view code) {
    for (const auto& info : kLanguages) {
        if (info.code == code) return info.language;
    }
    return std::nullopt;
}

Script scriptOf(Language language) { return kLanguages[static_cast<int>(language)].script; }

// One malformed sequence or one foreign character rejects the whole text; empty text matches every
// script.
bool TokenLanguageFilter::matches(std::string_view text, Script script) {
    std::size_t i = 0;
    while (i < text.size()) {
        const base::text::DecodedScalar decoded = base::text::decodeScalar(text, i);
        if (!decoded.valid || !accepts(script, decoded.scalar)) return false;
        i += decoded.length;
    }
    return true;
}

std::optional<TokenLanguageFilter::Choice> TokenLanguageFilter::filterTopK(
    std::span<const int> topKIds, std::span<const float> topKLogits,
    const std::unordered_map<int, std::string>& vocabulary, Script preferredScript) {
    // Ids and logits are parallel arrays; entries beyond the shorter one are ignored.
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    if (n == 0) return std::nullopt;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < n; ++i) {
        const auto entry = vocabulary.find(topKIds[i]);
        if (entry == vocabulary.end()) continue;
        std::string piece;
        std::string_view rest = entry->second;
        const std::string_view mark = ASRConstants::sentencePieceWordBoundary;
        // Removes every boundary mark, since the mark is not part of the token's script. Each pass
        // drops at least the mark's length, so the mark must not be empty for the loop to end.
        for (std::size_t at; (at = rest.find(mark)) != std::string_view::npos;) {
            piece.append(rest.substr(0, at));
            rest.remove_prefix(at + mark.size());
        }
        piece.append(rest);
        // A token made only of boundary marks is empty by now and stays eligible under any script.
        if (!piece.empty() && !matches(piece, preferredScript)) continue;
        // The strict comparison keeps the earlier candidate when logits are equal.
        if (!best || topKLogits[i] > topKLogits[*best]) best = i;
    }
    if (!best) return std::nullopt;
    // The maximum runs over all n candidates, including those the script test rejected, because
    // the probability is relative to the full top-k list.
    float maxLogit = -std::numeric_limits<float>::infinity();
    bool sawNaN = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(topKLogits[i]))
            sawNaN = true;
        else if (topKLogits[i] > maxLogit)
            maxLogit = topKLogits[i];
    }
    float probability = 0.0f;
    // With a NaN, or an infinite maximum, the softmax would be meaningless; the choice is still
    // returned, with probability 0.
    if (!sawNaN && std::isfinite(maxLogit)) {
        float sum = 0.0f;
        // Subtracting the maximum keeps each exponential at most 1, so none overflows. For logits
        // 2, 1, 0 the sum is 1 + 0.368 + 0.135 = 1.503; if the second is chosen, its probability
        // is 0.368 / 1.503, about 0.245.
        for (std::size_t i = 0; i < n; ++i) sum += std::exp(topKLogits[i] - maxLogit);
        if (sum > 0.0f) {
            probability = std::exp(topKLogits[*best] - maxLogit) / sum;
            if (probability > 1.0f) probability = 1.0f;
            // Written as a negated comparison so that NaN also ends up as 0.
            if (!(probability >= 0.0f)) probability = 0.0f;
        }
    }
    return Choice{topKIds[*best], probability};
}

}  // namespace ossavin
