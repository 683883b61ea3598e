/*
 * Builds the errors for broken vocabulary limits. Each factory joins a kind, a message and the
 * numbers that belong to it, and the private constructor hands the domain, label, code and message
 * to base::Error while keeping the numbers for the accessors. A number that a kind does not use is
 * stored as 0, so 0 alone does not show that the first word is meant.
 */
#include "core/vocabulary/vocabulary_error.h"

namespace vantoril::core {

namespace {

const char* labelOf(VocabularyError::Kind kind) {
    using K = VocabularyError::Kind;
    // There is no default case, which lets a compiler that checks enum switches report a kind
    // without a label. The return after the switch covers a value outside the enumeration.
    switch (kind) {
        case K::emptyTerm: return "emptyTerm";
        case K::termTooLong: return "termTooLong";
        case K::heardAsTooLong: return "heardAsTooLong";
        case K::unsupportedHeardAs: return "unsupportedHeardAs";
        case K::duplicateTerm: return "duplicateTerm";
        case K::duplicateHeardAs: return "duplicateHeardAs";
        case K::tooManyHeardAs: return "tooManyHeardAs";
        case K::tooManyEntries: return "tooManyEntries";
    }
    return "";
}

// Turns a 0-based index into the number shown to the user: index 0 gives "Word 1".
std::string word(int index) { return "Word " + std::to_string(index + 1); }

}  // namespace

// The numeric code is the enumerator's value, from 0 for emptyTerm to 7 for tooManyEntries.
VocabularyError::VocabularyError(Kind kind, const std::string& message, int index, int firstIndex, int maximum)
    : base::Error(domainName, labelOf(kind), static_cast<int>(kind), message),
      kind_(kind),
      index_(index),
      firstIndex_(firstIndex),
      maximum_(maximum) {}

VocabularyError VocabularyError::emptyTerm(int index) {
    return {Kind::emptyTerm, word(index) + " needs a written form.", index, 0, 0};
}

VocabularyError VocabularyError::termTooLong(int index, int maximum) {
    return {Kind::termTooLong, word(index) + " exceeds " + std::to_string(maximum) + " characters.", index, 0, maximum};
}

VocabularyError VocabularyError::heardAsTooLong(int index, int maximum) {
    return {
        Kind::heardAsTooLong,
        "A heard-as form on word " + std::to_string(index + 1) + " exceeds " + std::to_string(maximum) + " characters.",
        index, 0, maximum};
}

VocabularyError VocabularyError::unsupportedHeardAs(int index) {
    return {Kind::unsupportedHeardAs,
            "A heard-as form on word " + std::to_string(index + 1) + " may contain only words separated by spaces.",
            index, 0, 0};
}

// Both positions are shifted by one in the message: duplicateTerm(4, 1) reads "Word 5 duplicates
// word 2.", while index() stays 4 and firstIndex() stays 1.
VocabularyError VocabularyError::duplicateTerm(int index, int firstIndex) {
    return {Kind::duplicateTerm, word(index) + " duplicates word " + std::to_string(firstIndex + 1) + ".", index,
            firstIndex, 0};
}

VocabularyError VocabularyError::duplicateHeardAs(int index, int firstIndex) {
    return {Kind::duplicateHeardAs,
            word(index) + " reuses a heard-as form already on word " + std::to_string(firstIndex + 1) + ".", index,
            firstIndex, 0};
}

VocabularyError VocabularyError::tooManyHeardAs(int index, int maximum) {
    return {Kind::tooManyHeardAs, word(index) + " may have at most " + std::to_string(maximum) + " heard-as forms.",
            index, 0, maximum};
}

// Concerns the list as a whole, so the index of 0 points at no word.
VocabularyError VocabularyError::tooManyEntries(int maximum) {
    return {Kind::tooManyEntries, "Use at most " + std::to_string(maximum) + " vocabulary words.", 0, 0, maximum};
}

}  // namespace vantoril::core
