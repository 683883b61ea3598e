#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_minus_sign.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace ossavin::MandarinMinusSign {

namespace {

// Units as long as 平方公里 or 公里/小时 fit; a longer run of characters
// before a dash is words, not a unit.
constexpr std::size_t kLongestUnit = 6;
// Past this a unit reads as a quantity only when the second quantity repeats it.
constexpr std::size_t kLongestUnrepeatedUnit = 2;

// Words that link a quantity to the number after them: a dash after them
// starts a negative number, never a range.
constexpr std::string_view kLinkingWords[] = {"至", "到", "为", "為", "于",   "於",   "是",   "达",   "達",
                                              "约", "約", "或", "和", "与",   "與",   "及",   "比",   "以",
                                              "从", "從", "由", "在", "低",   "高",   "减",   "減",   "加",
                                              "乘", "除", "得", "降", "变成", "變成", "减去", "減去", "加上"};

bool isUnitCharacter(UChar32 c) {
    if (c == '/' || c == U'%' || c == U'％' || c == U'‰' || c == U'℃' || c == U'°') return true;
    UErrorCode status = U_ZERO_ERROR;
    return uscript_getScript(c, &status) == USCRIPT_HAN && U_SUCCESS(status);
}

bool isAsciiLetter(UChar32 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool endsWithLinkingWord(std::string_view unit) {
    for (const auto word : kLinkingWords)
        if (unit.ends_with(word)) return true;
    return false;
}

// Whether the text from `from` is a number (digits, perhaps a decimal
// part) followed by `unit`.
bool numberWithUnitAt(std::string_view text, std::size_t from, std::string_view unit) {
    const auto skipDigits = [&text](std::size_t at) {
        while (at < text.size()) {
            auto next = static_cast<std::int32_t>(at);
            UChar32 c = 0;
            U8_NEXT(text.data(), next, static_cast<std::int32_t>(text.size()), c);
            if (!u_isdigit(c)) break;
            at = static_cast<std::size_t>(next);
        }
        return at;
    };
    auto at = skipDigits(from);
    if (at < text.size() && text[at] == '.') at = skipDigits(at + 1);
    return text.substr(at).starts_with(unit);
}

}  // namespace

bool isMinus(std::string_view text, std::size_t dashBegin, std::size_t dashEnd) {
    // Walk back over the unit characters before the dash, up to the longest unit.
    auto unitBegin = static_cast<std::int32_t>(dashBegin);
    std::size_t unitLength = 0;
    UChar32 before = U_SENTINEL;
    while (unitBegin > 0) {
        auto at = unitBegin;
        UChar32 c = 0;
        U8_PREV(text.data(), 0, at, c);
        if (!isUnitCharacter(c) || unitLength == kLongestUnit) {
            before = c;
            break;
        }
        unitBegin = at;
        ++unitLength;
    }
    if (unitLength == 0) return !(u_isdigit(before) || isAsciiLetter(before));
    if (!u_isdigit(before)) return true;
    const auto unit = text.substr(static_cast<std::size_t>(unitBegin), dashBegin - static_cast<std::size_t>(unitBegin));
    if (endsWithLinkingWord(unit)) return true;
    const bool repeated = numberWithUnitAt(text, dashEnd, unit);
    if (repeated) return false;
    return unitLength > kLongestUnrepeatedUnit || unit.find('/') != std::string_view::npos;
}

}  // namespace ossavin::MandarinMinusSign
