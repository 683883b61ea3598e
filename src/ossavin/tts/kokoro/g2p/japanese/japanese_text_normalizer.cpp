/*
 * Prepares Japanese text for the tokenizer, above all by writing numbers out in hiragana.
 * normalize rewrites range tildes and small katakana, applies NFKC, and passes the result to
 * readDigitRuns, which hands each run of digits to JapaneseNumberReader. The reader strips
 * separators and leading zeros, then picks a helper by digit count; the helpers build on one
 * another from one digit up to nine. foldingHalfWidthForms is a separate, narrower conversion that
 * leaves other characters' width alone.
 */
#include "ossavin/tts/kokoro/g2p/japanese/japanese_text_normalizer.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "base/concurrency/cancellation.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/normalization.h"
#include "base/text/utf8.h"
#include "ossavin/tts/shared/long_text_characters.h"

namespace ossavin {

namespace {

using Digits = std::vector<std::string_view>;

// Besides digits and powers of ten, the table holds the hundreds and thousands whose sound
// changes, such as 300 and 8000. "01000" is a key rather than a number: it selects the form of one
// thousand used inside a larger number.
const std::unordered_map<std::string_view, std::string_view>& numberTable() {
    static const std::unordered_map<std::string_view, std::string_view> table{
        {".", "てん"},         {"0", "ゼロ"},         {"1", "いち"},         {"2", "に"},
        {"3", "さん"},         {"4", "よん"},         {"5", "ご"},           {"6", "ろく"},
        {"7", "なな"},         {"8", "はち"},         {"9", "きゅう"},       {"10", "じゅう"},
        {"100", "ひゃく"},     {"1000", "せん"},      {"10000", "まん"},     {"100000000", "おく"},
        {"300", "さんびゃく"}, {"600", "ろっぴゃく"}, {"800", "はっぴゃく"}, {"3000", "さんぜん"},
        {"8000", "はっせん"},  {"01000", "いっせん"}};
    return table;
}

std::string reading(std::string_view key) {
    const auto& table = numberTable();
    const auto found = table.find(key);
    return found == table.end() ? std::string() : std::string(found->second);
}

bool allZero(const Digits& digits, std::size_t from) {
    return std::all_of(digits.begin() + static_cast<std::ptrdiff_t>(from), digits.end(),
                       [](std::string_view d) { return d == "0"; });
}

std::string readOne(std::string_view digit) { return reading(digit); }

// Needs exactly two digits. A leading one is not spoken: 10 is "じゅう", 20 "にじゅう". A leading zero is
// skipped, so 05 reads "ご"; callers must keep 00 away, which would read "ゼロ".
std::string readTwo(const Digits& d) {
    if (d[0] == "0") return readOne(d[1]);
    if (d[0] == "1" && d[1] == "0") return reading("10");
    if (d[0] == "1") return reading("10") + readOne(d[1]);
    if (d[1] == "0") return readOne(d[0]) + reading("10");
    return readOne(d[0]) + reading("10") + readOne(d[1]);
}

// The first digit must not be zero, or it would be spoken before the hundred; callers strip
// leading zeros or test for them.
std::string readThree(const Digits& d) {
    std::string out;
    if (d[0] == "1")
        out = reading("100");
    else if (d[0] == "3")
        out = reading("300");
    else if (d[0] == "6")
        out = reading("600");
    else if (d[0] == "8")
        out = reading("800");
    else
        out = readOne(d[0]) + reading("100");
    // Without this test 300 would end in a spoken zero, "さんびゃくゼロ".
    if (d[1] == "0" && d[2] == "0") return out;
    if (d[1] == "0") return out + readOne(d[2]);
    return out + readTwo({d[1], d[2]});
}

// Takes its digits by value because it strips them. A block of four zeros reads as nothing, and
// 0012 falls through to readTwo as "じゅうに". standalone picks between the two forms of one thousand:
// 1000 alone is "せん", but 11000 reads "いちまんいっせん".
std::string readFour(Digits d, bool standalone) {
    if (d.size() == 4 && allZero(d, 0)) return {};
    while (!d.empty() && d.front() == "0") d.erase(d.begin());
    if (d.size() == 3) return readThree(d);
    if (d.size() == 2) return readTwo(d);
    if (d.size() == 1) return readOne(d[0]);
    if (d.empty()) return {};
    std::string out;
    if (d[0] == "1")
        out = reading(standalone ? "1000" : "01000");
    else if (d[0] == "3")
        out = reading("3000");
    else if (d[0] == "8")
        out = reading("8000");
    else
        out = readOne(d[0]) + reading("1000");
    if (allZero(d, 1)) return out;
    // A zero in the hundreds place is skipped: 2015 reads "にせん" and then "じゅうご".
    if (d[1] == "0") return out + readTwo({d[2], d[3]});
    return out + readThree({d[1], d[2], d[3]});
}

// Handles five to nine digits. The last four form the tail and the rest count ten thousands; with
// five digits in front, the first counts hundred millions. 120003000 splits into 1, 2000 and 3000
// and reads "いちおくにせんまんさんぜん".
std::string readLong(const Digits& d) {
    const Digits head(d.begin(), d.end() - 4);
    const Digits tail(d.end() - 4, d.end());
    std::string out;
    switch (head.size()) {
        case 1: out = readOne(head[0]) + reading("10000"); break;
        case 2: out = readTwo(head) + reading("10000"); break;
        case 3: out = readThree(head) + reading("10000"); break;
        case 4: out = readFour(head, false) + reading("10000"); break;
        default: {
            out = readOne(head[0]) + reading("100000000");
            const Digits man(head.begin() + 1, head.end());
            out += readFour(man, false);
            // 100000005 has no ten thousands, so "まん" is left out and it reads "いちおくご".
            if (!allZero(man, 0)) out += reading("10000");
        }
    }
    return out + readFour(tail, false);
}

bool isAsciiDigit(std::string_view character) {
    return character.size() == 1 && character[0] >= '0' && character[0] <= '9';
}

// True when the characters from `at` are a "," and a group of exactly three
// ASCII digits: a thousands separator inside a number ("1,000").
bool isThousandsSeparator(const Digits& characters, std::size_t at) {
    if (characters[at] != "," || at + 3 >= characters.size()) return false;
    for (std::size_t k = 1; k <= 3; ++k)
        if (!isAsciiDigit(characters[at + k])) return false;
    // A fourth digit means the comma does not group thousands, so in "1,0000" it ends the run and
    // stays in the text.
    return at + 4 == characters.size() || !isAsciiDigit(characters[at + 4]);
}

// Copies `text` into `out`, replacing each maximal run of ASCII digits (with
// its thousands separators) by a space and the run's reading.
void readDigitRuns(std::string_view text, std::string& out) {
    const Digits characters = longTextCharacters(text);
    std::string run;
    const auto flushRun = [&] {
        if (run.empty()) return;
        out += ' ';
        out += JapaneseNumberReader::hiragana(run);
        run.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        base::checkCancellationEvery(i);
        const auto character = characters[i];
        // A comma counts only after a digit has been collected. "価格1,200円" becomes "価格 せんにひゃく円".
        if (isAsciiDigit(character) || (!run.empty() && isThousandsSeparator(characters, i))) {
            run += character;
            continue;
        }
        flushRun();
        out += character;
    }
    // A number that ends the text has no following character to flush it.
    flushRun();
}

char32_t fullSizeKatakana(char32_t small) {
    static constexpr char32_t kFullSize[16] = {U'ク', U'シ', U'ス', U'ト', U'ヌ', U'ハ', U'ヒ', U'フ',
                                               U'ヘ', U'ホ', U'ム', U'ラ', U'リ', U'ル', U'レ', U'ロ'};
    // The index is not checked, so the caller must pass a scalar from U+31F0 to U+31FF.
    return kFullSize[small - 0x31F0];
}

}  // namespace

std::string JapaneseNumberReader::hiragana(std::string_view digits) {
    std::string text(digits);
    // Commas go before the text is split, since the pieces are views into this string.
    std::erase(text, ',');
    if (text.empty()) return {};
    Digits d = longTextCharacters(text);
    // Nine digits are the most readLong can split. Longer runs are read digit by digit, with their
    // leading zeros kept.
    if (d.size() > 9) {
        std::string out;
        for (std::size_t i = 0; i < d.size(); ++i) {
            base::checkCancellationEvery(i);
            out += reading(d[i]);
        }
        return out;
    }
    while (d.size() > 1 && d.front() == "0") d.erase(d.begin());
    // One digit is left even if the input was nothing but zeros, so "000" reads "ゼロ" and "007"
    // reads "なな".
    switch (d.size()) {
        case 1: return readOne(d[0]);
        case 2: return readTwo(d);
        case 3: return readThree(d);
        case 4: return readFour(d, true);
        default: return readLong(d);
    }
}

namespace japanese_cutlet {

bool isDecimalDigit(std::string_view character) {
    if (character.empty()) return false;
    // The decoded scalar must cover the whole character, so a digit that carries a combining mark
    // does not count.
    const auto decoded = base::text::decodeScalar(character, 0);
    return decoded.valid && decoded.length == character.size() && base::text::isDecimalDigit(decoded.scalar);
}

// Applies NFKC to runs of U+FF61..U+FF9F and to nothing else. A run is converted as a whole
// because half-width voicing marks are separate characters: "ｶﾞ" has to be seen together to become
// "ガ". Invalid bytes come out as U+FFFD.
std::string foldingHalfWidthForms(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pendingBegin = 0;
    std::size_t pendingEnd = 0;
    const auto flush = [&] {
        if (pendingEnd > pendingBegin)
            out += base::text::normalized(text.substr(pendingBegin, pendingEnd - pendingBegin),
                                          base::text::NormalizationForm::nfkc);
        pendingBegin = pendingEnd = 0;
    };
    std::size_t position = 0;
    while (position < text.size()) {
        const auto decoded = base::text::decodeScalar(text, position);
        const auto next = position + decoded.length;
        if (decoded.valid && decoded.scalar >= 0xFF61 && decoded.scalar <= 0xFF9F) {
            if (pendingEnd == pendingBegin) pendingBegin = position;
            pendingEnd = next;
        } else {
            // The waiting run must be written before the current character, or the two would
            // change places.
            flush();
            const bool tildeBeforeDigit = decoded.scalar == 0xFF5E && next < text.size() &&
                                          base::text::isDecimalDigit(base::text::decodeScalar(text, next).scalar);
            if (tildeBeforeDigit)
                base::text::appendScalar(out, 0x301C);
            else if (decoded.valid)
                out += text.substr(position, decoded.length);
            else
                base::text::appendScalar(out, 0xFFFD);
        }
        position = next;
    }
    flush();
    return out;
}

std::string normalize(std::string_view text) {
    const auto characters = longTextCharacters(text);
    std::string marked;
    marked.reserve(text.size());
    for (std::size_t i = 0; i < characters.size(); ++i) {
        base::checkCancellationEvery(i);
        const auto character = characters[i];
        const bool tilde = character == "\u301C" || character == "\uFF5E";
        // A tilde before a digit marks a range, so "3〜5" is read with "から" between the numbers.
        // The test comes before NFKC, which would turn U+FF5E into an ASCII tilde, and before the
        // digits become kana.
        if (tilde && i + 1 < characters.size() && isDecimalDigit(characters[i + 1])) {
            marked += "から";
            continue;
        }
        const auto decoded = base::text::decodeScalar(character, 0);
        // NFKC leaves these small letters as they are, so they are replaced by hand. A letter with
        // a combining mark is longer than its first scalar and is kept.
        if (decoded.length == character.size() && decoded.scalar >= 0x31F0 && decoded.scalar <= 0x31FF)
            base::text::appendScalar(marked, fullSizeKatakana(decoded.scalar));
        else
            marked += character;
    }
    base::checkCancellation();
    // Has to precede readDigitRuns, which knows ASCII digits and commas only: folding lets "１，０００"
    // be read as one number.
    const auto folded = base::text::normalized(marked, base::text::NormalizationForm::nfkc);
    std::string out;
    out.reserve(folded.size() * 2);
    readDigitRuns(folded, out);
    return out;
}

}  // namespace japanese_cutlet

}  // namespace ossavin
