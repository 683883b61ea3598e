/*
 * Represents a broken vocabulary limit as a throwable value. The constructor is private, so new
 * errors come from the factories, which keep the kind, message and numbers consistent. A handler
 * should look at kind() first, because it decides which of the other accessors carry meaning.
 */
#pragma once
// Why a vocabulary list breaks a limit. Indices are 0-based positions in the
// validated list; the messages count from 1. what() is the text the
// vocabulary editors show.

#include <string>

#include "base/error/error.h"

namespace vantoril::core {

class VocabularyError : public base::Error {
public:
    // The order fixes the numeric code given to base::Error; inserting or moving an enumerator
    // changes the codes of those after it.
    enum class Kind {
        emptyTerm,
        termTooLong,
        heardAsTooLong,
        unsupportedHeardAs,
        duplicateTerm,
        duplicateHeardAs,
        tooManyHeardAs,
        tooManyEntries,
    };

    static constexpr const char* domainName = "VantorilCore.VocabularyError";

    static VocabularyError emptyTerm(int index);
    static VocabularyError termTooLong(int index, int maximum);
    static VocabularyError heardAsTooLong(int index, int maximum);
    static VocabularyError unsupportedHeardAs(int index);
    static VocabularyError duplicateTerm(int index, int firstIndex);
    static VocabularyError duplicateHeardAs(int index, int firstIndex);
    static VocabularyError tooManyHeardAs(int index, int maximum);
    static VocabularyError tooManyEntries(int maximum);

    Kind kind() const noexcept { return kind_; }
    int index() const noexcept { return index_; }
    int firstIndex() const noexcept { return firstIndex_; }
    int maximum() const noexcept { return maximum_; }

    // The message is left out because it is built wholly from these four values.
    friend bool operator==(const VocabularyError& a, const VocabularyError& b) {
        return a.kind_ == b.kind_ && a.index_ == b.index_ && a.firstIndex_ == b.firstIndex_ && a.maximum_ == b.maximum_;
    }

private:
    VocabularyError(Kind kind, const std::string& message, int index, int firstIndex, int maximum);

    Kind kind_;
    int index_;
    // Position of the earlier entry in the two duplicate kinds, 0 in the others.
    int firstIndex_;
    int maximum_;
};

}  // namespace vantoril::core
