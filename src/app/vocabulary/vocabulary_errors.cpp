/*
 * Builds each vocabulary error in a named factory over a private constructor, so a kind keeps its
 * own label and wording, and passes the kind's position in its enum to base::Error as the number,
 * which reordering the enum would change.
 */
#include "app/vocabulary/vocabulary_errors.h"

#include <string>

namespace vantoril::app {

VocabularyPersistenceError::VocabularyPersistenceError(Kind kind, const char* label, const char* message)
    : base::Error("Vantoril.VocabularyPersistenceError", label, static_cast<int>(kind), message), kind_(kind) {}

VocabularyPersistenceError VocabularyPersistenceError::vocabularyNotSaved() {
    return {Kind::vocabularyNotSaved, "vocabularyNotSaved", "Vocabulary could not be saved."};
}

VocabularyPersistenceError VocabularyPersistenceError::rulesNotSaved() {
    return {Kind::rulesNotSaved, "rulesNotSaved", "App rules could not be saved."};
}

VocabularySuggestionError::VocabularySuggestionError(Kind kind, const char* label, const std::string& message,
                                                     int maximum)
    : base::Error("Vantoril.VocabularySuggestionError", label, static_cast<int>(kind), message),
      kind_(kind),
      maximum_(maximum) {}

// The maximum goes into the message and is also kept as a number: 20 gives "That word already has
// 20 heard-as forms." and maximum() returns 20.
VocabularySuggestionError VocabularySuggestionError::heardAsLimitReached(int maximum) {
    return {Kind::heardAsLimitReached, "heardAsLimitReached",
            "That word already has " + std::to_string(maximum) + " heard-as forms.", maximum};
}

VocabularySuggestionError VocabularySuggestionError::heardAsInUse() {
    // No limit is involved, so the maximum is 0 and two such errors compare equal.
    return {Kind::heardAsInUse, "heardAsInUse", "Another word already uses that heard-as form.", 0};
}

}  // namespace vantoril::app
