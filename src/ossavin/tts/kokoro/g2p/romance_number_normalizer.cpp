#include "ossavin/tts/kokoro/g2p/romance_number_normalizer.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/concurrency/cancellation.h"
#include "base/text/character_set.h"
#include "base/text/regex.h"
#include "base/text/utf8.h"
#include "ossavin/tts/shared/long_text_characters.h"

namespace ossavin {

namespace {

using Language = RomanceNumberNormalizer::Language;

constexpr std::int64_t kThousand = 1'000;
constexpr std::int64_t kMillion = 1'000'000;
constexpr std::int64_t kBillion = 1'000'000'000;
constexpr std::int64_t kReadableLimit = 1'000'000'000'000;

constexpr std::array<std::string_view, 30> kSpanishUnits = {
    "cero",         "un",          "dos",        "tres",        "cuatro",     "cinco",      "seis",      "siete",
    "ocho",         "nueve",       "diez",       "once",        "doce",       "trece",      "catorce",   "quince",
    "dieciséis",    "diecisiete",  "dieciocho",  "diecinueve",  "veinte",     "veintiún",   "veintidós", "veintitrés",
    "veinticuatro", "veinticinco", "veintiséis", "veintisiete", "veintiocho", "veintinueve"};
constexpr std::array<std::string_view, 10> kSpanishTens = {"",          "",        "",        "treinta", "cuarenta",
                                                           "cincuenta", "sesenta", "setenta", "ochenta", "noventa"};
constexpr std::array<std::string_view, 10> kSpanishHundreds = {
    "",           "ciento",      "doscientos",  "trescientos", "cuatrocientos",
    "quinientos", "seiscientos", "setecientos", "ochocientos", "novecientos"};
constexpr std::array<std::string_view, 20> kFrenchUnits = {
    "zéro", "un",   "deux",  "trois",  "quatre",   "cinq",   "six",   "sept",     "huit",     "neuf",
    "dix",  "onze", "douze", "treize", "quatorze", "quinze", "seize", "dix-sept", "dix-huit", "dix-neuf"};
// A digit's own name, read one at a time (Spanish "uno", not "un").
constexpr std::array<std::string_view, 10> kSpanishDigitNames = {"cero",  "uno",  "dos",   "tres", "cuatro",
                                                                 "cinco", "seis", "siete", "ocho", "nueve"};
constexpr std::array<std::string_view, 10> kFrenchDigitNames = {"zéro", "un",  "deux", "trois", "quatre",
                                                                "cinq", "six", "sept", "huit",  "neuf"};
constexpr std::array<std::string_view, 7> kFrenchTens = {"",         "",          "vingt",   "trente",
                                                         "quarante", "cinquante", "soixante"};

struct LanguageWords {
    std::string_view groupSeparator;  // a character class
    std::string_view percentSuffix;
    std::string_view decimalWord;
    std::string_view zeroWord;
    std::string_view percentWords;
};

const LanguageWords& wordsOf(Language language) {
    static const LanguageWords kSpanish{"[.]", "%?", "coma", "cero", " por ciento"};
    static const LanguageWords kFrench{"[.\\u00A0\\u202F ]", "(?:[\\u00A0\\u202F ]?%)?", "virgule", "zéro",
                                       " pour cent"};
    return language == Language::spanish ? kSpanish : kFrench;
}

void appendWord(std::string& out, std::string_view word) {
    if (!out.empty()) out += ' ';
    out += word;
}

std::string spanishBelowThousand(std::int64_t n) {
    if (n == 100) return "cien";
    std::string out;
    if (n >= 100) appendWord(out, kSpanishHundreds[n / 100]);
    const auto r = n % 100;
    if (n == 0 || r != 0) {
        if (r <= 29)
            appendWord(out, kSpanishUnits[r]);
        else {
            std::string tens(kSpanishTens[r / 10]);
            if (r % 10 != 0) tens += " y " + std::string(kSpanishUnits[r % 10]);
            appendWord(out, tens);
        }
    }
    return out;
}

std::string spanishSpelling(std::int64_t n) {
    if (n < kThousand) return spanishBelowThousand(n);
    std::string out;
    std::int64_t rest = 0;
    if (n < kMillion) {
        out = n < 2 * kThousand ? "mil" : spanishBelowThousand(n / kThousand) + " mil";
        if (n % kThousand != 0) out += " " + spanishBelowThousand(n % kThousand);
        return out;
    }
    out = n < 2 * kMillion ? "un millón" : spanishSpelling(n / kMillion) + " millones";
    rest = n % kMillion;
    if (rest != 0) out += " " + spanishSpelling(rest);
    return out;
}

std::string frenchBelowHundred(std::int64_t r) {
    const auto t = r / 10;
    const auto u = r % 10;
    if (r <= 19) return std::string(kFrenchUnits[r]);
    if (t <= 6) {
        if (u == 0) return std::string(kFrenchTens[t]);
        if (u == 1) return std::string(kFrenchTens[t]) + " et un";
        return std::string(kFrenchTens[t]) + "-" + std::string(kFrenchUnits[u]);
    }
    if (t == 7) return r == 71 ? "soixante et onze" : "soixante-" + std::string(kFrenchUnits[10 + u]);
    if (t == 8) return r == 80 ? "quatre-vingts" : "quatre-vingt-" + std::string(kFrenchUnits[u]);
    return "quatre-vingt-" + std::string(kFrenchUnits[10 + u]);
}

std::string frenchBelowThousand(std::int64_t n) {
    std::string out;
    if (n >= 100 && n < 200)
        out = "cent";
    else if (n >= 200)
        out = std::string(kFrenchUnits[n / 100]) + (n % 100 != 0 ? " cent" : " cents");
    if (n == 0 || n % 100 != 0) appendWord(out, frenchBelowHundred(n % 100));
    return out;
}

std::string frenchSpelling(std::int64_t n) {
    if (n < kThousand) return frenchBelowThousand(n);
    if (n < kMillion) {
        std::string out = n < 2 * kThousand ? "mille" : frenchBelowThousand(n / kThousand) + " mille";
        const auto rest = n % kThousand;
        if (rest == 1 && n < 2 * kThousand)
            out += " et un";
        else if (rest != 0)
            out += " " + frenchBelowThousand(rest);
        return out;
    }
    const bool millions = n < kBillion;
    const auto unit = millions ? kMillion : kBillion;
    std::string out = n < 2 * unit ? (millions ? "un million" : "un milliard")
                                   : frenchSpelling(n / unit) + (millions ? " millions" : " milliards");
    if (n % unit != 0) out += " " + frenchSpelling(n % unit);
    return out;
}

// The value of a run of ASCII digits; none for anything else and on overflow.
std::optional<std::int64_t> parseDigits(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        if (value > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The characters of a text separated by blanks: how a number written in
// digits of another script is left.
std::string characterByCharacter(std::string_view text) {
    std::string out;
    forEachCharacterOfLongText(text, [&](std::string_view character) { appendWord(out, character); });
    return out;
}

bool isAsciiDigits(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A run of ASCII digits in words: its value when it is small enough to read,
// else each digit's name, which the language's front end speaks (it drops
// digits).
std::string readDigits(std::string_view digits, Language language) {
    if (const auto value = parseDigits(digits); value && *value < kReadableLimit)
        return RomanceNumberNormalizer::spell(*value, language);
    const auto& names = language == Language::spanish ? kSpanishDigitNames : kFrenchDigitNames;
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A run of digits can be as long as the text: its task may stop it.
        base::checkCancellationEvery(i);
        appendWord(out, names[static_cast<std::size_t>(digits[i] - '0')]);
    }
    return out;
}

std::string readNumber(std::string_view matched, Language language, const base::text::Regex& groupedInteger) {
    const auto& words = wordsOf(language);
    std::string text(matched);
    const bool percent = !text.empty() && text.back() == '%';
    if (percent) {
        text.pop_back();
        // The separators the pattern allows before the sign are all white space.
        text = base::text::trimmed(text, base::text::CharacterSet::whitespaces());
    }

    std::string integerPart = text;
    std::string fraction;
    if (const auto comma = text.find(','); comma != std::string::npos) {
        integerPart = text.substr(0, comma);
        fraction = text.substr(comma + 1);
    } else if (!groupedInteger.isMatch(text)) {
        if (const auto point = text.find('.'); point != std::string::npos) {
            integerPart = text.substr(0, point);
            fraction = text.substr(point + 1);
        }
    }

    std::string digits;
    base::text::forEachScalar(integerPart, [&](char32_t scalar, std::size_t begin, std::size_t end) {
        if (base::text::hasNumericType(scalar)) digits.append(integerPart, begin, end - begin);
    });
    if (digits.empty() || !isAsciiDigits(digits)) return characterByCharacter(matched);

    std::string out = readDigits(digits, language);
    if (!fraction.empty()) {
        std::string decimals;
        std::size_t zeros = 0;
        while (zeros < fraction.size() && fraction[zeros] == '0') ++zeros;
        for (std::size_t i = 0; i < zeros; ++i) appendWord(decimals, words.zeroWord);
        if (const auto rest = std::string_view(fraction).substr(zeros); !rest.empty() && isAsciiDigits(rest))
            appendWord(decimals, readDigits(rest, language));
        out += " " + std::string(words.decimalWord) + " " + decimals;
    }
    if (percent) out += words.percentWords;
    return out;
}

// About how much text one search of a long text reads between two checks
// for a stop.
constexpr std::size_t kSearchPieceBytes = 64 * 1024;

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The first place from `from` on between two ASCII letters, where no number
// can start, end or run through (its digits, separators, decimals and
// percent sign hold no letter), so the searches on either side find what
// one search finds; text.size() when there is none.
std::size_t numberFreeCut(std::string_view text, std::size_t from) {
    for (std::size_t at = std::max<std::size_t>(from, 1); at < text.size(); ++at)
        if (isAsciiLetter(text[at - 1]) && isAsciiLetter(text[at])) return at;
    return text.size();
}

}  // namespace

std::string RomanceNumberNormalizer::spell(std::int64_t value, Language language) {
    return language == Language::spanish ? spanishSpelling(value) : frenchSpelling(value);
}

std::string RomanceNumberNormalizer::normalize(std::string_view text, Language language) {
    const auto& words = wordsOf(language);
    const std::string separator(words.groupSeparator);
    const std::string percent(words.percentSuffix);
    // A run of digits is matched as a set ([\d]+), which the matcher walks
    // without a backtracking frame per digit: a run of a million digits
    // would otherwise overflow its stack.
    const base::text::Regex number("\\d{1,3}(?:" + separator + "\\d{3})+(?:,[\\d]+)?" + percent +
                                   "|[\\d]+(?:[,.][\\d]+)?" + percent);
    const base::text::Regex groupedInteger("^\\d{1,3}(" + separator + "\\d{3})+$");
    std::string normalized;
    // The search runs over a long text a piece at a time, so that its task
    // may stop between pieces also where it meets no number.
    for (std::size_t begin = 0; begin < text.size();) {
        base::checkCancellation();
        const std::size_t end = numberFreeCut(text, begin + kSearchPieceBytes);
        normalized +=
            number.replacingMatches(text.substr(begin, end - begin), [&](const base::text::RegexMatch& match) {
                // A long text holds many numbers: its task may stop between them.
                base::checkCancellation();
                return readNumber(match.text(), language, groupedInteger);
            });
        begin = end;
    }
    // A stop asked for during the last piece ends the call all the same.
    base::checkCancellation();
    return normalized;
}

}  // namespace ossavin
