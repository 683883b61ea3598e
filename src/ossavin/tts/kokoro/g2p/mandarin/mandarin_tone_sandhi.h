#pragma once
// Mandarin tone sandhi on a list of syllables, changing tones only:
// 不 (bu4) becomes bu2 before a fourth tone; 一 (yi1) becomes yi4 before
// tones 1-3 and yi2 before tone 4; in a run of third tones every one but
// the last becomes a second tone.

#include <cstddef>
#include <string>
#include <vector>

#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_pinyin.h"

namespace ossavin {

struct MandarinToneSandhi {
    // Works on the syllables alone; word boundaries are not known. A yi1 at
    // a position that `numeralYi` marks is a number and keeps its tone.
    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                      const std::vector<bool>& numeralYi = {});
};

// A word: the half-open range [begin, end) of its syllable positions.
struct MandarinWordRange {
    std::ptrdiff_t begin = 0;
    std::ptrdiff_t end = 0;
};

struct MandarinToneSandhiPOS {
    // Knows the words and their part-of-speech tags: a numeral 一 (tag "m")
    // standing alone keeps tone 1, the A-不-A question keeps bu4, and third
    // tones are joined inside words first, then across word boundaries.
    // A word without a tag counts as untagged; the parts of a range outside
    // the syllable list are ignored.
    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                      const std::vector<MandarinWordRange>& words, const std::vector<std::string>& tags);
};

}  // namespace ossavin
