/*
 * Rewrites a text in passes, each reading the result of the one before: punctuation is mapped,
 * abbreviations are replaced, then a chain of number passes spells out the figures. The number
 * passes share one helper that hands the groups of each match to a transform. Several transforms
 * leave digits in their result on purpose, because the last pass turns the remaining digit runs
 * into words. The order of the passes is therefore part of the logic. The compiled patterns are
 * built once and shared by later calls, and long work can be cancelled between passes and matches.
 */
#include "ossavin/tts/luxtts/luxtts_english_normalizer.h"

#include <array>
#include <functional>
#include <optional>
#include <utility>

#include "base/concurrency/cancellation.h"
#include "base/text/ascii.h"
#include "ossavin/tts/shared/integer_text.h"

namespace ossavin::LuxTtsEnglishNormalizer {

namespace {

// Indexed by the number itself, 0 to 19; digitByDigit uses the first ten entries.
constexpr std::array<std::string_view, 20> kOnes{
    "zero", "one",    "two",    "three",    "four",     "five",    "six",     "seven",     "eight",    "nine",
    "ten",  "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Indexed by n / 10. The first two entries are never read, since numbers below 20 come from kOnes.
constexpr std::array<std::string_view, 10> kTens{"",      "",      "twenty",  "thirty", "forty",
                                                 "fifty", "sixty", "seventy", "eighty", "ninety"};
// Must run from the largest scale to the smallest: cardinalWords takes out each scale in turn and
// passes on only the remainder.
constexpr std::array<std::pair<std::int64_t, std::string_view>, 4> kScales{
    {{1'000'000'000'000, "trillion"}, {1'000'000'000, "billion"}, {1'000'000, "million"}, {1'000, "thousand"}}};
// Holds the last words that neither a plain "th" nor the change from "y" to "ieth" would turn into
// the right ordinal.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kIrregularOrdinals{{{"one", "first"},
                                                                                           {"two", "second"},
                                                                                           {"three", "third"},
                                                                                           {"five", "fifth"},
                                                                                           {"eight", "eighth"},
                                                                                           {"nine", "ninth"},
                                                                                           {"twelve", "twelfth"}}};

// Applied from top to bottom, each entry to the result of those before it. Three ideographic full
// stops first become "..." and the last entry then makes them one ellipsis, so that entry has to
// stay behind the one for the full stop.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kPunctuation{{
    {"\uFF0C", ","},
    {"\u3002", "."},
    {"\uFF01", "!"},
    {"\uFF1F", "?"},
    {"\uFF1B", ";"},
    {"\uFF1A", ":"},
    {"\u3001", ","},
    {"\u2018", "'"},
    {"\u201C", "\""},
    {"\u201D", "\""},
    {"\u2019", "'"},
    {"\u22EF", "\u2026"},
    {"\u00B7\u00B7\u00B7", "\u2026"},
    {"\u30FB\u30FB\u30FB", "\u2026"},
    {"...", "\u2026"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kAbbreviations{{
    {"mrs", "misess"},    {"mr", "mister"},     {"dr", "doctor"},    {"st", "saint"},      {"co", "company"},
    {"jr", "junior"},     {"maj", "major"},     {"gen", "general"},  {"drs", "doctors"},   {"rev", "reverend"},
    {"lt", "lieutenant"}, {"hon", "honorable"}, {"sgt", "sergeant"}, {"capt", "captain"},  {"esq", "esquire"},
    {"ltd", "limited"},   {"col", "colonel"},   {"ft", "fort"},      {"etc", "et cetera"}, {"btw", "by the way"},
}};

constexpr std::size_t kMatchesBetweenCancellationChecks = 256;

// The patterns that begin with a run of figures start only where the run
// starts: a match inside a run exists only when one at its start does, and
// trying every position of a long run would make the search quadratic (cubic
// for the percent pattern, whose figure classes overlap; its last figure is
// matched singly for the same reason).
struct Patterns {
    std::vector<std::pair<base::text::Regex, std::string>> abbreviations;
    // Needs at least three characters, beginning and ending with a figure, so a comma that follows
    // a number as punctuation is left alone.
    base::text::Regex commaNumber{"([0-9][0-9\\,]+[0-9])"};
    base::text::Regex pounds{"£([0-9\\,]*[0-9]+)"};
    // The last character captured must be a figure: in "$5." only "5" is captured and the full
    // stop stays in the text as the end of the sentence.
    base::text::Regex dollars{"\\$([0-9\\.\\,]*[0-9]+)"};
    base::text::Regex fraction{"(?<![0-9])([0-9]+)/([0-9]+)"};
    base::text::Regex decimal{"(?<![0-9])([0-9]+\\.[0-9]+)"};
    base::text::Regex percent{"(?<![0-9\\.\\,])([0-9\\.\\,]*[0-9]%)"};
    base::text::Regex ordinal{"(?<![0-9])[0-9]+(st|nd|rd|th)"};
    base::text::Regex number{"[0-9]+"};

    Patterns() {
        for (const auto& [abbreviation, replacement] : kAbbreviations) {
            // The word boundaries keep "mr" from matching inside "mrs". They also leave the "st"
            // of "1st" alone, since a figure and a letter have no boundary between them, so the
            // ordinal pass still finds it.
            abbreviations.emplace_back(base::text::Regex("\\b" + std::string(abbreviation) + "\\b", {true}),
                                       std::string(replacement));
        }
    }
};

const Patterns& patterns() {
    // Built on the first call; the language guarantees that concurrent first calls construct it
    // only once.
    static const Patterns instance;
    return instance;
}

// A run of ASCII digits without its leading zeros ("0" for a run of zeros or
// an empty run); none when anything else is in it.
std::optional<std::string> plainDigits(std::string_view text) {
    if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const auto first = text.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(text.substr(first));
}

// Each digit by its name, for runs too long for any scale.
std::string digitByDigit(std::string_view digits) {
    std::string out;
    for (char c : digits) {
        if (!out.empty()) out += ' ';
        // The argument must hold nothing but ASCII digits, because the index is not checked.
        out += kOnes[static_cast<std::size_t>(c - '0')];
    }
    return out;
}

}  // namespace

std::string mapPunctuations(std::string_view text) {
    std::string out(text);
    for (const auto& [from, to] : kPunctuation) {
        base::checkCancellation();
        out = base::text::replacingAll(std::move(out), from, to);
    }
    return out;
}

// Every pass reads the caller's whole text and may spell many numbers: its
// task may stop it before the pass and between matches.
std::string replace(const base::text::Regex& pattern, std::string_view text,
                    const std::function<std::string(const std::vector<std::string>&)>& transform) {
    base::checkCancellation();
    std::size_t visited = 0;
    return pattern.replacingMatches(text, [&](const base::text::RegexMatch& match) {
        base::checkCancellationEvery(++visited, kMatchesBetweenCancellationChecks);
        std::vector<std::string> groups;
        groups.reserve(match.groups.size());
        for (const auto& group : match.groups) groups.push_back(group.text);
        return transform(groups);
    });
}

// Works by recursion on smaller parts. 1234 takes "one thousand" from the scales, leaves 234, and
// appends "two hundred thirty-four" after a comma: "one thousand, two hundred thirty-four".
std::string cardinalWords(std::int64_t n) {
    if (n < 0) {
        // The magnitude of the smallest value does not fit; read it through
        // its unsigned form.
        const auto magnitude = static_cast<std::uint64_t>(-(n + 1)) + 1;
        // Only the smallest 64-bit value gets here: its magnitude is one more than INT64_MAX, so
        // the recursion below could not take it.
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX))
            return "minus " + digitByDigit(std::to_string(magnitude));
        return "minus " + cardinalWords(static_cast<std::int64_t>(magnitude));
    }
    if (n <= 19) return std::string(kOnes[static_cast<std::size_t>(n)]);
    if (n <= 99) {
        std::string out(kTens[static_cast<std::size_t>(n / 10)]);
        // The hyphen matters to ordinalize, which splits there to change only the last word.
        if (n % 10 != 0) out += "-" + std::string(kOnes[static_cast<std::size_t>(n % 10)]);
        return out;
    }
    if (n <= 999) {
        std::string out = std::string(kOnes[static_cast<std::size_t>(n / 100)]) + " hundred";
        if (n % 100 != 0) out += " " + cardinalWords(n % 100);
        return out;
    }
    std::string out;
    auto append = [&out](const std::string& part) {
        if (!out.empty()) out += ", ";
        out += part;
    };
    for (const auto& [value, name] : kScales) {
        if (value <= n) {
            // The count before a scale is itself spelled by recursion and can exceed 999 for
            // trillions: 2,000,000,000,000,000 gives 2000 trillions, read "two thousand trillion".
            append(cardinalWords(n / value) + " " + std::string(name));
            n %= value;
        }
    }
    // A zero remainder adds nothing, so 3000 is just "three thousand". Zero itself was answered
    // above from kOnes.
    if (n > 0) append(cardinalWords(n));
    return out;
}

// Changes only the word after the last space or hyphen and keeps the rest as prefix.
std::string ordinalize(std::string_view cardinal) {
    const auto cut = cardinal.find_last_of(" -");
    const std::string_view prefix = cut == std::string_view::npos ? std::string_view{} : cardinal.substr(0, cut + 1);
    const std::string_view last = cut == std::string_view::npos ? cardinal : cardinal.substr(cut + 1);
    for (const auto& [word, ordinal] : kIrregularOrdinals) {
        if (last == word) return std::string(prefix) + std::string(ordinal);
    }
    // "twenty" loses its "y" and becomes "twentieth".
    if (!last.empty() && last.back() == 'y') {
        return std::string(prefix) + std::string(last.substr(0, last.size() - 1)) + "ieth";
    }
    return std::string(cardinal) + "th";
}

std::string ordinalWords(std::string_view token) {
    // When the token is all digits this is npos, and substr then takes the whole token.
    const auto end = token.find_first_not_of("0123456789");
    const auto value = parseSignedDecimal(token.substr(0, end));
    // A token without leading digits, or with a number that cannot be parsed, is returned as it
    // came.
    if (end == 0 || !value) return std::string(token);
    return ordinalize(cardinalWords(*value));
}

std::string expandNumber(std::string_view digits) {
    const auto parsed = parseSignedDecimal(digits);
    if (!parsed) return " " + digitByDigit(digits) + " ";
    const std::int64_t n = *parsed;
    // Must be tested before the year reading, which would otherwise make it "twenty hundred".
    if (n == 2000) return " two thousand ";
    if (n >= 2001 && n <= 2009) return " two thousand " + cardinalWords(n % 100) + " ";
    if (n >= 1001 && n <= 2999) {
        // The year reading splits off the last two figures: 1900 is "nineteen hundred", 1905 is
        // "nineteen oh five", 1984 is "nineteen eighty-four" and 2010 is "twenty ten".
        const std::int64_t h = n / 100;
        const std::int64_t r = n % 100;
        if (r == 0) return " " + cardinalWords(h) + " hundred ";
        if (r <= 9) return " " + cardinalWords(h) + " oh " + cardinalWords(r) + " ";
        return " " + cardinalWords(h) + " " + cardinalWords(r) + " ";
    }
    return " " + cardinalWords(n) + " ";
}

std::string expandDollars(std::string_view amount) {
    // Splits the amount at its points. There is always at least one piece, even for an empty
    // amount, so pieces[0] can be read without a check.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto dot = amount.find('.', start);
        pieces.push_back(amount.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // With more than one point there is no clear split into dollars and cents; the figures are
    // kept for the later passes.
    if (pieces.size() > 2) return " " + std::string(amount) + " dollars ";
    // One digit after the point counts tens of cents and two count cents;
    // more are no cents at all: the amount is read as a decimal number.
    if (pieces.size() == 2 && pieces[1].size() > 2 && plainDigits(pieces[1])) {
        // "3.999" leaves here as "3.999 dollars", and the decimal pass then puts "point" between
        // its figures.
        return " " + std::string(amount) + " dollars ";
    }
    // The figures stay as digit text, so amounts beyond 64 bits are read
    // digit by digit by the number pass instead of vanishing.
    const std::string dollars = plainDigits(pieces[0]).value_or("0");
    std::string cents = "0";
    if (pieces.size() == 2) {
        if (auto digits = plainDigits(pieces[1])) {
            // The length is that of the piece as written, not of the stripped digits: "5" becomes
            // "50" cents, while "05" stays 5 cents. A lone "0" is not padded, because "00" would
            // pass the tests for zero below.
            cents = pieces[1].size() == 1 && *digits != "0" ? *digits + "0" : *digits;
        }
    }
    // Comparing text with "1" works because plainDigits has removed leading zeros: "01" is
    // singular too.
    const std::string dollarUnit = dollars == "1" ? "dollar" : "dollars";
    const std::string centUnit = cents == "1" ? "cent" : "cents";
    if (dollars != "0" && cents != "0") return " " + dollars + " " + dollarUnit + ", " + cents + " " + centUnit + " ";
    if (dollars != "0") return " " + dollars + " " + dollarUnit + " ";
    if (cents != "0") return " " + cents + " " + centUnit + " ";
    return " zero dollars ";
}

std::string expandFraction(std::int64_t numerator, std::int64_t denominator) {
    // One half and one quarter come first, since the branches below them use plural nouns. Other
    // denominators are read as ordinals: 1/8 is "one eighth".
    if (numerator == 1 && denominator == 2) return " one half ";
    if (numerator == 1 && denominator == 4) return " one quarter ";
    if (denominator == 4) return " " + cardinalWords(numerator) + " quarters ";
    if (denominator == 2) return " " + cardinalWords(numerator) + " halves ";
    return " " + cardinalWords(numerator) + " " + ordinalize(cardinalWords(denominator)) + " ";
}

// Commas go first so that the later patterns see whole numbers. Dollars must precede decimals,
// which would otherwise take the point that separates the cents, and ordinals must precede whole
// numbers, which would take the figures and leave the suffix.
std::string normalizeNumbers(std::string_view text) {
    const Patterns& p = patterns();
    std::string out =
        replace(p.commaNumber, text, [](const auto& g) { return base::text::replacingAll(g[1], ",", ""); });
    out = replace(p.pounds, out, [](const auto& g) { return g[1] + " pounds"; });
    out = replace(p.dollars, out, [](const auto& g) { return expandDollars(g[1]); });
    out = replace(p.fraction, out, [](const auto& g) {
        const auto numerator = parseSignedDecimal(g[1]);
        const auto denominator = parseSignedDecimal(g[2]);
        // Parts too long for 64 bits stay as written; the number pass reads
        // them digit by digit.
        if (!numerator || !denominator) return g[0];
        return expandFraction(*numerator, *denominator);
    });
    out = replace(p.decimal, out, [](const auto& g) { return base::text::replacingAll(g[1], ".", " point "); });
    // Decimals have been rewritten by now: "12.5%" arrives as "12 point 5%", and the match here is
    // only "5%".
    out = replace(p.percent, out, [](const auto& g) { return base::text::replacingAll(g[1], "%", " percent"); });
    out = replace(p.ordinal, out, [](const auto& g) { return " " + ordinalWords(g[0]) + " "; });
    // Has to be last, because it spells the figures that the passes above left as digits.
    return replace(p.number, out, [](const auto& g) { return expandNumber(g[0]); });
}

// Punctuation is mapped first so that a full-width comma inside a number is already an ASCII comma
// when the number passes look for it.
std::string normalize(std::string_view text) {
    std::string out = mapPunctuations(text);
    for (const auto& [pattern, replacement] : patterns().abbreviations) {
        base::checkCancellation();
        out = pattern.replacingMatches(out, std::string_view(replacement));
    }
    return normalizeNumbers(out);
}

}  // namespace ossavin::LuxTtsEnglishNormalizer
