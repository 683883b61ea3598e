/*
 * Rewrites a trimmed piece of text as English words under a rule chosen by name. interpret
 * normalizes the rule name and dispatches to one function per rule; these first reduce the text to
 * digits or parts, then parse with parseInteger, and finally build words through cardinalWords,
 * ordinalWord, yearWords or digitWords. Parsing is strict and reports failure as an empty
 * optional, which the rules use to fall back to their input. Nothing is kept between calls.
 */
#include "ossavin/tts/say_as_interpreter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/text/ascii.h"
#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/spell_out.h"
#include "base/text/utf8.h"

namespace ossavin::SayAsInterpreter {

namespace {

namespace text = base::text;

constexpr std::array<std::string_view, 10> kDigitWords = {"zero", "one", "two",   "three", "four",
                                                          "five", "six", "seven", "eight", "nine"};

// Indexed by the number itself. The empty slot 0 keeps the indexes aligned; ordinalWord looks up 1
// to 19.
constexpr std::array<std::string_view, 20> kOrdinalWords = {
    "",           "first",     "second",    "third",       "fourth",     "fifth",     "sixth",
    "seventh",    "eighth",    "ninth",     "tenth",       "eleventh",   "twelfth",   "thirteenth",
    "fourteenth", "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};

// Indexed by month number; date refuses values outside 1 to 12 before looking up, so slot 0 is not
// read.
constexpr std::array<std::string_view, 13> kMonthNames = {"",        "January",  "February", "March",  "April",
                                                          "May",     "June",     "July",     "August", "September",
                                                          "October", "November", "December"};

// The longest runs of decimal digits (of any script) in s, in order. A scan
// rather than a pattern: a run of any length costs its length and never
// exhausts a matcher's backtracking stack.
std::vector<std::string_view> decimalDigitRuns(std::string_view s) {
    // The views point into s, and numberBefore relies on that to work out where a run ends.
    std::vector<std::string_view> runs;
    std::optional<std::size_t> start;
    text::forEachScalar(s, [&](char32_t scalar, std::size_t begin, std::size_t) {
        const bool digit = text::isDecimalDigit(scalar);
        if (digit && !start) start = begin;
        if (!digit && start) {
            runs.push_back(s.substr(*start, begin - *start));
            start.reset();
        }
    });
    // A run that reaches the end of the text has no following scalar to close it, so it is closed
    // here.
    if (start) runs.push_back(s.substr(*start));
    return runs;
}

// A decimal integer in the signed 64-bit range: an optional sign, then ASCII
// digits only.
std::optional<std::int64_t> parseInteger(std::string_view s, bool allowSign = true) {
    std::string_view digits = s;
    bool negative = false;
    if (allowSign && !digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Catches a lone sign as well as empty text.
    if (digits.empty()) return std::nullopt;
    // The scan also refuses a second sign, as in "+-5", and digits of other scripts, whose UTF-8
    // bytes lie outside '0' to '9'.
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    // Parsing the sign with the digits keeps INT64_MIN in range.
    const std::string_view whole = negative ? s : digits;
    // std::from_chars accepts a leading '-' but not a '+', which is why a plus sign is left out of
    // the range. A value such as 9223372036854775808 is out of range and gives no result.
    const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
    if (ec != std::errc{} || end != whole.data() + whole.size()) return std::nullopt;
    return value;
}

// The first scalar decides, so a digit followed by a combining mark still counts here, though
// parseInteger will refuse it.
bool isNumberCharacter(std::string_view character) {
    const auto first = text::firstScalar(character);
    return first && text::hasNumericType(*first);
}

// The characters of s that are numbers, plus those in `alsoKeep`.
std::string keepNumbers(std::string_view s, std::string_view alsoKeep = {}) {
    std::string kept;
    for (std::string_view character : text::graphemes(s)) {
        // The size test limits alsoKeep to single-byte characters. With "-." the text "$1,234.50"
        // becomes "1234.50".
        if (isNumberCharacter(character) ||
            (character.size() == 1 && alsoKeep.find(character[0]) != std::string_view::npos))
            kept += character;
    }
    return kept;
}

// False when something other than a group separator (",", a space, before
// exactly three digits), a decimal point or a "-" stands between two
// digits: "1e5" and "1,5" are not one number.
bool digitsFormOneNumber(std::string_view s) {
    static constexpr std::array<std::string_view, 4> kGroupSeparators = {",", " ", "\u00A0", "\u202F"};
    const auto characters = text::graphemes(s);
    std::optional<std::size_t> previousDigit;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        if (!isNumberCharacter(characters[i])) continue;
        // Counts the characters since the previous digit; the first digit has none before it and
        // passes as 0.
        const std::size_t gap = previousDigit ? i - *previousDigit - 1 : 0;
        previousDigit = i;
        if (gap == 0) continue;
        // Two or more characters between digits, as in "1, 234", cannot be one separator.
        if (gap > 1) return false;
        const auto between = characters[i - 1];
        // Accepted without a group check, since cardinal judges them later: "3-4" passes here but
        // fails in parseInteger and is returned unchanged.
        if (between == "." || between == "-") continue;
        if (std::find(kGroupSeparators.begin(), kGroupSeparators.end(), between) == kGroupSeparators.end())
            return false;
        // Counts the whole run of digits after the separator, so "1,234,567" passes while "1,5"
        // and "1,2345" do not.
        std::size_t group = 0;
        while (i + group < characters.size() && isNumberCharacter(characters[i + group])) ++group;
        if (group != 3) return false;
    }
    return true;
}

// Falls back to plain digits when no spelling is available, so callers can join the result without
// checking.
std::string cardinalWords(std::int64_t value) {
    if (auto words = text::spellOut(value)) return *words;
    return std::to_string(value);
}

// Reads ASCII digits one by one and passes over everything else, so leading zeros survive: "05"
// gives "zero five".
std::string digitWords(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c < '0' || c > '9') continue;
        if (!out.empty()) out += ' ';
        out += kDigitWords[static_cast<std::size_t>(c - '0')];
    }
    return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Changes just the end of the cardinal: 21 is spelled "twenty-one" and becomes "twenty-first".
// Callers pass no negative numbers.
std::string ordinalWord(std::int64_t n) {
    if (n >= 1 && n <= 19) return std::string(kOrdinalWords[static_cast<std::size_t>(n)]);
    const auto spelled = text::spellOut(n);
    if (!spelled) return std::to_string(n) + "th";
    std::string words = *spelled;
    struct Ending {
        int digits;  // the last two digits when above 9, else the last digit
        std::string_view cardinal;
        std::string_view ordinal;
    };
    static constexpr std::array<Ending, 9> kEndings = {{{11, "eleven", "eleventh"},
                                                        {12, "twelve", "twelfth"},
                                                        {13, "thirteen", "thirteenth"},
                                                        {1, "one", "first"},
                                                        {2, "two", "second"},
                                                        {3, "three", "third"},
                                                        {5, "five", "fifth"},
                                                        {8, "eight", "eighth"},
                                                        {9, "nine", "ninth"}}};
    const int lastTwo = static_cast<int>(n % 100);
    const int last = static_cast<int>(n % 10);
    // 11, 12 and 13 must match on two digits, because their last digit would look for the wrong
    // word: 112 ends in "twelve", not "two". From 14 to 19 no ending in the table fits, and plain
    // "th" is right: 115 gives "one hundred fifteenth".
    const bool teen = lastTwo >= 11 && lastTwo <= 13;
    for (const auto& ending : kEndings) {
        const bool applies = teen ? ending.digits == lastTwo : ending.digits == last;
        // The spelling is checked as well as the digit, so a word is replaced only if it really
        // stands at the end.
        if (applies && endsWith(words, ending.cardinal)) {
            return words.substr(0, words.size() - ending.cardinal.size()) + std::string(ending.ordinal);
        }
    }
    // Tens swap "y" for "ieth", so 120 ends in "twentieth"; 100 ends in "hundred" and takes the
    // plain "th" below.
    if (!teen && last == 0 && endsWith(words, "y")) return words.substr(0, words.size() - 1) + "ieth";
    return words + "th";
}

// Four-digit years are read as two pairs, 1984 as "nineteen eighty-four"; other values are read as
// cardinals.
std::string yearWords(std::int64_t y) {
    if (y < 1000 || y > 9999) return cardinalWords(y);
    const std::int64_t h = y / 100;
    const std::int64_t r = y % 100;
    // Without a second pair to read, 1900 becomes "nineteen hundred", with 2000 as the exception.
    if (r == 0) return y == 2000 ? "two thousand" : cardinalWords(h) + " hundred";
    // Must come before the general cases, or 2005 would read "twenty oh five". From 2010 on the
    // pairs apply again: "twenty ten".
    if (y >= 2001 && y <= 2009) return "two thousand " + cardinalWords(r);
    if (r >= 10) return cardinalWords(h) + " " + cardinalWords(r);
    return cardinalWords(h) + " oh " + cardinalWords(r);
}

// Splits by grapheme, so a letter and its combining marks stay together.
std::string characters(std::string_view s) {
    std::string out;
    for (std::string_view character : text::graphemes(s)) {
        if (!out.empty()) out += ' ';
        out += character;
    }
    return out;
}

// An integer reads as its words; one decimal point reads as "point" and the
// digits after it one by one. Group separators and other characters around
// the number are dropped; a second point, or anything else between digits,
// makes the text unreadable.
std::string cardinal(std::string_view s) {
    // Has to look at the original text: once keepNumbers has dropped the letter, "1e5" would pass
    // as 15.
    if (!digitsFormOneNumber(s)) return std::string(s);
    const std::string kept = keepNumbers(s, "-.");
    const std::size_t point = kept.find('.');
    if (point == std::string::npos) {
        const auto value = parseInteger(kept);
        if (!value) return std::string(s);
        const auto words = text::spellOut(*value);
        return words ? *words : std::string(s);
    }
    const std::string_view whole = std::string_view(kept).substr(0, point);
    const std::string_view fraction = std::string_view(kept).substr(point + 1);
    if (fraction.find('.') != std::string_view::npos) return std::string(s);
    // The sign is set aside because "-0" parses to 0 and would lose it: "-0.5" must read "minus
    // zero point five".
    const bool negative = !whole.empty() && whole.front() == '-';
    const std::string_view magnitude = negative ? whole.substr(1) : whole;
    // An empty whole part counts as 0, so ".5" reads "zero point five". Signs are refused here
    // since one has already been removed.
    const auto value = magnitude.empty() ? std::optional<std::int64_t>(0) : parseInteger(magnitude, false);
    if (!value) return std::string(s);
    auto words = text::spellOut(*value);
    if (!words) return std::string(s);
    if (negative) *words = "minus " + *words;
    if (fraction.empty()) return *words;
    // Used as a check, not for its value: the fraction must be ASCII digits that fit in 64 bits.
    // The words come from the text itself, so "3.05" keeps its zero and reads "three point zero
    // five".
    if (!parseInteger(fraction, false)) return std::string(s);
    return *words + " point " + digitWords(fraction);
}

// Dropping all but the numbers removes the suffix: "21st" becomes 21, then "twenty-first".
std::string ordinal(std::string_view s) {
    const auto value = parseInteger(keepNumbers(s), false);
    return value ? ordinalWord(*value) : std::string(s);
}

std::string date(std::string_view s, const std::optional<std::string>& format) {
    std::vector<std::int64_t> components;
    // Runs that do not parse are left out, and the numbers after them move up one place.
    for (const auto run : decimalDigitRuns(s)) {
        if (auto value = parseInteger(run, false)) components.push_back(*value);
    }
    if (components.empty()) return std::string(s);
    struct Layout {
        std::string_view name;
        std::string_view fields;  // 'm' month, 'd' day, 'y' year
    };
    static constexpr std::array<Layout, 8> kLayouts = {{{"mdy", "mdy"},
                                                        {"dmy", "dmy"},
                                                        {"ymd", "ymd"},
                                                        {"md", "md"},
                                                        {"dm", "dm"},
                                                        {"y", "y"},
                                                        {"m", "m"},
                                                        {"d", "d"}}};
    const std::string name = format ? text::lowercased(*format) : std::string("mdy");
    // Stays in force when the format name matches no layout.
    std::string_view fields = "mdy";
    for (const auto& layout : kLayouts) {
        if (layout.name == name) fields = layout.fields;
    }
    // Too few numbers leave the text unchanged; numbers beyond the layout are ignored.
    if (components.size() < fields.size()) return std::string(s);
    std::string words;
    // Words follow the order of the layout, not a fixed one: "2023-12-25" with ymd reads "twenty
    // twenty-three December twenty-fifth".
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::int64_t value = components[i];
        std::string word;
        switch (fields[i]) {
            case 'm':
                if (value < 1 || value > 12) return std::string(s);
                word = kMonthNames[static_cast<std::size_t>(value)];
                break;
            case 'd': word = ordinalWord(value); break;
            default: word = yearWords(value); break;
        }
        if (!words.empty()) words += ' ';
        words += word;
    }
    return words.empty() ? std::string(s) : words;
}

// The value of the first run of digits that `mark` directly follows; 0
// without one.
std::int64_t numberBefore(char mark, std::string_view s) {
    for (const auto run : decimalDigitRuns(s)) {
        // The run is a view into s, so the pointer difference is its byte offset, and adding its
        // size gives the index of the next byte.
        const auto after = static_cast<std::size_t>(run.data() - s.data()) + run.size();
        // A run too large to parse counts as 0, which duration treats as absent.
        if (after < s.size() && s[after] == mark) return parseInteger(run, false).value_or(0);
    }
    return 0;
}

// Zero parts are left out, so 0'30" reads "thirty seconds". If both are zero or missing, the text
// comes back.
std::string duration(std::string_view s) {
    const std::int64_t minutes = numberBefore('\'', s);
    const std::int64_t seconds = numberBefore('"', s);
    std::string out;
    if (minutes >= 1) out = cardinalWords(minutes) + (minutes == 1 ? " minute" : " minutes");
    if (seconds >= 1) {
        if (!out.empty()) out += ' ';
        out += cardinalWords(seconds) + (seconds == 1 ? " second" : " seconds");
    }
    return out.empty() ? std::string(s) : out;
}

std::string clockTime(std::string_view s) {
    std::vector<std::int64_t> numbers;
    for (std::string_view piece : text::splitDroppingEmpty(s, ':')) {
        // A part that is not purely a number is skipped: "3:05 pm" leaves just the 3, too few for
        // a time, and is returned unchanged.
        if (auto value = parseInteger(text::trimmed(piece, text::CharacterSet::whitespaces())))
            numbers.push_back(*value);
    }
    if (numbers.size() < 2) return std::string(s);
    // The first two numbers are read; seconds, if given, are not spoken.
    const std::int64_t h = numbers[0];
    const std::int64_t m = numbers[1];
    if (m == 0) return cardinalWords(h) + " o'clock";
    // The "oh" stands for the leading zero, so "3:05" and "3:5" sound alike.
    if (m >= 1 && m <= 9) return cardinalWords(h) + " oh " + cardinalWords(m);
    return cardinalWords(h) + " " + cardinalWords(m);
}

std::string time(std::string_view s) {
    // Quote marks are looked for first, so text holding both a quote mark and a colon is read as a
    // duration.
    if (s.find_first_of("'\"") != std::string_view::npos) return duration(s);
    if (s.find(':') != std::string_view::npos) return clockTime(s);
    return std::string(s);
}

std::optional<std::string> simpleFraction(std::string_view s) {
    const auto pieces = text::splitDroppingEmpty(s, '/');
    if (pieces.size() != 2) return std::nullopt;
    const auto n = parseInteger(text::trimmed(pieces[0], text::CharacterSet::whitespaces()));
    const auto d = parseInteger(text::trimmed(pieces[1], text::CharacterSet::whitespaces()));
    if (!n || !d || *d < 1) return std::nullopt;
    // Halves and quarters have names of their own; the ordinal would give "second" and "fourth".
    if (*d == 2) return *n == 1 ? std::string("one half") : cardinalWords(*n) + " halves";
    if (*d == 4) return *n == 1 ? std::string("one quarter") : cardinalWords(*n) + " quarters";
    // The plural follows the numerator: "1/3" gives "one third", "2/3" gives "two thirds".
    return cardinalWords(*n) + " " + ordinalWord(*d) + (*n == 1 ? "" : "s");
}

std::string fraction(std::string_view s) {
    std::string spaced(s);
    // Makes "1+1/2" split the same way as "1 1/2".
    for (char& c : spaced) {
        if (c == '+') c = ' ';
    }
    const auto pieces = text::splitDroppingEmpty(spaced, ' ');
    if (pieces.size() == 2) {
        const auto whole = parseInteger(pieces[0]);
        const auto part = simpleFraction(pieces[1]);
        if (whole && part) return cardinalWords(*whole) + " and " + *part;
    }
    // Also reached by spaced forms: "1 / 2" splits into three pieces above, but simpleFraction
    // trims around the slash and reads "one half".
    if (auto part = simpleFraction(s)) return *part;
    return std::string(s);
}

}  // namespace

std::string interpret(std::string_view content, std::string_view interpretAs,
                      const std::optional<std::string>& format) {
    const auto& spaces = text::CharacterSet::whitespaces();
    const std::string kind = text::trimmed(text::lowercased(interpretAs), spaces);
    const std::string s = text::trimmed(content, spaces);
    if (kind == "characters" || kind == "spell-out") return characters(s);
    if (kind == "cardinal" || kind == "number") return cardinal(s);
    if (kind == "ordinal") return ordinal(s);
    if (kind == "year") {
        // Joins all numbers in the text, so "AD 1066" gives 1066 and reads "ten sixty-six".
        const auto value = parseInteger(keepNumbers(s), false);
        return value ? yearWords(*value) : std::string(content);
    }
    if (kind == "digits") return digitWords(s);
    if (kind == "date") return date(s, format);
    if (kind == "time") return time(s);
    if (kind == "telephone") return digitWords(keepNumbers(s));
    if (kind == "fraction") return fraction(s);
    return std::string(content);
}

}  // namespace ossavin::SayAsInterpreter
