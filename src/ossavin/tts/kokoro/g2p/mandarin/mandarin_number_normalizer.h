#pragma once
// Reads the numbers of Chinese text as Chinese words before the Mandarin
// front end sees it: dates (the year digit by digit), times, money, percent,
// fractions, decimals and digit runs, in that order, each rewrite seeing the
// output of the one before. 二 is used throughout, never 两.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ossavin {

// A text and, for each of its bytes, whether it is part of a number's
// reading (一点五 for "1.5"), as opposed to text that was written so.
struct MandarinNumberText {
    std::string text;
    std::vector<bool> readsDigits;
};

struct MandarinNumberNormalizer {
    static std::string normalize(std::string_view text);
    // The same text, with the bytes that read digits marked. Bytes that are
    // not UTF-8 come out as U+FFFD, as in normalize.
    static MandarinNumberText normalizeMarked(std::string_view text);

    // A whole number: 0 零, 15 十五, 1005 一千零五, 200000001 二亿零一;
    // negative numbers start with 负 (the most negative one too); from 10^16
    // up the digits are read one by one.
    static std::string cardinal(std::int64_t value);
    // 0 <= group <= 9999; `isHighest` reads 10-19 at the head as 十, 十一, ...
    static std::string fourDigitChunk(int group, bool isHighest);
    // "3.14" 三点一四, "100.0" 一百, "5.50" 五点五.
    static std::string decimal(std::string_view text);
    // The cardinal reading of a 64-bit integer in ASCII digits with an
    // optional sign; anything else unchanged.
    static std::string intToHanzi(std::string_view text);
    // Digit by digit: decimal digits of any script, "-" 负, "." 点, the rest dropped.
    static std::string digitString(std::string_view text);
};

}  // namespace ossavin
