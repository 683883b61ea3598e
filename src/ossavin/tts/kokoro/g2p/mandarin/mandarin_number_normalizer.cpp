/*
 * Replaces numbers by their Chinese readings, running a fixed list of regex rows over the text one
 * after another. normalizeMarked repairs the text, then applyRewrite applies each row and keeps
 * one flag per byte in step with it. The order of the rows matters: once a row has turned digits
 * into words, later rows can no longer match them, so specific forms come before general ones. The
 * rows build their readings with the public number functions, which also work on their own.
 */
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_number_normalizer.h"

#include <unicode/uchar.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "base/concurrency/cancellation.h"
#include "base/text/regex.h"
#include "base/text/utf8.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_minus_sign.h"
#include "ossavin/tts/shared/integer_text.h"
#include "ossavin/tts/shared/long_text_characters.h"

namespace ossavin {

namespace {

constexpr std::array<std::string_view, 10> kDigits{"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
// Indexed by four-digit group, lowest first. Four entries cover 16 digits, which is where
// cardinalMagnitude stops using units.
constexpr std::array<std::string_view, 4> kGroupUnits{"", "万", "亿", "兆"};

using Groups = std::vector<std::string>;
using Transform = std::function<std::string(const Groups&)>;

// Whether a match is rewritten, from the match and the text around it.
using Accept = std::function<bool(std::string_view text, const base::text::RegexMatch&)>;

struct Rewrite {
    base::text::Regex pattern;
    Transform transform;
    Accept accepts;  // empty: every match
};

// The patterns are constants in this file, so one that does not compile is a programming error: it
// is printed and the process ends, instead of a row being silently left out.
Rewrite rewrite(std::string_view pattern, Transform transform, Accept accepts = {}) {
    try {
        return {base::text::Regex(pattern), std::move(transform), std::move(accepts)};
    } catch (const std::exception&) {
        std::fprintf(stderr, "MandarinNumberNormalizer: invalid regex %.*s\n", static_cast<int>(pattern.size()),
                     pattern.data());
        std::abort();
    }
}

using N = MandarinNumberNormalizer;

// Expects year, month and day as groups 1 to 3, which both full-date rows provide. 2024-3-15 gives
// 二零二四年三月十五日.
std::string dateReading(const Groups& g) {
    return N::digitString(g[1]) + "年" + N::intToHanzi(g[2]) + "月" + N::intToHanzi(g[3]) + "日";
}

// The returned function holds only a view of unit, so the argument must outlive the pipeline; the
// string literals passed below do.
Transform money(std::string_view unit) {
    return [unit](const Groups& g) { return N::decimal(g[1]) + std::string(unit); };
}

const std::vector<Rewrite>& pipeline() {
    // The patterns are compiled once, on the first call, and shared by later calls.
    static const std::vector<Rewrite> rows = [] {
        std::vector<Rewrite> r;
        // A minus sign before a number reads 负; a range dash between two
        // quantities stays (see MandarinMinusSign).
        r.push_back(rewrite(R"([-\u2212](?=\d))", [](const Groups&) { return std::string("负"); },
                            [](std::string_view text, const base::text::RegexMatch& match) {
                                const auto range = match.byteRange();
                                return MandarinMinusSign::isMinus(text, range.begin, range.end);
                            }));
        // Must precede the two shorter date rows, which would read the year and leave nothing for
        // this pattern. A day written with 号 comes out with 日.
        r.push_back(rewrite(R"((\d{4})年(\d{1,2})月(\d{1,2})[日号])", dateReading));
        r.push_back(rewrite(R"((\d{4})年(\d{1,2})月)",
                            [](const Groups& g) { return N::digitString(g[1]) + "年" + N::intToHanzi(g[2]) + "月"; }));
        // The minus row leaves these dashes alone because each follows a digit directly. This row
        // must precede the fraction row, which would take 2024/3 out of 2024/3/15.
        r.push_back(rewrite(R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)", dateReading));
        // Without this row 2024年 would reach the whole-number row and read 二千零二十四年 instead of
        // 二零二四年.
        r.push_back(rewrite(R"((\d{4})年)", [](const Groups& g) { return N::digitString(g[1]) + "年"; }));
        // Goes before the two-part time, which would match 12:30 in 12:30:45 and strand the
        // seconds behind a colon.
        r.push_back(rewrite(R"((\d{1,2}):(\d{2}):(\d{2}))", [](const Groups& g) {
            return N::intToHanzi(g[1]) + "点" + N::intToHanzi(g[2]) + "分" + N::intToHanzi(g[3]) + "秒";
        }));
        r.push_back(rewrite(R"((\d{1,2}):(\d{2}))",
                            [](const Groups& g) { return N::intToHanzi(g[1]) + "点" + N::intToHanzi(g[2]) + "分"; }));
        // A run of digits of any length is matched as a set ([\d]+), which
        // the matcher walks without a backtracking frame per digit, and a
        // row that begins with a run starts only where the run does: the
        // same matches as \d+, in time linear in the run.
        r.push_back(rewrite(R"([¥￥]([\d]+(?:\.[\d]+)?))", money("元")));
        // The sign stands before the amount but its name is spoken after it: $3.5 gives 三点五美元.
        // These rows need the digits, so they run before the plain number rows.
        r.push_back(rewrite(R"(\$([\d]+(?:\.[\d]+)?))", money("美元")));
        r.push_back(rewrite(R"(€([\d]+(?:\.[\d]+)?))", money("欧元")));
        r.push_back(rewrite(R"(£([\d]+(?:\.[\d]+)?))", money("英镑")));
        r.push_back(
            rewrite(R"((?<!\d)([\d]+(?:\.[\d]+)?)%)", [](const Groups& g) { return "百分之" + N::decimal(g[1]); }));
        // Chinese names the denominator first, hence group 2 before group 1: 3/4 gives 四分之三.
        r.push_back(rewrite(R"((?<!\d)([\d]+)/([\d]+))",
                            [](const Groups& g) { return N::intToHanzi(g[2]) + "分之" + N::intToHanzi(g[1]); }));
        // Must run before the whole-number row, which would turn 3.14 into 三.十四.
        r.push_back(rewrite(R"((?<!\d)[\d]+\.[\d]+)", [](const Groups& g) { return N::decimal(g[0]); }));
        r.push_back(rewrite(R"((?<!\d)[\d]+)", [](const Groups& g) { return N::intToHanzi(g[0]); }));
        return r;
    }();
    return rows;
}

// One row over the whole text, left to right: each match replaced by its
// reading, whose bytes are marked as reading digits. A long text has many
// matches: its task may stop the row between them.
void applyRewrite(const Rewrite& row, MandarinNumberText& current) {
    // Created at the first accepted match, so a row that changes nothing leaves current as it is
    // and copies no text.
    std::optional<MandarinNumberText> out;
    std::size_t copied = 0;
    // Appends the untouched stretch from copied to end, text and flags together. Both must grow by
    // the same number of bytes, and marks set by earlier rows are carried along.
    const auto copyUpTo = [&](std::size_t end) {
        out->text.append(current.text, copied, end - copied);
        out->readsDigits.insert(out->readsDigits.end(),
                                current.readsDigits.begin() + static_cast<std::ptrdiff_t>(copied),
                                current.readsDigits.begin() + static_cast<std::ptrdiff_t>(end));
    };
    row.pattern.forEachMatch(current.text, [&](const base::text::RegexMatch& match) {
        base::checkCancellation();
        // A refused match needs no handling of its own: copied stays where it is, so the next
        // copyUpTo takes the match over unchanged.
        if (row.accepts && !row.accepts(current.text, match)) return;
        Groups groups;
        groups.reserve(match.groups.size());
        // Group 0 is the whole match, which the last two rows use; numbered groups follow in
        // pattern order.
        for (const auto& group : match.groups) groups.push_back(group.text);
        const std::string reading = row.transform(groups);
        if (!out) out.emplace();
        const auto range = match.byteRange();
        copyUpTo(range.begin);
        out->text += reading;
        out->readsDigits.insert(out->readsDigits.end(), reading.size(), true);
        copied = range.end;
    });
    if (!out) return;
    copyUpTo(current.text.size());
    // current.text is being searched until the loop ends, so the result replaces it only here.
    current = std::move(*out);
}

// The reading of a magnitude.
std::string cardinalMagnitude(std::uint64_t n) {
    // Zero needs its own case: the loop below skips zero groups and would return an empty string.
    if (n == 0) return std::string(kDigits[0]);
    // Four groups of four digits hold numbers below 10^16; a larger one would lose its top digits.
    if (n >= 10'000'000'000'000'000ULL) return N::digitString(std::to_string(n));
    std::array<int, 4> groups{};
    // Splits from the low end: 200000001 gives the groups 1, 0, 2, 0.
    for (auto& group : groups) {
        group = static_cast<int>(n % 10000);
        n /= 10000;
    }
    std::string out;
    bool written = false;
    for (int p = 3; p >= 0; --p) {
        const auto g = groups[static_cast<std::size_t>(p)];
        if (g == 0) continue;
        // A group below 1000 after a written one has a gap in front of it, read as a single 零
        // however many groups were skipped: 200000001 gives 二亿, skips the zero group, then adds
        // 零一.
        if (written && g < 1000) out += kDigits[0];
        // Only the first written group may shorten 一十 to 十, so 150015 reads 十五万零一十五.
        out += N::fourDigitChunk(g, !written);
        out += kGroupUnits[static_cast<std::size_t>(p)];
        written = true;
    }
    return out;
}

// The whole-number value 0-9 of a one-scalar character, if it has one.
std::optional<int> digitValue(std::string_view character) {
    const auto decoded = base::text::decodeScalar(character, 0);
    if (!decoded.valid || decoded.length != character.size()) return std::nullopt;
    const double value = u_getNumericValue(static_cast<UChar32>(decoded.scalar));
    // Accepts whichever characters have a whole Unicode numeric value from 0 to 9, so ② counts as
    // 2. ½ fails the floor test and 十, being 10, the range test.
    if (value == U_NO_NUMERIC_VALUE || value < 0 || value > 9 || std::floor(value) != value) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

std::string MandarinNumberNormalizer::normalize(std::string_view text) { return normalizeMarked(text).text; }

MandarinNumberText MandarinNumberNormalizer::normalizeMarked(std::string_view text) {
    MandarinNumberText current{base::text::repairUtf8(text), {}};
    // Sized from the repaired text, since the repair can change the number of bytes.
    current.readsDigits.assign(current.text.size(), false);
    for (const auto& row : pipeline()) {
        // A row without matches never reaches the check inside applyRewrite, so there is one
        // before each row as well.
        base::checkCancellation();
        applyRewrite(row, current);
    }
    return current;
}

std::string MandarinNumberNormalizer::cardinal(std::int64_t value) {
    // The magnitude is unsigned because the lowest 64-bit value has no positive counterpart to
    // negate to.
    const std::string reading = cardinalMagnitude(unsignedMagnitude(value));
    return value < 0 ? "负" + reading : reading;
}

std::string MandarinNumberNormalizer::fourDigitChunk(int g, bool isHighest) {
    if (g <= 0 || g > 9999) return {};
    const int t = g / 1000, h = g / 100 % 10, d = g / 10 % 10, u = g % 10;
    std::string out;
    if (g >= 1000) out += std::string(kDigits[static_cast<std::size_t>(t)]) + "千";
    if (h > 0) out += std::string(kDigits[static_cast<std::size_t>(h)]) + "百";
    if (d > 0) {
        // Bridges missing hundreds: 1050 gives 一千零五十. With the tens missing too, the units branch
        // writes the 零, so 1005 gets only one.
        if (g >= 1000 && h == 0) out += kDigits[0];
        // The short 十 needs both a group below 100 and the head position: 15 gives 十五, but 115
        // gives 一百一十五.
        if (g < 100 && d == 1 && isHighest) {
            out += "十";
        } else {
            out += std::string(kDigits[static_cast<std::size_t>(d)]) + "十";
        }
    }
    if (u > 0) {
        if (d == 0 && g >= 100) out += kDigits[0];
        out += kDigits[static_cast<std::size_t>(u)];
    }
    return out;
}

std::string MandarinNumberNormalizer::decimal(std::string_view text) {
    const auto point = text.find('.');
    const auto whole = text.substr(0, point);
    const auto parsed = parseSignedDecimal(whole);
    // A whole part that does not parse as a 64-bit integer is still read, digit by digit.
    const auto wholeReading = parsed ? cardinal(*parsed) : digitString(whole);
    if (point == std::string_view::npos) return wholeReading;
    // Trailing zeros go, but one character is kept, so an all-zero fraction ends as "0" and is
    // dropped below: 2.500 gives 二点五 and 3.00 gives 三.
    auto fraction = text.substr(point + 1);
    while (fraction.size() > 1 && fraction.back() == '0') fraction.remove_suffix(1);
    if (fraction.empty() || fraction == "0") return wholeReading;
    return wholeReading + "点" + digitString(fraction);
}

std::string MandarinNumberNormalizer::intToHanzi(std::string_view text) {
    const auto parsed = parseSignedDecimal(text);
    return parsed ? cardinal(*parsed) : std::string(text);
}

std::string MandarinNumberNormalizer::digitString(std::string_view text) {
    std::string out;
    // A run of a million digits is read one by one: its task may stop it.
    for (const auto character : longTextCharacters(text)) {
        // Separators fall through all the branches and vanish: 1,024 gives 一零二四.
        if (const auto value = digitValue(character)) {
            out += kDigits[static_cast<std::size_t>(*value)];
        } else if (character == "-") {
            out += "负";
        } else if (character == ".") {
            out += "点";
        }
    }
    return out;
}

}  // namespace ossavin
