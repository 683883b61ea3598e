#pragma once
// The errors of vocabulary management whose what() the views show as is.
#include "base/error/error.h"

namespace vantoril::app {

class VocabularyPersistenceError : public base::Error {
public:
    enum class Kind { vocabularyNotSaved, rulesNotSaved };

    static VocabularyPersistenceError vocabularyNotSaved();  // "Vocabulary could not be saved."
    static VocabularyPersistenceError rulesNotSaved();       // "App rules could not be saved."

    Kind kind() const noexcept { return kind_; }
    friend bool operator==(const VocabularyPersistenceError& a, const VocabularyPersistenceError& b) {
        return a.kind_ == b.kind_;
    }

private:
    VocabularyPersistenceError(Kind kind, const char* label, const char* message);
    Kind kind_;
};

class VocabularySuggestionError : public base::Error {
public:
    enum class Kind { heardAsLimitReached, heardAsInUse };

    // "That word already has <maximum> heard-as forms."
    static VocabularySuggestionError heardAsLimitReached(int maximum);
    // "Another word already uses that heard-as form."
    static VocabularySuggestionError heardAsInUse();

    Kind kind() const noexcept { return kind_; }
    int maximum() const noexcept { return maximum_; }
    friend bool operator==(const VocabularySuggestionError& a, const VocabularySuggestionError& b) {
        return a.kind_ == b.kind_ && a.maximum_ == b.maximum_;
    }

private:
    VocabularySuggestionError(Kind kind, const char* label, const std::string& message, int maximum);
    Kind kind_;
    int maximum_;
};

}  // namespace vantoril::app
