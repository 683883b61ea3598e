#pragma once
// Unicode character properties, Foundation-style character sets, trimming and
// splitting at white space.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base::text {

// Unicode general category (Swift's Unicode.GeneralCategory names).
enum class GeneralCategory {
    uppercaseLetter,
    lowercaseLetter,
    titlecaseLetter,
    modifierLetter,
    otherLetter,  // L
    nonspacingMark,
    spacingMark,
    enclosingMark,  // M
    decimalNumber,
    letterNumber,
    otherNumber,  // N
    connectorPunctuation,
    dashPunctuation,
    openPunctuation,
    closePunctuation,  // P
    initialPunctuation,
    finalPunctuation,
    otherPunctuation,
    mathSymbol,
    currencySymbol,
    modifierSymbol,
    otherSymbol,  // S
    spaceSeparator,
    lineSeparator,
    paragraphSeparator,  // Z
    control,
    format,
    surrogate,
    privateUse,
    unassigned,  // C
};

GeneralCategory generalCategory(char32_t scalar) noexcept;
bool isLetter(char32_t scalar) noexcept;       // L*
bool isMark(char32_t scalar) noexcept;         // M*
bool isNumber(char32_t scalar) noexcept;       // N*
bool isPunctuation(char32_t scalar) noexcept;  // P*
bool isSymbol(char32_t scalar) noexcept;       // S*
bool isSeparator(char32_t scalar) noexcept;    // Z*
bool isWhiteSpace(char32_t scalar) noexcept;   // White_Space property
// U+000A-U+000D, U+0085, U+2028, U+2029: the scalars of CharacterSet::newlines().
bool isNewline(char32_t scalar) noexcept;
bool isAlphabetic(char32_t scalar) noexcept;  // Alphabetic property
// Numeric_Type is not None: digits of any script, vulgar fractions, roman numerals...
bool hasNumericType(char32_t scalar) noexcept;
// Numeric_Type=Decimal (same scalars as category Nd): ASCII, full-width and
// other scripts' decimal digits.
bool isDecimalDigit(char32_t scalar) noexcept;
// Emoji or Emoji_Presentation property: pictographs, and also "#", "*", the
// ASCII digits, U+00A9 and U+00AE (which may start an emoji sequence).
bool isEmoji(char32_t scalar) noexcept;

// An immutable set of scalars, cheap to copy and safe to use from any thread.
// The predefined sets are those of Foundation's CharacterSet:
//   alphanumerics          L*, M*, N*
//   letters                L*, M*
//   decimalDigits          Nd
//   punctuationCharacters  P*
//   symbols                S*
//   nonBaseCharacters      M*
//   controlCharacters      Cc, Cf
//   whitespaces            Zs and U+0009
//   newlines               U+000A-U+000D, U+0085, U+2028, U+2029
//   whitespacesAndNewlines Z*, U+0009-U+000D, U+0085
class CharacterSet {
public:
    CharacterSet();  // the empty set
    static CharacterSet alphanumerics();
    static CharacterSet letters();
    static CharacterSet decimalDigits();
    static CharacterSet punctuationCharacters();
    static CharacterSet symbols();
    static CharacterSet nonBaseCharacters();
    static CharacterSet controlCharacters();
    static CharacterSet whitespaces();
    static CharacterSet newlines();
    static CharacterSet whitespacesAndNewlines();
    // The scalars of a UTF-8 string (Foundation's CharacterSet(charactersIn:)).
    static CharacterSet of(std::string_view characters);

    CharacterSet united(const CharacterSet& other) const;
    CharacterSet inverted() const;
    bool contains(char32_t scalar) const noexcept;

    // True when text is not empty and every scalar is in the set.
    bool containsAll(std::string_view text) const;

    struct Impl;

private:
    explicit CharacterSet(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> impl_;
};

// Removes the scalars of set from both ends, as Swift's
// trimmingCharacters(in:) does (scalar by scalar, so a leading combining mark
// is trimmed only if it is itself in the set). The default set is
// whitespacesAndNewlines. Invalid bytes come out as U+FFFD.
std::string trimmed(std::string_view text);
std::string trimmed(std::string_view text, const CharacterSet& set);

// True when every scalar of text has the White_Space property (line breaks
// included); true for the empty text. Invalid bytes are not white space.
bool isWhiteSpaceOnly(std::string_view text);

// True when the text's first scalar has the White_Space property; false for
// the empty text and for invalid leading bytes.
bool startsWithWhiteSpace(std::string_view text) noexcept;

// Splits text at white-space characters (a character whose first scalar has
// the White_Space property, line breaks included), dropping empty pieces.
// Pieces are views into text.
std::vector<std::string_view> splitAtWhitespace(std::string_view text);

}  // namespace base::text
