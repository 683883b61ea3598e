/*
 * Answers questions about single scalars from ICU's property data, and builds sets of scalars for
 * testing and trimming text. A set is built once, frozen and then shared by its copies; combining
 * or inverting sets makes a new one and leaves the operands alone. Trimming and the tests on whole
 * text walk it scalar by scalar. Splitting walks grapheme clusters instead, so it never cuts
 * inside a user-perceived character.
 */
#include "base/text/character_set.h"

#include <unicode/uchar.h>
#include <unicode/uniset.h>

#include <memory>

#include "base/text/graphemes.h"
#include "base/text/icu_bridge.h"
#include "base/text/utf8.h"

namespace base::text {

GeneralCategory generalCategory(char32_t scalar) noexcept {
    // The cases are spelled out so that the order of GeneralCategory need not follow ICU's
    // numbering. U_UNASSIGNED has no case of its own and reaches the default.
    switch (u_charType(static_cast<UChar32>(scalar))) {
        case U_UPPERCASE_LETTER: return GeneralCategory::uppercaseLetter;
        case U_LOWERCASE_LETTER: return GeneralCategory::lowercaseLetter;
        case U_TITLECASE_LETTER: return GeneralCategory::titlecaseLetter;
        case U_MODIFIER_LETTER: return GeneralCategory::modifierLetter;
        case U_OTHER_LETTER: return GeneralCategory::otherLetter;
        case U_NON_SPACING_MARK: return GeneralCategory::nonspacingMark;
        case U_COMBINING_SPACING_MARK: return GeneralCategory::spacingMark;
        case U_ENCLOSING_MARK: return GeneralCategory::enclosingMark;
        case U_DECIMAL_DIGIT_NUMBER: return GeneralCategory::decimalNumber;
        case U_LETTER_NUMBER: return GeneralCategory::letterNumber;
        case U_OTHER_NUMBER: return GeneralCategory::otherNumber;
        case U_CONNECTOR_PUNCTUATION: return GeneralCategory::connectorPunctuation;
        case U_DASH_PUNCTUATION: return GeneralCategory::dashPunctuation;
        case U_START_PUNCTUATION: return GeneralCategory::openPunctuation;
        case U_END_PUNCTUATION: return GeneralCategory::closePunctuation;
        case U_INITIAL_PUNCTUATION: return GeneralCategory::initialPunctuation;
        case U_FINAL_PUNCTUATION: return GeneralCategory::finalPunctuation;
        case U_OTHER_PUNCTUATION: return GeneralCategory::otherPunctuation;
        case U_MATH_SYMBOL: return GeneralCategory::mathSymbol;
        case U_CURRENCY_SYMBOL: return GeneralCategory::currencySymbol;
        case U_MODIFIER_SYMBOL: return GeneralCategory::modifierSymbol;
        case U_OTHER_SYMBOL: return GeneralCategory::otherSymbol;
        case U_SPACE_SEPARATOR: return GeneralCategory::spaceSeparator;
        case U_LINE_SEPARATOR: return GeneralCategory::lineSeparator;
        case U_PARAGRAPH_SEPARATOR: return GeneralCategory::paragraphSeparator;
        case U_CONTROL_CHAR: return GeneralCategory::control;
        case U_FORMAT_CHAR: return GeneralCategory::format;
        case U_SURROGATE: return GeneralCategory::surrogate;
        case U_PRIVATE_USE_CHAR: return GeneralCategory::privateUse;
        default: return GeneralCategory::unassigned;
    }
}

namespace {
// U_GET_GC_MASK gives a value with one bit set for the scalar's category, and the masks below join
// several such bits. One AND therefore tests a whole group, such as all five letter categories.
bool inMask(char32_t scalar, uint32_t mask) { return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & mask) != 0; }
}  // namespace

bool isLetter(char32_t s) noexcept { return inMask(s, U_GC_L_MASK); }
bool isMark(char32_t s) noexcept { return inMask(s, U_GC_M_MASK); }
bool isNumber(char32_t s) noexcept { return inMask(s, U_GC_N_MASK); }
bool isPunctuation(char32_t s) noexcept { return inMask(s, U_GC_P_MASK); }
bool isSymbol(char32_t s) noexcept { return inMask(s, U_GC_S_MASK); }
bool isSeparator(char32_t s) noexcept { return inMask(s, U_GC_Z_MASK); }
bool isWhiteSpace(char32_t s) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(s), UCHAR_WHITE_SPACE); }
bool isAlphabetic(char32_t s) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(s), UCHAR_ALPHABETIC); }
bool hasNumericType(char32_t s) noexcept {
    // This is wider than isNumber: the ideograph "五" has a numeric type although its category is a
    // letter.
    return u_getIntPropertyValue(static_cast<UChar32>(s), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
bool isDecimalDigit(char32_t s) noexcept {
    // Superscript "²" has the type Digit, not Decimal, so it is rejected here.
    return u_getIntPropertyValue(static_cast<UChar32>(s), UCHAR_NUMERIC_TYPE) == U_NT_DECIMAL;
}
bool isEmoji(char32_t s) noexcept {
    const auto c = static_cast<UChar32>(s);
    return u_hasBinaryProperty(c, UCHAR_EMOJI) || u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION);
}

// Copies of a CharacterSet point to the same Impl, so its set must not change once it has been
// handed out.
struct CharacterSet::Impl {
    icu::UnicodeSet set;  // frozen: contains() is safe from any thread
};

namespace {

std::shared_ptr<const CharacterSet::Impl> frozen(const icu::UnicodeSet& set) {
    auto impl = std::make_shared<CharacterSet::Impl>();
    impl->set = set;
    // Freezing has to come last, since a frozen UnicodeSet ignores later changes, assignment
    // included. It also prepares ICU's faster lookup.
    impl->set.freeze();
    return impl;
}

std::shared_ptr<const CharacterSet::Impl> fromPattern(const char16_t* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set(icu::UnicodeString(pattern), status);
    detail::check(status, "character set");
    return frozen(set);
}

}  // namespace

CharacterSet::CharacterSet() {
    // Initialized once, even with several threads, and then shared by every default-constructed
    // set.
    static const auto empty = frozen(icu::UnicodeSet());
    impl_ = empty;
}

// impl must not be null: contains, united and inverted dereference it without a check.
CharacterSet::CharacterSet(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

// Each predefined set parses its pattern on the first call and keeps the result in a static; later
// calls only copy the shared pointer.
#define BASE_TEXT_PREDEFINED_SET(name, pattern)        \
    CharacterSet CharacterSet::name() {                \
        static const auto impl = fromPattern(pattern); \
        return CharacterSet(impl);                     \
    }

BASE_TEXT_PREDEFINED_SET(alphanumerics, u"[[:L:][:M:][:N:]]")
BASE_TEXT_PREDEFINED_SET(letters, u"[[:L:][:M:]]")
BASE_TEXT_PREDEFINED_SET(decimalDigits, u"[:Nd:]")
BASE_TEXT_PREDEFINED_SET(punctuationCharacters, u"[:P:]")
BASE_TEXT_PREDEFINED_SET(symbols, u"[:S:]")
BASE_TEXT_PREDEFINED_SET(nonBaseCharacters, u"[:M:]")
BASE_TEXT_PREDEFINED_SET(controlCharacters, u"[[:Cc:][:Cf:]]")
BASE_TEXT_PREDEFINED_SET(whitespaces, u"[[:Zs:]\\u0009]")
BASE_TEXT_PREDEFINED_SET(newlines, u"[\\u000A-\\u000D\\u0085\\u2028\\u2029]")
BASE_TEXT_PREDEFINED_SET(whitespacesAndNewlines, u"[[:Z:]\\u0009-\\u000D\\u0085]")

#undef BASE_TEXT_PREDEFINED_SET

CharacterSet CharacterSet::of(std::string_view characters) {
    icu::UnicodeSet set;
    // The characters are taken literally, not as a pattern: "a-z" gives the three scalars "a", "-"
    // and "z".
    forEachScalar(characters, [&](char32_t c, std::size_t, std::size_t) { set.add(static_cast<UChar32>(c)); });
    return CharacterSet(frozen(set));
}

CharacterSet CharacterSet::united(const CharacterSet& other) const {
    // addAll would have no effect on the frozen set, so it works on a thawed clone, which the
    // caller of cloneAsThawed owns.
    std::unique_ptr<icu::UnicodeSet> set(impl_->set.cloneAsThawed());
    set->addAll(other.impl_->set);
    return CharacterSet(frozen(*set));
}

CharacterSet CharacterSet::inverted() const {
    std::unique_ptr<icu::UnicodeSet> set(impl_->set.cloneAsThawed());
    // The complement is taken over U+0000-U+10FFFF, so it also holds unassigned code points.
    set->complement();
    return CharacterSet(frozen(*set));
}

bool CharacterSet::contains(char32_t scalar) const noexcept {
    return impl_->set.contains(static_cast<UChar32>(scalar));
}

bool CharacterSet::containsAll(std::string_view text) const {
    // Without this check the empty text would pass, as it does in isWhiteSpaceOnly.
    if (text.empty()) return false;
    bool all = true;
    // The lambda cannot stop the walk; after a first miss, && only saves the lookups.
    forEachScalar(text, [&](char32_t c, std::size_t, std::size_t) { all = all && contains(c); });
    return all;
}

std::string trimmed(std::string_view text) { return trimmed(text, CharacterSet::whitespacesAndNewlines()); }

std::string trimmed(std::string_view text, const CharacterSet& set) {
    // begin is set at the first kept scalar and end moves to the end of each kept one, so a single
    // pass finds both. For " a b " begin is 1 and end is 4, which keeps the inner space.
    std::size_t begin = text.size(), end = 0;
    bool seenKept = false;
    forEachScalar(text, [&](char32_t c, std::size_t b, std::size_t e) {
        if (set.contains(c)) return;
        if (!seenKept) begin = b;
        seenKept = true;
        end = e;
    });
    if (!seenKept) return {};
    return repairUtf8(text.substr(begin, end - begin));
}

bool isNewline(char32_t scalar) noexcept {
    // These values repeat the pattern of newlines(); a change to one must be made in the other.
    return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
}

bool startsWithWhiteSpace(std::string_view text) noexcept {
    const std::optional<char32_t> scalar = firstScalar(text);
    return scalar && isWhiteSpace(*scalar);
}

bool isWhiteSpaceOnly(std::string_view text) {
    bool only = true;
    forEachScalar(text, [&](char32_t scalar, std::size_t, std::size_t) {
        if (!isWhiteSpace(scalar)) only = false;
    });
    return only;
}

std::vector<std::string_view> splitAtWhitespace(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // The boundaries include 0 and the text's end, so neighbours enclose one character. Empty text
    // has only the 0, and the loop does not run.
    std::vector<std::size_t> bounds = graphemeBoundaries(text);
    for (std::size_t i = 1; i < bounds.size(); ++i) {
        const std::size_t b = bounds[i - 1], e = bounds[i];
        // The first scalar decides for the whole cluster: CR LF is one separator, and a space
        // followed by a combining mark is dropped together with the mark.
        if (!isWhiteSpace(decodeScalar(text, b).scalar)) continue;
        // In "a  b" the second space finds b equal to start, both 2, so no empty piece is added.
        if (b > start) pieces.push_back(text.substr(start, b - start));
        start = e;
    }
    // The last piece has no white space behind it to trigger the push in the loop.
    if (text.size() > start) pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace base::text
