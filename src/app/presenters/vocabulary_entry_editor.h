#pragma once
// The entry editor without a GUI: the draft of the word being added or
// edited, the heard-as form being typed, the scope choice, the one message
// line and Save. The save action stores the finished entry and throws when
// it refuses it; the editor then stays open with the error's text.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/presenters/vocabulary_scope_presentation.h"
#include "app/vocabulary/vocabulary_entry_draft.h"

namespace vantoril::app {

class VocabularyEntryEditorPresenter {
public:
    enum class ScopeChoice { everywhere, apps };
    using SaveAction = std::function<void(const core::VocabularyEntry&)>;

    static constexpr std::string_view kAddTitle = "Add a word";
    static constexpr std::string_view kEditTitle = "Edit word";
    static constexpr std::string_view kSubtitle =
        "Corrections run on this computer after transcription and never touch the raw transcript.";
    static constexpr std::string_view kFormHint =
        "Press Return to add a way the engine hears it. Words only, separated by spaces.";
    static constexpr std::string_view kFormPlaceholder = "van tor ill";
    static constexpr std::string_view kNoApps = "Dictate into an app once and it appears here.";
    static constexpr std::string_view kChooseApp = "Choose at least one app, or apply the word everywhere.";

    VocabularyEntryEditorPresenter(std::optional<core::VocabularyEntry> word,
                                   std::vector<core::VocabularyEntry> existing, std::vector<VocabularyScopeApp> apps,
                                   SaveAction onSave);

    bool isNew() const { return !draft_.id; }
    std::string_view title() const { return isNew() ? kAddTitle : kEditTitle; }
    const VocabularyEntryDraft& draft() const noexcept { return draft_; }
    const std::vector<VocabularyScopeApp>& apps() const noexcept { return apps_; }

    void setTerm(std::string term) { draft_.term = std::move(term); }
    const std::string& newForm() const noexcept { return newForm_; }
    void setNewForm(std::string text) { newForm_ = std::move(text); }
    // Return in the heard-as field: appends the trimmed text as a form and
    // empties the field; false (nothing changes) for blank text.
    bool addForm();
    // Removes the form at that position only.
    void removeForm(std::size_t index);

    ScopeChoice scopeChoice() const noexcept { return scopeChoice_; }
    void setScopeChoice(ScopeChoice choice);
    bool isSelected(const std::string& bundleIdentifier) const { return selected_.count(bundleIdentifier) > 0; }
    void setSelected(const std::string& bundleIdentifier, bool on);
    // The hint instead of toggles: "Only in…" with nothing to offer.
    bool showsNoAppsHint() const { return scopeChoice_ == ScopeChoice::apps && apps_.empty(); }

    // The draft with the form still in the field appended.
    VocabularyEntryDraft pendingDraft() const;
    std::optional<std::string> validationMessage() const;
    // The red line: the validation message, else the last save failure.
    std::optional<std::string> message() const;
    bool canSave() const;
    // True when the entry was stored and the sheet closes.
    bool save();

private:
    void syncScope();

    VocabularyEntryDraft draft_;
    std::vector<core::VocabularyEntry> existing_;
    std::vector<VocabularyScopeApp> apps_;
    SaveAction onSave_;
    std::string newForm_;
    ScopeChoice scopeChoice_ = ScopeChoice::everywhere;
    std::set<std::string> selected_;
    std::optional<std::string> saveFailure_;
};

}  // namespace vantoril::app
