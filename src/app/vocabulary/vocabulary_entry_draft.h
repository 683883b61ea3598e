#pragma once
// The editable, not yet validated form of one vocabulary word, as the entry
// editor and the fix-a-word sheet hold it. It merges a fix into a word that
// already exists, judges itself against the current list with messages
// that speak only of this word, and becomes a stored entry. Pure values:
// nothing here touches the model or the file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value/date.h"
#include "base/value/uuid.h"
#include "core/vocabulary/vocabulary_entry.h"
#include "core/vocabulary/vocabulary_error.h"
#include "core/vocabulary/vocabulary_scope.h"

namespace vantoril::app {

struct VocabularyEntryDraft {
    std::optional<base::UUID> id;
    std::string term;  // as typed, not yet trimmed
    std::vector<std::string> heardAs;
    core::VocabularyScope scope;
    core::VocabularySource source = core::VocabularySource::manual;
    std::optional<base::Date> createdAt;
    std::int64_t useCount = 0;

    VocabularyEntryDraft() = default;
    // Every field of a stored word.
    explicit VocabularyEntryDraft(const core::VocabularyEntry& entry);

    // The draft for a correction: the word written as term, heard as
    // heardAs, applying in scope. When a word with the same term key exists
    // (the first in list order), the draft is that word with the new form
    // appended unless a form with the same key is there, and its scope
    // widened; otherwise a new manual word. Validation comes later.
    static VocabularyEntryDraft fixing(std::string_view term, std::string_view heardAs,
                                       const core::VocabularyScope& scope,
                                       const std::vector<core::VocabularyEntry>& entries);

    // Why the draft may not be saved into entries; absent when it may.
    std::optional<std::string> validationMessage(const std::vector<core::VocabularyEntry>& entries) const;

    // The stored form: a new id and the current time for a new word; the
    // entry's initialiser trims and normalises.
    core::VocabularyEntry entry(base::Date now = std::chrono::system_clock::now()) const;

    // The list as it would be after saving this draft.
    std::vector<core::VocabularyEntry> candidates(const std::vector<core::VocabularyEntry>& entries,
                                                  base::Date now = std::chrono::system_clock::now()) const;

    // The message for an error that concerns the word at ownIndex; absent
    // for errors about other words and for the entry limit.
    static std::optional<std::string> editorMessage(const core::VocabularyError& error, int ownIndex);

    friend bool operator==(const VocabularyEntryDraft&, const VocabularyEntryDraft&) = default;
};

}  // namespace vantoril::app
