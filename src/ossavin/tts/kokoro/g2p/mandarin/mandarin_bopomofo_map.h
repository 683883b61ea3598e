#pragma once
// One pinyin syllable (lower-case letters, v for ü) in the phoneme symbols
// of the Kokoro Mandarin voice: a bopomofo initial, a bopomofo or
// Chinese-character final, the erhua letter ㄦ and the tone digit.
// zhong/1 gives ㄓ中1, si/4 ㄙㄭ4, hua/1 with erhua ㄏ穵ㄦ1.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ossavin {

struct MandarinBopomofoMap {
    // None when the syllable cannot be written (an unknown initial or final,
    // upper-case letters, nothing at all).
    static std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua);
    // The spellings without initial (yi, wu, yue, ...) in their final form.
    static std::string normalizePinyinForLookup(std::string_view syllable);
    // The final i after z, c, s (ii) and after zh, ch, sh, r (iii).
    static void sibilantIFix(std::string_view initial, std::string& final_);

    static const std::unordered_map<std::string, std::string>& initialMap();
    static const std::unordered_map<std::string, std::string>& finalMap();
    // The punctuation the Mandarin front end passes through, one character
    // per entry (UTF-8).
    static const std::set<std::string>& allowedPunctuation();
};

}  // namespace ossavin
