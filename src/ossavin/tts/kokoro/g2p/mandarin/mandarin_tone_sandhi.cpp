/*
 * Rewrites tones in place, in two passes: first bu and yi by the tone that follows them, then
 * pairs of third tones. One entry point sees a bare list of syllables, the other also uses word
 * ranges and tags. The passes do not disturb each other, as the first neither makes nor removes a
 * third tone. Both run left to right, so a syllable is judged by the tone its right neighbour had
 * before that neighbour's own change.
 */
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_tone_sandhi.h"

#include <algorithm>

namespace ossavin {

namespace {

using Syllables = std::vector<MandarinPinyinNormalizer::Syllable>;

bool isBu(const MandarinPinyinNormalizer::Syllable& s) { return s.base == "bu" && s.tone == 4; }
bool isYi(const MandarinPinyinNormalizer::Syllable& s) { return s.base == "yi" && s.tone == 1; }

// The tone of yi1 before a syllable of tone `next`.
int yiToneBefore(int next) {
    if (next >= 1 && next <= 3) return 4;
    if (next == 4) return 2;
    // The neutral tone 5 ends up here, so yi stays yi1 before it.
    return 1;
}

// Every tone-3 syllable of [begin, end) that another tone 3 follows inside
// the range becomes tone 2.
void joinThirdTones(Syllables& syllables, std::size_t begin, std::size_t end) {
    // Going left to right turns 3 3 3 into 2 2 3; from the right it would give 3 2 3. Writing i +
    // 1 < end also keeps an empty range from wrapping below zero.
    for (std::size_t i = begin; i + 1 < end; ++i)
        if (syllables[i].tone == 3 && syllables[i + 1].tone == 3) syllables[i].tone = 2;
}

// The range clipped to the syllable list; empty when it lies outside.
std::pair<std::size_t, std::size_t> clipped(const MandarinWordRange& word, std::size_t count) {
    const auto n = static_cast<std::ptrdiff_t>(count);
    const auto begin = std::clamp<std::ptrdiff_t>(word.begin, 0, n);
    // The lower bound is begin, so a reversed range becomes empty. With 5 syllables, [-2, 3) gives
    // [0, 3) and [7, 9) gives [5, 5).
    const auto end = std::clamp<std::ptrdiff_t>(word.end, begin, n);
    return {static_cast<std::size_t>(begin), static_cast<std::size_t>(end)};
}

void applyBuYiSandhi(Syllables& syllables, const std::vector<MandarinWordRange>& words,
                     const std::vector<std::string>& tags) {
    const auto n = syllables.size();
    // The word each syllable belongs to, -1 where no range covers it; where ranges overlap, the
    // later word wins.
    std::vector<std::ptrdiff_t> wordAt(n, -1);
    for (std::size_t w = 0; w < words.size(); ++w) {
        const auto [begin, end] = clipped(words[w], n);
        for (auto p = begin; p < end; ++p) wordAt[p] = static_cast<std::ptrdiff_t>(w);
    }
    for (std::size_t j = 0; j + 1 < n; ++j) {
        const auto next = syllables[j + 1].tone;
        if (isBu(syllables[j]) && next == 4) {
            // Equal letters on both sides mark the A-bu-A question: shi4 bu4 shi4 keeps bu4, while
            // ta1 bu4 qu4 gets bu2.
            if (j == 0 || syllables[j - 1].base != syllables[j + 1].base) syllables[j].tone = 2;
        } else if (isYi(syllables[j])) {
            // A word past the end of the tags is untagged; its span is
            // counted inside the syllable list.
            const auto w = static_cast<std::size_t>(wordAt[j]);
            bool lonelyNumeral = false;
            // The test for -1 must come before w is used as an index, since the cast turns -1 into
            // a huge number.
            if (wordAt[j] >= 0 && w < tags.size()) {
                const auto [begin, end] = clipped(words[w], n);
                lonelyNumeral = end - begin == 1 && tags[w] == "m";
            }
            if (!lonelyNumeral) syllables[j].tone = yiToneBefore(next);
        }
    }
}

void applyThirdToneSandhi(Syllables& syllables, const std::vector<MandarinWordRange>& words) {
    for (const auto& word : words) {
        const auto [begin, end] = clipped(word, syllables.size());
        // All words are joined inside before any boundary is looked at: tones 3 | 3 3 become 3 | 2
        // 3, and the boundary then no longer holds two third tones.
        joinThirdTones(syllables, begin, end);
    }
    for (std::size_t w = 1; w < words.size(); ++w) {
        const auto [leftBegin, leftEnd] = clipped(words[w - 1], syllables.size());
        const auto [rightBegin, rightEnd] = clipped(words[w], syllables.size());
        // An empty word has no last or first syllable to compare, and leftEnd - 1 could wrap below
        // zero.
        if (leftBegin == leftEnd || rightBegin == rightEnd) continue;
        if (syllables[leftEnd - 1].tone == 3 && syllables[rightBegin].tone == 3) syllables[leftEnd - 1].tone = 2;
    }
}

}  // namespace

void MandarinToneSandhi::apply(Syllables& syllables, const std::vector<bool>& numeralYi) {
    if (syllables.size() < 2) return;
    for (std::size_t i = 1; i < syllables.size(); ++i) {
        auto& left = syllables[i - 1];
        const auto next = syllables[i].tone;
        // The marks may be fewer than the syllables; positions past their end count as unmarked.
        const bool numeral = i - 1 < numeralYi.size() && numeralYi[i - 1];
        if (isBu(left) && next == 4) {
            left.tone = 2;
        } else if (isYi(left) && !numeral) {
            left.tone = yiToneBefore(next);
        }
    }
    // The whole list is one range here, so third tones join regardless of words.
    joinThirdTones(syllables, 0, syllables.size());
}

void MandarinToneSandhiPOS::apply(Syllables& syllables, const std::vector<MandarinWordRange>& words,
                                  const std::vector<std::string>& tags) {
    if (syllables.size() < 2) return;
    applyBuYiSandhi(syllables, words, tags);
    applyThirdToneSandhi(syllables, words);
}

}  // namespace ossavin
