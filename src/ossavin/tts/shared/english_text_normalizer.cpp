#include "ossavin/tts/shared/english_text_normalizer.h"

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/text/character_set.h"
#include "base/text/regex.h"
#include "base/text/utf8.h"
#include "ossavin/tts/say_as_interpreter.h"

namespace ossavin {

namespace EnglishTextNormalizer {

namespace {

namespace text = base::text;

// Captures of one match: index 0 the whole match, then each group (empty
// when it took no part).
using Captures = std::vector<std::string>;
using Transform = std::function<std::optional<std::string>(const Captures&)>;

struct NormalizerPatterns {
    text::Regex meridiemTime{
        R"((?<![A-Za-z0-9.,:])(1[0-2]|[1-9]):([0-5][0-9])\s*([AaPp])(?:\.[Mm]\.?|[Mm])(?![A-Za-z]))"};
    // An amount in dollars, a percentage and a number with grouped
    // thousands; each whole part is plain digits or digits grouped by commas.
    text::Regex dollars{
        R"((?<![A-Za-z0-9.,:$])\$([0-9]{1,3}(?:,[0-9]{3})+|[0-9]+)(?:\.([0-9]+))?(?![A-Za-z0-9])(?![.,:][0-9]))"};
    text::Regex percent{R"((?<![A-Za-z0-9.,:])([0-9]{1,3}(?:,[0-9]{3})+|[0-9]+)(?:\.([0-9]+))?%)"};
    text::Regex groupedNumber{
        R"((?<![A-Za-z0-9.,:])([0-9]{1,3}(?:,[0-9]{3})+)(?:\.([0-9]+))?(?![A-Za-z0-9])(?![.,:][0-9]))"};
    text::Regex decade{R"((?<![A-Za-z0-9.,:])'?([0-9]{4}|[0-9]{2})s(?![A-Za-z0-9]))"};
    text::Regex decimal{R"((?<![A-Za-z0-9.,:])([0-9]+)\.([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))"};
    text::Regex ordinal{R"((?<![A-Za-z0-9.,:])([0-9]+)(st|nd|rd|th)(?![A-Za-z]))"};
    text::Regex leadingZero{R"((?<![A-Za-z0-9.,:])(0[0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))"};
    text::Regex year{R"((?<![A-Za-z0-9.,:])([0-9]{4})(?![A-Za-z0-9])(?![.,:][0-9]))"};
    text::Regex cardinal{R"((?<![A-Za-z0-9.,:])([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))"};
};

const NormalizerPatterns& patterns() {
    static const NormalizerPatterns compiled;
    return compiled;
}

bool containsNumber(std::string_view s) {
    bool found = false;
    text::forEachScalar(
        s, [&](char32_t scalar, std::size_t, std::size_t) { found = found || text::hasNumericType(scalar); });
    return found;
}

std::string dashesToSpaces(std::string s) {
    for (char& c : s)
        if (c == '-') c = ' ';
    return s;
}

// The interpreter's words with dashes as spaces, or nothing when it gave
// digits back.
std::optional<std::string> spelled(std::string_view content, std::string_view interpretAs) {
    auto words = dashesToSpaces(SayAsInterpreter::interpret(content, interpretAs));
    if (containsNumber(words)) return std::nullopt;
    return words;
}

std::optional<std::int64_t> parseDigits(std::string_view digits) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string pluralizeLastWord(const std::string& words) {
    std::vector<std::string_view> pieces;
    std::string_view rest = words;
    while (!rest.empty()) {
        const auto space = rest.find(' ');
        const auto piece = rest.substr(0, space);
        if (!piece.empty()) pieces.push_back(piece);
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    if (pieces.empty()) return words;
    std::string out;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) (out += pieces[i]) += ' ';
    const auto last = pieces.back();
    if (last.back() == 'y')
        (out += last.substr(0, last.size() - 1)) += "ies";
    else
        (out += last) += 's';
    return out;
}

std::optional<std::string> spellMeridiemTime(const Captures& c) {
    auto words = spelled(c[1] + ":" + c[2], "time");
    if (!words) return std::nullopt;
    return *words + ((c[3] == "p" || c[3] == "P") ? " p m" : " a m");
}

std::optional<std::string> spellDecade(const Captures& c) {
    const std::string& digits = c[1];
    const auto value = parseDigits(digits);
    if (digits.empty() || digits.back() != '0' || !value || *value == 0) return std::nullopt;
    auto words = spelled(digits, digits.size() == 4 ? "year" : "cardinal");
    if (!words || words->empty()) return std::nullopt;
    return pluralizeLastWord(*words);
}

std::optional<std::string> spellDecimal(const Captures& c) {
    auto whole = spelled(c[1], "cardinal");
    if (!whole) return std::nullopt;
    auto fraction = SayAsInterpreter::interpret(c[2], "digits");
    if (containsNumber(fraction)) return std::nullopt;
    return *whole + " point " + fraction;
}

// A whole part (digits, perhaps grouped by commas) and fraction digits
// (perhaps none) as "twelve" or "twelve point five".
std::optional<std::string> spellNumber(std::string whole, std::string_view fraction) {
    std::erase(whole, ',');
    auto words = spelled(whole, "cardinal");
    if (!words || fraction.empty()) return words;
    auto digits = SayAsInterpreter::interpret(fraction, "digits");
    if (containsNumber(digits)) return std::nullopt;
    return *words + " point " + digits;
}

// "one dollar", "four dollars and ninety nine cents", "fifty cents"; an
// amount with other than two digits after the point reads as a number of
// dollars ("four point five dollars").
std::optional<std::string> spellDollars(const Captures& c) {
    const std::string& fraction = c[2];
    const bool cents = fraction.size() == 2;
    auto amount = spellNumber(c[1], cents ? "" : fraction);
    if (!amount) return std::nullopt;
    std::string dollars = *amount + (*amount == "one" ? " dollar" : " dollars");
    if (!cents || fraction == "00") return dollars;
    auto centWords = spelled(fraction.front() == '0' ? fraction.substr(1) : fraction, "cardinal");
    if (!centWords) return std::nullopt;
    std::string centsText = *centWords + (fraction == "01" ? " cent" : " cents");
    if (*amount == "zero") return centsText;
    return dollars + " and " + centsText;
}

std::optional<std::string> spellPercent(const Captures& c) {
    auto words = spellNumber(c[1], c[2]);
    if (!words) return std::nullopt;
    return *words + " percent";
}

std::optional<std::string> spellGroupedNumber(const Captures& c) { return spellNumber(c[1], c[2]); }

std::optional<std::string> spellOrdinal(const Captures& c) {
    const auto value = parseDigits(c[1]);
    if (!value) return std::nullopt;
    const auto lastTwo = *value % 100;
    const auto last = *value % 10;
    std::string_view expected = "th";
    if (lastTwo < 11 || lastTwo > 13) {
        if (last == 1) expected = "st";
        if (last == 2) expected = "nd";
        if (last == 3) expected = "rd";
    }
    if (c[2] != expected) return std::nullopt;  // the pattern only matches lower-case suffixes
    return spelled(c[1], "ordinal");
}

std::optional<std::string> spellLeadingZero(const Captures& c) {
    auto words = SayAsInterpreter::interpret(c[1], "digits");
    if (containsNumber(words)) return std::nullopt;
    return words;
}

std::optional<std::string> spellYear(const Captures& c) {
    const auto value = parseDigits(c[1]);
    if (!value || *value < 1000 || *value > 2099) return std::nullopt;
    return spelled(c[1], "year");
}

std::optional<std::string> spellCardinal(const Captures& c) { return spelled(c[1], "cardinal"); }

// One pass: every match replaced by its transform's text, last match first
// so earlier byte ranges stay valid; a match the transform declines stays.
std::string apply(std::string current, const text::Regex& pattern, const Transform& transform) {
    const auto matches = pattern.matches(current);
    for (auto match = matches.rbegin(); match != matches.rend(); ++match) {
        Captures captures;
        captures.reserve(match->groups.size());
        for (const auto& group : match->groups) captures.push_back(group.text);
        if (auto replacement = transform(captures)) {
            const auto range = match->byteRange();
            current.replace(range.begin, range.end - range.begin, *replacement);
        }
    }
    return current;
}

}  // namespace

std::string normalize(std::string_view input) {
    const auto& p = patterns();
    std::string text(input);
    text = apply(std::move(text), p.meridiemTime, spellMeridiemTime);
    text = apply(std::move(text), p.dollars, spellDollars);
    text = apply(std::move(text), p.percent, spellPercent);
    text = apply(std::move(text), p.groupedNumber, spellGroupedNumber);
    text = apply(std::move(text), p.decade, spellDecade);
    text = apply(std::move(text), p.decimal, spellDecimal);
    text = apply(std::move(text), p.ordinal, spellOrdinal);
    text = apply(std::move(text), p.leadingZero, spellLeadingZero);
    text = apply(std::move(text), p.year, spellYear);
    return apply(std::move(text), p.cardinal, spellCardinal);
}

}  // namespace EnglishTextNormalizer

namespace EnglishInitialisms {

const std::unordered_set<std::string>& letterNameOverrides() {
    static const std::unordered_set<std::string> overrides = {"AI", "US"};
    return overrides;
}

}  // namespace EnglishInitialisms

}  // namespace ossavin
