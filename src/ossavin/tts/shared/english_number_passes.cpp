#include "ossavin/tts/shared/english_number_passes.h"

#include <charconv>
#include <cstdint>

#include "base/text/character_set.h"
#include "base/text/utf8.h"
#include "ossavin/tts/say_as_interpreter.h"

namespace ossavin::english_numbers {

namespace {

namespace text = base::text;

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
// dollars ("four point five dollars"). A scale word after the amount comes
// before "dollars": "$2.5 billion" is "two point five billion dollars".
std::optional<std::string> spellDollars(const Captures& c) {
    const std::string& fraction = c[2];
    const std::string& scale = c[3];
    if (!scale.empty()) {
        auto amount = spellNumber(c[1], fraction);
        if (!amount) return std::nullopt;
        return *amount + " " + scale + " dollars";
    }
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

// "21st", and "1,000th" with its thousands grouped.
std::optional<std::string> spellOrdinal(const Captures& c) {
    std::string digits = c[1];
    std::erase(digits, ',');
    const auto value = parseDigits(digits);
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
    return spelled(digits, "ordinal");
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

}  // namespace

const std::vector<NumberPass>& numberPasses() {
    // A number glued on its left to a letter, digit, ".", "," or ":" is never
    // matched, nor one followed by a letter or digit or by ".", "," or ":"
    // and a digit. A whole part is plain digits or digits grouped by commas,
    // at most six groups after the first: the most a signed 64-bit number
    // has, so a longer grouping, which no reading could spell anyway, is
    // left as written without the matcher keeping a frame per group. Runs
    // of white space are sets ([\s]), which the matcher walks without a
    // frame per character.
    static const std::vector<NumberPass> passes = [] {
        std::vector<NumberPass> all;
        const auto add = [&all](const char* pattern, std::optional<std::string> (*spell)(const Captures&)) {
            all.push_back({text::Regex(pattern), spell});
        };
        add(R"((?<![A-Za-z0-9.,:])(1[0-2]|[1-9]):([0-5][0-9])[\s]*([AaPp])(?:\.[Mm]\.?|[Mm])(?![A-Za-z]))",
            spellMeridiemTime);
        add(R"((?<![A-Za-z0-9.,:$])\$([0-9]{1,3}(?:,[0-9]{3}){1,6}|[0-9]+)(?:\.([0-9]+))?(?![A-Za-z0-9])(?![.,:][0-9]))"
            R"((?:[\s]+((?i:thousand|million|billion|trillion))(?![A-Za-z0-9]))?)",
            spellDollars);
        add(R"((?<![A-Za-z0-9.,:])([0-9]{1,3}(?:,[0-9]{3}){1,6}|[0-9]+)(?:\.([0-9]+))?%)", spellPercent);
        add(R"((?<![A-Za-z0-9.,:])([0-9]{1,3}(?:,[0-9]{3}){1,6})(?:\.([0-9]+))?(?![A-Za-z0-9])(?![.,:][0-9]))",
            spellGroupedNumber);
        add(R"((?<![A-Za-z0-9.,:])'?([0-9]{4}|[0-9]{2})s(?![A-Za-z0-9]))", spellDecade);
        add(R"((?<![A-Za-z0-9.,:])([0-9]+)\.([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))", spellDecimal);
        add(R"((?<![A-Za-z0-9.,:])([0-9]{1,3}(?:,[0-9]{3}){1,6}|[0-9]+)(st|nd|rd|th)(?![A-Za-z]))", spellOrdinal);
        add(R"((?<![A-Za-z0-9.,:])(0[0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))", spellLeadingZero);
        add(R"((?<![A-Za-z0-9.,:])([0-9]{4})(?![A-Za-z0-9])(?![.,:][0-9]))", spellYear);
        add(R"((?<![A-Za-z0-9.,:])([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))", spellCardinal);
        return all;
    }();
    return passes;
}

}  // namespace ossavin::english_numbers
