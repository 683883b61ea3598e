// The sanitiser every term read from a vocabulary file passes through.

#include "ossavin/custom_vocabulary/custom_vocabulary_context.h"

#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/normalization.h"
#include "base/text/utf8.h"

namespace ossavin {

namespace {

// The callback ORs into `found`, so a match early in the text survives the scalars after it. Empty
// text gives false.
bool containsAny(const std::string& text, const base::text::CharacterSet& set) {
    bool found = false;
    base::text::forEachScalar(text, [&](char32_t c, std::size_t, std::size_t) { found = found || set.contains(c); });
    return found;
}

// Drops every newline character and every white-space character other than
// the plain space; keeps everything else, other control characters included.
std::string withoutLineBreaksAndOddSpaces(const std::string& text) {
    std::string out;
    for (std::string_view character : base::text::graphemes(text)) {
        // The first scalar decides for the whole cluster, so a CR LF pair, which is one cluster,
        // goes in one step.
        const char32_t first = *base::text::firstScalar(character);
        const bool whitespace = base::text::isWhiteSpace(first) || base::text::isNewline(first);
        // The comparison is against the whole cluster: a space carrying a combining mark is not
        // equal to " " and is dropped with its mark.
        if (whitespace && character != " ") continue;
        out += character;
    }
    return out;
}

}  // namespace

SanitizedTerm CustomVocabularyContext::sanitizeVocabularyTerm(const std::string& text) {
    static const base::text::CharacterSet controls = base::text::CharacterSet::controlCharacters();
    static const base::text::CharacterSet digits = base::text::CharacterSet::decimalDigits();
    static const base::text::CharacterSet usual = base::text::CharacterSet::letters()
                                                      .united(base::text::CharacterSet::whitespaces())
                                                      .united(base::text::CharacterSet::of("-'"));

    SanitizedTerm result{text, {}};
    // The text is altered in this branch alone; the later checks only add warnings. "a<TAB>b"
    // becomes "ab", the two parts joined, while a no-break space in a term without control
    // characters stays.
    if (containsAny(text, controls)) {
        result.warnings.push_back("contains control characters");
        result.sanitized = withoutLineBreaksAndOddSpaces(text);
    }
    const std::string folded = base::text::folded(result.sanitized, {.diacriticInsensitive = true});
    // Canonical equality ignores whether an accent is precomposed or combining, so only a real
    // loss, such as "é" folding to "e", raises the warning.
    if (!base::text::canonicallyEqual(folded, result.sanitized))
        result.warnings.push_back("contains diacritics - consider adding ASCII alias");
    if (containsAny(result.sanitized, digits)) result.warnings.push_back("contains numbers");
    // Digits are not in `usual`, so "B2" gets this warning as well as the one about numbers.
    if (containsAny(result.sanitized, usual.inverted())) result.warnings.push_back("contains unusual characters");
    return result;
}

}  // namespace ossavin
