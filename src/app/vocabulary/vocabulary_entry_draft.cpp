/*
 * Turns what the user typed or corrected into a word that can be judged against the current list.
 * A fix starts a new draft or extends a copy of a stored word; the draft is then made into an
 * entry, placed in a copy of the list, and the core rules run over that copy. The id ties the
 * steps together: a draft whose id is in the list replaces that word, any other goes to the end.
 * The list passed in is never changed.
 */
#include "app/vocabulary/vocabulary_entry_draft.h"

#include <algorithm>

#include "base/error/error.h"
#include "core/vocabulary/vocabulary_key.h"
#include "core/vocabulary/vocabulary_rules.h"
#include "core/vocabulary/vocabulary_text.h"

namespace vantoril::app {

namespace {

using core::VocabularyError;
namespace text = core::vocabulary_text;

// Whether a heard-as form counts as one the word already has: the key under
// which validation drops repeats within one word.
bool draftHasForm(const std::vector<std::string>& forms, const std::string& trimmedForm) {
    // Stored forms are trimmed before the comparison because trimmedForm already is; otherwise a
    // stray space could make a known form look new.
    const std::string key = core::VocabularyEntry::heardAsKey(trimmedForm);
    return std::any_of(forms.begin(), forms.end(), [&](const std::string& form) {
        return core::VocabularyEntry::heardAsKey(text::trimmed(form)) == key;
    });
}

// The union of both scopes, so a fix never takes a word away from an application where it already
// applied: {a, b} and {b, c} give {a, b, c}, and everywhere on either side wins.
core::VocabularyScope draftWidenedScope(const core::VocabularyScope& stored, const core::VocabularyScope& given) {
    if (stored.kind == core::VocabularyScope::Kind::everywhere || given.kind == core::VocabularyScope::Kind::everywhere)
        return core::VocabularyScope::everywhere();
    std::set<std::string> bundles = stored.bundleIdentifiers;
    bundles.insert(given.bundleIdentifiers.begin(), given.bundleIdentifiers.end());
    return core::VocabularyScope::bundles(std::move(bundles));
}

}  // namespace

VocabularyEntryDraft::VocabularyEntryDraft(const core::VocabularyEntry& entry)
    : id(entry.id),
      term(entry.term),
      heardAs(entry.heardAs),
      scope(entry.scope),
      source(entry.source),
      createdAt(entry.createdAt),
      useCount(entry.useCount) {}

VocabularyEntryDraft VocabularyEntryDraft::fixing(std::string_view term, std::string_view heardAs,
                                                  const core::VocabularyScope& scope,
                                                  const std::vector<core::VocabularyEntry>& entries) {
    const std::string trimmedTerm = text::trimmed(term);
    const std::string trimmedForm = text::trimmed(heardAs);
    // The same notion of "the same word" as validation's duplicate check, so
    // a fix never creates a second word that validation would then refuse.
    const std::string termKey = core::VocabularyKey::term(trimmedTerm);
    // An empty key must match nothing, or a blank term could be taken for a stored word whose key
    // is empty too and the fix would land on that word.
    auto existing = termKey.empty() ? entries.end()
                                    : std::find_if(entries.begin(), entries.end(), [&](const core::VocabularyEntry& e) {
                                          return core::VocabularyKey::term(text::trimmed(e.term)) == termKey;
                                      });
    VocabularyEntryDraft draft;
    if (existing != entries.end()) {
        // The copy keeps the stored id, spelling, source, creation date and use count; only the
        // forms and the scope may change below.
        draft = VocabularyEntryDraft(*existing);
        if (!trimmedForm.empty() && !draftHasForm(draft.heardAs, trimmedForm)) draft.heardAs.push_back(trimmedForm);
        draft.scope = draftWidenedScope(existing->scope, scope);
        return draft;
    }
    draft.term = trimmedTerm;
    if (!trimmedForm.empty()) draft.heardAs.push_back(trimmedForm);
    draft.scope = scope;
    return draft;
}

// Without an id each call draws a new random one, so two calls give two different words.
core::VocabularyEntry VocabularyEntryDraft::entry(base::Date now) const {
    return core::VocabularyEntry(id.value_or(base::UUID::random()), term, heardAs, scope, source,
                                 createdAt.value_or(now), useCount);
}

std::vector<core::VocabularyEntry> VocabularyEntryDraft::candidates(const std::vector<core::VocabularyEntry>& entries,
                                                                    base::Date now) const {
    std::vector<core::VocabularyEntry> list = entries;
    core::VocabularyEntry made = entry(now);
    // Searches by the made entry's id, not the draft's optional one: a fresh random id finds
    // nothing, and the word is appended.
    auto own = std::find_if(list.begin(), list.end(), [&](const core::VocabularyEntry& e) { return e.id == made.id; });
    if (own != list.end())
        *own = std::move(made);
    else
        list.push_back(std::move(made));
    return list;
}

std::optional<std::string> VocabularyEntryDraft::validationMessage(
    const std::vector<core::VocabularyEntry>& entries) const {
    // The index the draft will have in candidates. With 5 stored words a new draft is judged as
    // index 5, where it is appended; so is a draft whose id is no longer in the list.
    int ownIndex = static_cast<int>(entries.size());
    if (id) {
        auto own =
            std::find_if(entries.begin(), entries.end(), [&](const core::VocabularyEntry& e) { return e.id == *id; });
        if (own != entries.end()) ownIndex = static_cast<int>(own - entries.begin());
    }
    try {
        core::VocabularyRules::validate(candidates(entries));
        return std::nullopt;
    } catch (const VocabularyError& error) {
        // An error about another word still blocks this draft, but has no editor message, so its
        // own text is returned.
        if (auto message = editorMessage(error, ownIndex)) return message;
        return std::string(error.what());
    } catch (...) {
        return base::describe(std::current_exception());
    }
}

std::optional<std::string> VocabularyEntryDraft::editorMessage(const VocabularyError& error, int ownIndex) {
    const bool own = error.index() == ownIndex;
    const std::string maximum = std::to_string(error.maximum());
    switch (error.kind()) {
        case VocabularyError::Kind::emptyTerm:
            if (own) return "Write the word first.";
            break;
        case VocabularyError::Kind::termTooLong:
            if (own) return "The word may have at most " + maximum + " characters.";
            break;
        case VocabularyError::Kind::heardAsTooLong:
            if (own) return "A heard-as form may have at most " + maximum + " characters.";
            break;
        case VocabularyError::Kind::unsupportedHeardAs:
            if (own) return "Heard-as forms may contain only words separated by spaces.";
            break;
        case VocabularyError::Kind::duplicateTerm:
            // A clash involves two words and either may be the draft: an error with index 4 and
            // firstIndex 1 concerns word 1 as much as word 4.
            if (own || error.firstIndex() == ownIndex) return "That word is already in Vocabulary.";
            break;
        case VocabularyError::Kind::duplicateHeardAs:
            if (own || error.firstIndex() == ownIndex) return "Another word already uses that heard-as form.";
            break;
        case VocabularyError::Kind::tooManyHeardAs:
            if (own) return "A word may have at most " + maximum + " heard-as forms.";
            break;
        case VocabularyError::Kind::tooManyEntries: break;
    }
    return std::nullopt;
}

}  // namespace vantoril::app
