/*
 * Keeps a word's edit in a draft, next to two things the user is still working on: the form being
 * typed and the selection of apps. Scope changes are written into the draft at once by syncScope,
 * while the typed form joins only a copy, made by pendingDraft. Validation and Save both work on
 * that copy, so what was checked is what gets stored.
 */
#include "app/presenters/vocabulary_entry_editor.h"

#include "base/error/error.h"
#include "core/vocabulary/vocabulary_text.h"

namespace vantoril::app {

namespace text = core::vocabulary_text;

VocabularyEntryEditorPresenter::VocabularyEntryEditorPresenter(std::optional<core::VocabularyEntry> word,
                                                               std::vector<core::VocabularyEntry> existing,
                                                               std::vector<VocabularyScopeApp> apps, SaveAction onSave)
    : draft_(word ? VocabularyEntryDraft(*word) : VocabularyEntryDraft()),
      existing_(std::move(existing)),
      apps_(std::move(apps)),
      onSave_(std::move(onSave)) {
    // The choice and the selection mirror the draft's scope and must be loaded here. Otherwise the
    // first toggle would make syncScope replace the word's apps with just the toggled one.
    if (draft_.scope.kind == core::VocabularyScope::Kind::bundles) {
        scopeChoice_ = ScopeChoice::apps;
        selected_ = draft_.scope.bundleIdentifiers;
    }
}

bool VocabularyEntryEditorPresenter::addForm() {
    std::string form = text::trimmed(newForm_);
    if (form.empty()) return false;
    draft_.heardAs.push_back(std::move(form));
    newForm_.clear();
    return true;
}

void VocabularyEntryEditorPresenter::removeForm(std::size_t index) {
    // An index past the end is ignored, since erasing there would be undefined behaviour.
    if (index < draft_.heardAs.size())
        draft_.heardAs.erase(draft_.heardAs.begin() + static_cast<std::ptrdiff_t>(index));
}

void VocabularyEntryEditorPresenter::setScopeChoice(ScopeChoice choice) {
    scopeChoice_ = choice;
    syncScope();
}

void VocabularyEntryEditorPresenter::setSelected(const std::string& bundleIdentifier, bool on) {
    if (on)
        selected_.insert(bundleIdentifier);
    else
        selected_.erase(bundleIdentifier);
    syncScope();
}

// Switching to everywhere keeps the selection, so switching back restores it.
void VocabularyEntryEditorPresenter::syncScope() {
    draft_.scope = scopeChoice_ == ScopeChoice::apps ? core::VocabularyScope::bundles(selected_)
                                                     : core::VocabularyScope::everywhere();
}

VocabularyEntryDraft VocabularyEntryEditorPresenter::pendingDraft() const {
    VocabularyEntryDraft pending = draft_;
    std::string form = text::trimmed(newForm_);
    if (!form.empty()) pending.heardAs.push_back(std::move(form));
    return pending;
}

std::optional<std::string> VocabularyEntryEditorPresenter::validationMessage() const {
    const VocabularyEntryDraft pending = pendingDraft();
    // A blank term gives no message, so a fresh form isn't greeted with an error; canSave tests
    // the term itself and keeps Save off.
    if (text::trimmed(pending.term).empty()) return std::nullopt;
    // Comes before the draft's own checks, so with several problems this message is shown first.
    if (scopeChoice_ == ScopeChoice::apps && selected_.empty()) return std::string(kChooseApp);
    return pending.validationMessage(existing_);
}

std::optional<std::string> VocabularyEntryEditorPresenter::message() const {
    if (auto validation = validationMessage()) return validation;
    return saveFailure_;
}

bool VocabularyEntryEditorPresenter::canSave() const {
    return !text::trimmed(pendingDraft().term).empty() && !validationMessage();
}

bool VocabularyEntryEditorPresenter::save() {
    if (!canSave()) return false;
    // A form typed but not confirmed with Return is stored too. The draft and the field stay
    // untouched, so after a refusal the user continues where they were.
    const core::VocabularyEntry entry = pendingDraft().entry();
    try {
        if (onSave_) onSave_(entry);
        return true;
    } catch (...) {
        saveFailure_ = base::describe(std::current_exception());
        return false;
    }
}

}  // namespace vantoril::app
