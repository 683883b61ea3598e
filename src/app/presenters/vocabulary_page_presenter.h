#pragma once
// The vocabulary page without a GUI: the tab, the filter over words and
// suggestions, the one failure line, the suggestion banner, the rule
// alias migration offer, the usage footer's switch, the word rows' texts,
// saving from the editor, deleting, importing and exporting. The page owns
// no vocabulary data: it reads the model and calls its operations.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/presenters/vocabulary_page_actions.h"
#include "app/presenters/vocabulary_scope_presentation.h"
#include "app/vocabulary/vocabulary_interchange.h"
#include "core/vocabulary/vocabulary_entry.h"
#include "core/vocabulary/vocabulary_suggestion.h"

namespace vantoril::app {

class VocabularyModel;

enum class VocabularyTab { words, suggestions };

class VocabularyPagePresenter {
public:
    static constexpr std::string_view kHeadline = "Words Vantoril should get right.";
    static constexpr std::string_view kIntro =
        "Names, products, jargon. Corrections run on this computer after transcription and never touch the raw "
        "transcript. Cloud models only see them as hints when you explicitly pick a cloud model.";
    static constexpr std::string_view kEmptyTitle = "No words yet";
    static constexpr std::string_view kEmptyDescription =
        "Right-click a transcript in History or Today and choose Fix a word\u2026 to fix it forever. Choose Fix a "
        "word in the last transcript\u2026 from the tray menu right after a mistake. Turn on Suggest words from my "
        "edits below and Vantoril proposes the corrections it notices, one at a time.";
    static constexpr std::string_view kMigrationDetail =
        "They keep working for the same apps and become editable here. A rule keeps any correction that another "
        "word already owns.";
    static constexpr int recentAppLimit = 20;

    // model and actions outlive the presenter.
    VocabularyPagePresenter(VocabularyModel& model, VocabularyPageActions& actions, InstalledApplicationNames installed,
                            std::string locale);

    VocabularyModel& model() const noexcept { return model_; }
    VocabularyPageActions& actions() const noexcept { return actions_; }
    const InstalledApplicationNames& installed() const noexcept { return installed_; }
    const std::string& locale() const noexcept { return locale_; }

    VocabularyTab tab() const noexcept { return tab_; }
    void setTab(VocabularyTab tab) { tab_ = tab; }
    const std::string& filter() const noexcept { return filter_; }
    void setFilter(std::string filter) { filter_ = std::move(filter); }
    const std::optional<std::string>& failure() const noexcept { return failure_; }
    void setFailure(std::optional<std::string> failure) { failure_ = std::move(failure); }

    // Words in stored order whose term or a heard-as form contains the
    // filter ignoring case; all for an empty filter.
    std::vector<core::VocabularyEntry> filteredWords() const;
    // "12 words · 0 heard-as forms", over all words.
    std::string summary() const;
    // The scope column's text; names are looked up again only when the
    // rules or the scoped applications change.
    std::string scopeLabel(const core::VocabularyEntry& entry);
    static std::string_view sourceLabel(core::VocabularySource source);

    // Removes the word; a failure goes to the failure line. Returns whether
    // a word was removed. Each removed word is kept, as it was, for undo:
    // the words removed since the offer last ended come back one per undo,
    // the last removed first.
    bool deleteWord(const base::UUID& id);
    // The word the next undo brings back, while there is one.
    std::optional<core::VocabularyEntry> removedWord() const;
    // "“term” removed" for that word, for the undo banner; empty without one.
    std::string removedText() const;
    // Puts the last removed word back unchanged before the word that
    // followed it (or at its old place when that one is gone) and offers the
    // one removed before it; a refusal of the model goes to the failure line.
    void undoDelete();
    // Ends the undo offer for every removed word without restoring.
    void forgetRemovedWord() { removals_.clear(); }
    // The editor's save action: a new word is appended; an edited word's
    // term, forms and scope go into the word as it is now, so uses counted
    // while the editor was open are kept. Throws the model's error.
    void saveFromEditor(bool isNew, const core::VocabularyEntry& edited);
    // The scope choices for the editor of word (none for a new word).
    std::vector<VocabularyScopeApp> editorApps(const core::VocabularyEntry* word) const;

    // The suggestion the banner shows, unless hidden for its key.
    std::optional<core::VocabularySuggestion> bannerSuggestion() const;
    void hideBanner(const core::VocabularySuggestion& suggestion) { hiddenSuggestionKey_ = suggestion.key; }
    std::optional<std::string> suggestionApplicationName(const core::VocabularySuggestion& suggestion) const;
    // Banner and list accept: success clears the failure line and raises
    // the notice; an error goes to the line.
    void acceptSuggestion(const core::VocabularySuggestion& suggestion, bool here);
    void dismissSuggestion(const core::VocabularySuggestion& suggestion);

    std::size_t ruleAliasCount() const;
    bool showsMigration() const { return ruleAliasCount() >= 1; }
    bool migrationIsCompact() const { return actions_.ruleAliasMigrationDismissed(); }
    std::string migrationTitle() const;
    bool isMoving() const;
    // Starts the move unless one runs; done is told when it ended while the
    // presenter still exists.
    void startMove(std::function<void()> done = {});

    // The learn-from-edits switch: without the permission it can be turned
    // off but not on.
    bool learnFromEditsEnabled() const { return actions_.accessibilityGranted() || actions_.learnFromEdits(); }
    bool showsAccessibilityNote() const { return !actions_.accessibilityGranted(); }

    bool canExport() const;
    // Import and export of a chosen file: failures go to the failure line,
    // success clears it and raises the notice (import also selects Words).
    void importFile(const std::filesystem::path& path);
    void exportFile(const std::filesystem::path& path, VocabularyFileFormat format);

private:
    VocabularyModel& model_;
    VocabularyPageActions& actions_;
    InstalledApplicationNames installed_;
    std::string locale_;
    VocabularyTab tab_ = VocabularyTab::words;
    std::string filter_;
    std::optional<std::string> failure_;
    std::optional<std::string> hiddenSuggestionKey_;
    // A removed word with where it stood: its index and the word after it.
    struct Removal {
        core::VocabularyEntry word;
        std::size_t index = 0;
        std::optional<base::UUID> follower;
    };
    std::vector<Removal> removals_;  // the last removed at the back
    std::optional<std::pair<std::vector<AppRule>, std::set<std::string>>> scopeNameInputs_;
    std::map<std::string, std::string> scopeNames_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vantoril::app
