/*
 * Picks the highest-scoring token of a top-K list that is written in a wanted script, and gives it
 * a probability. filterTopK looks up each id's piece, strips the word markers and hands the rest
 * to matches, which decodes one scalar at a time and tests it against the script's ranges. Nothing
 * is carried over between calls.
 */
#include "ossavin/asr/parakeet/token_language_filter.h"

#include <algorithm>
#include <cmath>

namespace ossavin {

namespace {

// Decodes one UTF-8 scalar at `i`; false on malformed input.
bool nextScalar(std::string_view s, std::size_t& i, char32_t& out) {
    // Reads s[i] unchecked, so the caller must keep i below s.size(). The index moves only on
    // success. The bytes C3 A9 give 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    unsigned char c = static_cast<unsigned char>(s[i]);
    int extra;
    if (c < 0x80) {
        out = c;
        extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
        out = c & 0x1F;
        extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
        out = c & 0x0F;
        extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
        out = c & 0x07;
        extra = 3;
    } else {
        return false;
    }
    if (i + static_cast<std::size_t>(extra) >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((cc & 0xC0) != 0x80) return false;
        out = (out << 6) | (cc & 0x3F);
    }
    i += static_cast<std::size_t>(extra) + 1;
    return true;
}

// ASCII digits and punctuation pass in all three scripts. Cyrillic and Greek leave out A-Z and
// a-z, so a Latin word fails there. The word marker U+2581 lies outside every range and has to be
// stripped before the test.
bool inScript(char32_t u, Script script) {
    auto in = [u](char32_t lo, char32_t hi) { return u >= lo && u <= hi; };
    switch (script) {
    case Script::latin:
        return in(0x20, 0x7F) || in(0xA0, 0x24F) || in(0x300, 0x36F) || in(0x1E00, 0x1EFF);
    case Script::cyrillic:
        return in(0x20, 0x40) || in(0x5B, 0x60) || in(0x7B, 0x7F) || in(0x400, 0x4FF);
    case Script::greek:
        return (in(0x20, 0x7F) && !in('A', 'Z') && !in('a', 'z')) || in(0x300, 0x3FF) || in(0x1F00, 0x1FFF);
    }
    return false;
}

std::string withoutMarkers(const std::string& piece) {
    static const std::string marker = "\u2581";
    std::string out;
    for (std::size_t i = 0; i < piece.size();) {
        if (piece.compare(i, marker.size(), marker) == 0)
            i += marker.size();
        else
            out += piece[i++];
    }
    return out;
}

}  // namespace

// A new Language value falls into the default, so one written in another script needs its own
// case.
Script scriptOf(Language language) noexcept {
    switch (language) {
    case Language::russian:
    case Language::ukrainian:
    case Language::belarusian:
    case Language::bulgarian:
    case Language::serbian: return Script::cyrillic;
    case Language::greek: return Script::greek;
    default: return Script::latin;
    }
}

bool TokenLanguageFilter::matches(std::string_view text, Script script) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t u;
        if (!nextScalar(text, i, u)) return false;
        if (!inScript(u, script)) return false;
    }
    return true;
}

std::optional<TokenLanguageFilter::Candidate> TokenLanguageFilter::filterTopK(
    const std::vector<std::int64_t>& topKIds, const std::vector<float>& topKLogits,
    const std::map<std::int64_t, std::string>& vocabulary, Script preferredScript) {
    std::size_t n = std::min(topKIds.size(), topKLogits.size());
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < n; ++i) {
        auto piece = vocabulary.find(topKIds[i]);
        if (piece == vocabulary.end()) continue;
        std::string rest = withoutMarkers(piece->second);
        if (!rest.empty() && !matches(rest, preferredScript)) continue;
        // Strictly greater, so the earlier entry wins a tie.
        if (!best || topKLogits[i] > topKLogits[*best]) best = i;
    }
    if (!best) return std::nullopt;
    float maxLogit = -INFINITY;
    // The maximum and the sum include rejected entries, so the probability is relative to the
    // whole list. With logits 2 and 1 and only the second in script, it is exp(-1) / (1 +
    // exp(-1)), about 0.27. Subtracting the maximum keeps the exponents at or below zero, so exp
    // cannot overflow.
    for (std::size_t i = 0; i < n; ++i) maxLogit = std::max(maxLogit, topKLogits[i]);
    float probability = 0;
    if (std::isfinite(maxLogit)) {
        float sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += std::exp(topKLogits[i] - maxLogit);
        if (sum > 0) {
            probability = std::exp(topKLogits[*best] - maxLogit) / sum;
            if (std::isnan(probability) || probability < 0) probability = 0;
            probability = std::min(probability, 1.0f);
        }
    }
    return Candidate{topKIds[*best], probability};
}

}  // namespace ossavin
