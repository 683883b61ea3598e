// Product normalisation: spoken English and Spanish numbers become one "#"
// word with their decimal value, and millimetre spellings become "mm", so a
// transcript that writes "25 mm" scores like one that says "twenty five
// millimeters".

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/utf8.h"
#include "core/scoring/transcript_scorer.h"

namespace vantoril::core::TranscriptScorer {

namespace {

// Selects the word tables and the connector for parsing; normalizeWords skips speech languages
// that have no entry here.
enum class NumberLanguage { english, spanish };

struct ParsedNumber {
    std::int64_t value = 0;
    // Words consumed from the start index, connectors included. It is at least 1 in every returned
    // value, which keeps the scan in normalizeWords moving.
    std::size_t length = 0;
};

using Table = std::unordered_map<std::string, std::int64_t>;
using Words = std::vector<std::string>;

// Function-local statics: built once on first use, thread-safe, never changed.
const Table& englishSmall() {
    static const Table table = {
        {"zero", 0},     {"one", 1},      {"two", 2},        {"three", 3},     {"four", 4},
        {"five", 5},     {"six", 6},      {"seven", 7},      {"eight", 8},     {"nine", 9},
        {"ten", 10},     {"eleven", 11},  {"twelve", 12},    {"thirteen", 13}, {"fourteen", 14},
        {"fifteen", 15}, {"sixteen", 16}, {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19},
    };
    return table;
}

const Table& englishTens() {
    static const Table table = {{"twenty", 20}, {"thirty", 30},  {"forty", 40},  {"fifty", 50},
                                {"sixty", 60},  {"seventy", 70}, {"eighty", 80}, {"ninety", 90}};
    return table;
}

// Keys carry no accents because normalize strips them first: "dieciséis" arrives as "dieciseis".
// The twenties above 20 are single words and need one lookup, while "treinta y dos" goes through
// spanishTens.
const Table& spanishSmall() {
    static const Table table = {
        {"cero", 0},         {"un", 1},          {"una", 1},           {"uno", 1},          {"dos", 2},
        {"tres", 3},         {"cuatro", 4},      {"cinco", 5},         {"seis", 6},         {"siete", 7},
        {"ocho", 8},         {"nueve", 9},       {"diez", 10},         {"once", 11},        {"doce", 12},
        {"trece", 13},       {"catorce", 14},    {"quince", 15},       {"dieciseis", 16},   {"diecisiete", 17},
        {"dieciocho", 18},   {"diecinueve", 19}, {"veintiuno", 21},    {"veintiun", 21},    {"veintiuna", 21},
        {"veintidos", 22},   {"veintitres", 23}, {"veinticuatro", 24}, {"veinticinco", 25}, {"veintiseis", 26},
        {"veintisiete", 27}, {"veintiocho", 28}, {"veintinueve", 29},
    };
    return table;
}

const Table& spanishTens() {
    static const Table table = {{"veinte", 20},  {"treinta", 30}, {"cuarenta", 40}, {"cincuenta", 50},
                                {"sesenta", 60}, {"setenta", 70}, {"ochenta", 80},  {"noventa", 90}};
    return table;
}

const Table& spanishHundreds() {
    static const Table table = {
        {"cien", 100},        {"ciento", 100},      {"doscientos", 200},    {"doscientas", 200},
        {"trescientos", 300}, {"trescientas", 300}, {"cuatrocientos", 400}, {"cuatrocientas", 400},
        {"quinientos", 500},  {"quinientas", 500},  {"seiscientos", 600},   {"seiscientas", 600},
        {"setecientos", 700}, {"setecientas", 700}, {"ochocientos", 800},   {"ochocientas", 800},
        {"novecientos", 900}, {"novecientas", 900},
    };
    return table;
}

// The "mm" entry maps to itself so that an attached "25mm" is found by the same lookup as
// "25millimeters".
const std::unordered_map<std::string, std::string>& unitAliases() {
    static const std::unordered_map<std::string, std::string> table = {
        {"millimeter", "mm"}, {"millimeters", "mm"}, {"milimetro", "mm"}, {"milimetros", "mm"}, {"mm", "mm"}};
    return table;
}

// Gives nothing past the end as well as for an unknown word, so the parsers can look ahead at s +
// 1 or s + 2 without checking bounds.
std::optional<std::int64_t> lookup(const Table& table, const Words& words, std::size_t at) {
    if (at >= words.size()) return std::nullopt;
    const auto found = table.find(words[at]);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

bool wordIs(const Words& words, std::size_t at, std::string_view expected) {
    return at < words.size() && words[at] == expected;
}

bool isNumericCharacter(std::string_view cluster) {
    const auto first = base::text::firstScalar(cluster);
    return first && base::text::hasNumericType(*first);
}

// Byte length of the longest prefix made of numeric characters.
std::size_t numericPrefixLength(std::string_view word) {
    std::size_t length = 0;
    for (const auto cluster : base::text::graphemes(word)) {
        if (!isNumericCharacter(cluster)) break;
        // Adding whole clusters keeps the later cut on a cluster boundary, so a digit is never
        // parted from its combining marks.
        length += cluster.size();
    }
    return length;
}

// "5mm" -> "5", "mm"; words whose rest is not a unit alias stay whole.
void appendSplittingAttachedUnit(const std::string& word, Words& out) {
    const std::size_t prefix = numericPrefixLength(word);
    // A prefix of 0 means no number and a full-length prefix means no unit; both leave the word
    // whole. "25mm" has prefix 2 and rest "mm", so it becomes two words.
    if (prefix > 0 && prefix < word.size()) {
        const auto alias = unitAliases().find(word.substr(prefix));
        if (alias != unitAliases().end()) {
            out.push_back(word.substr(0, prefix));
            out.push_back(alias->second);
            return;
        }
    }
    out.push_back(word);
}

// A word of numeric characters read as an ASCII decimal integer; digits of
// other scripts and values beyond the signed 64-bit range give nothing.
std::optional<std::int64_t> integerValue(const std::string& word) {
    if (word.empty() || numericPrefixLength(word) != word.size()) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        // Overflow is tested at each digit, before a wrapped value could be used. Leading zeros
        // vanish, so "007" and "7" both give 7.
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value))
            return std::nullopt;
    }
    return value;
}

// Reads 0 to 99 at s. A tens word is tried first and takes a following unit only from 1 to 9:
// "twenty five" gives 25 over 2 words, but "twenty twelve" gives 20 over 1 and leaves "twelve" for
// the next read.
std::optional<ParsedNumber> parseUnderHundred(const Words& words, std::size_t s, NumberLanguage language) {
    if (s >= words.size()) return std::nullopt;
    if (language == NumberLanguage::english) {
        if (const auto tens = lookup(englishTens(), words, s)) {
            const auto unit = lookup(englishSmall(), words, s + 1);
            if (unit && *unit >= 1 && *unit <= 9) return ParsedNumber{*tens + *unit, 2};
            return ParsedNumber{*tens, 1};
        }
        if (const auto small = lookup(englishSmall(), words, s)) return ParsedNumber{*small, 1};
        return std::nullopt;
    }
    if (const auto tens = lookup(spanishTens(), words, s)) {
        const auto unit = lookup(spanishSmall(), words, s + 2);
        // Spanish joins tens and unit with "y": "treinta y dos" gives 32 over 3 words. If either
        // the "y" or a unit from 1 to 9 is absent, only the tens word is consumed.
        if (wordIs(words, s + 1, "y") && unit && *unit >= 1 && *unit <= 9) return ParsedNumber{*tens + *unit, 3};
        return ParsedNumber{*tens, 1};
    }
    if (const auto small = lookup(spanishSmall(), words, s)) return ParsedNumber{*small, 1};
    return std::nullopt;
}

// `base` (its words ending before q) followed by an optional group under a hundred at q.
ParsedNumber withTail(const Words& words, std::size_t s, std::size_t baseEnd, std::size_t q, std::int64_t base) {
    if (const auto tail = parseUnderHundred(words, q, NumberLanguage::english))
        return {base + tail->value, q + tail->length - s};
    // Without a tail the length stops at baseEnd, not at q, so in "two hundred and go" the "and"
    // stays an ordinary word.
    return {base, baseEnd - s};
}

// Reads one group that may stand before a scale word. The order of the English cases matters: the
// paired form, which can exceed 999, comes first, then the "hundred" forms, and the plain reading
// below a hundred last, since that would stop too early on the others.
std::optional<ParsedNumber> parseUnderThousand(const Words& words, std::size_t s, NumberLanguage language) {
    if (s >= words.size()) return std::nullopt;
    if (language == NumberLanguage::spanish) {
        if (const auto hundreds = lookup(spanishHundreds(), words, s)) {
            // No connector is looked for between hundreds and the rest: "doscientos cinco" gives
            // 205 over 2 words.
            if (const auto rest = parseUnderHundred(words, s + 1, language))
                return ParsedNumber{*hundreds + rest->value, 1 + rest->length};
            return ParsedNumber{*hundreds, 1};
        }
        return parseUnderHundred(words, s, language);
    }
    const auto small = lookup(englishSmall(), words, s);
    // Paired form: "nineteen eighty four" is 1984, "five fifty" 550.
    if (small && *small >= 1 && *small <= 19) {
        if (const auto tens = lookup(englishTens(), words, s + 1)) {
            const auto unit = lookup(englishSmall(), words, s + 2);
            if (unit && *unit >= 1 && *unit <= 9) return ParsedNumber{100 * *small + *tens + *unit, 3};
            return ParsedNumber{100 * *small + *tens, 2};
        }
    }
    // A bare "hundred" counts as 100, so "hundred and five" gives 105 over 3 words.
    if (words[s] == "hundred") {
        const std::size_t q = wordIs(words, s + 1, "and") ? s + 2 : s + 1;
        return withTail(words, s, s + 1, q, 100);
    }
    if (small && *small >= 1 && *small <= 9 && wordIs(words, s + 1, "hundred")) {
        // The tail starts after "and" when it is there: in "two hundred and five" q is s + 3,
        // giving 205 over 4 words.
        const std::size_t q = wordIs(words, s + 2, "and") ? s + 3 : s + 2;
        return withTail(words, s, s + 2, q, 100 * *small);
    }
    return parseUnderHundred(words, s, language);
}

std::optional<std::int64_t> scaleOf(const std::string& word, NumberLanguage language) {
    if (language == NumberLanguage::english) {
        if (word == "thousand") return 1000;
        if (word == "million" || word == "millions") return 1'000'000;
    } else {
        if (word == "mil") return 1000;
        if (word == "millon" || word == "millones") return 1'000'000;
    }
    return std::nullopt;
}

// One whole number: groups under a thousand joined by scale words.
std::optional<ParsedNumber> parseNumber(const Words& words, std::size_t s, NumberLanguage language) {
    if (s >= words.size()) return std::nullopt;
    const std::string_view connector = language == NumberLanguage::english ? "and" : "y";
    std::int64_t total = 0;
    bool scaleSeen = false;
    std::size_t i = s;
    // Each round reads an optional group and an optional scale word and adds their product to the
    // total. For "two thousand and five", round one adds 2 × 1000 and moves i to "and"; round two
    // steps over "and", reads 5, finds no scale word and returns 2005 over 4 words.
    while (true) {
        // The connector belongs to the number only when a group follows it.
        if (scaleSeen && words[i] == connector && parseUnderThousand(words, i + 1, language)) ++i;
        const auto group = parseUnderThousand(words, i, language);
        const std::size_t e = group ? i + group->length : i;
        const auto scale = e < words.size() ? scaleOf(words[e], language) : std::nullopt;
        if (!scale) {
            if (group) return ParsedNumber{total + group->value, e - s};
            // The word at i starts neither a group nor a scale, so it is left out of the length:
            // "thousand screws" gives 1000 over 1 word.
            if (scaleSeen) return ParsedNumber{total, i - s};
            return std::nullopt;
        }
        // A scale word with no group before it counts once, so "mil" alone is 1000.
        const std::int64_t groupValue = group ? group->value : 1;
        std::int64_t product = 0;
        // On overflow the whole reading is given up rather than returned with a partial total.
        if (__builtin_mul_overflow(groupValue, *scale, &product) || __builtin_add_overflow(total, product, &total))
            return std::nullopt;
        scaleSeen = true;
        i = e + 1;
        // Returning at the end of the words keeps words[i] in range at the top of the next round.
        if (i >= words.size()) return ParsedNumber{total, i - s};
    }
}

// Works in two passes: attached units are split off first, because the lookups match whole words
// only, then one scan from the left replaces numbers and unit spellings.
Words normalizeWords(const Words& words, const std::vector<SpeechLanguage>& languages) {
    std::vector<NumberLanguage> numberLanguages;
    for (const SpeechLanguage language : languages) {
        if (language == SpeechLanguage::english) numberLanguages.push_back(NumberLanguage::english);
        if (language == SpeechLanguage::spanish) numberLanguages.push_back(NumberLanguage::spanish);
    }
    Words split;
    split.reserve(words.size());
    for (const auto& word : words) appendSplittingAttachedUnit(word, split);
    // With neither English nor Spanish listed only the split is done: digits get no "#", and a
    // separate "millimeters" keeps its spelling.
    if (numberLanguages.empty()) return split;

    Words out;
    out.reserve(split.size());
    std::size_t p = 0;
    while (p < split.size()) {
        // Digits and spoken numbers must end in the same form, so "25" and "twenty five" both
        // become "#25". normalize turns "#" into a space, so no ordinary word can be mistaken for
        // such a token.
        if (const auto value = integerValue(split[p])) {
            out.push_back("#" + std::to_string(*value));
            ++p;
            continue;
        }
        // Every listed language reads from the same position, and the reading that consumes more
        // words is kept.
        std::optional<ParsedNumber> best;
        for (const NumberLanguage language : numberLanguages) {
            const auto parsed = parseNumber(split, p, language);
            // On equal lengths the language listed first wins.
            if (parsed && (!best || parsed->length > best->length)) best = parsed;
        }
        if (best) {
            out.push_back("#" + std::to_string(best->value));
            p += best->length;
            continue;
        }
        // Reached only by words that start no number; those that are not unit spellings pass
        // unchanged.
        const auto alias = unitAliases().find(split[p]);
        out.push_back(alias != unitAliases().end() ? alias->second : split[p]);
        ++p;
    }
    return out;
}

}  // namespace

// normalize must run first: the tables hold only lower-case keys without accents.
std::vector<std::string> productNormalize(std::string_view text, const std::vector<SpeechLanguage>& languages) {
    return normalizeWords(normalize(text), languages);
}

// Both sides need the same language list to be comparable. With English listed, "25 mm" and
// "twenty five millimeters" both become "#25", "mm" and score no errors. The counts are of
// normalised words, so a number spoken in several words weighs as one.
TranscriptScore productScore(std::string_view reference, std::string_view hypothesis,
                             const std::vector<SpeechLanguage>& languages) {
    return align(productNormalize(reference, languages), productNormalize(hypothesis, languages));
}

}  // namespace vantoril::core::TranscriptScorer
