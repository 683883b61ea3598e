#pragma once
// The one in-memory copy of the user's vocabulary: the words, the learned
// suggestions waiting for a decision and the keys of dismissed suggestions,
// with the operations the vocabulary views and the central store call.
//
// Every change of the word list validates the whole new list first (a
// VocabularyError is thrown and nothing changes), then replaces the list and
// starts a save. Saves run one after another in the order they were started;
// each writes the lists as they are when it starts. A failed save puts the
// lists back as they were last read or saved, so what the pages show is what
// the file holds, tells onSaveFailure "Vocabulary could not be saved." (and
// the store's error) and
// yields false. Saves wait for a start-up load that is still reading, so the
// file is never replaced before it was read.
//
// Bound to one thread (the GUI executor's); observers are called on it after
// the value changed. Assigning an equal list is silent; the suggestion
// operations always notify. File work runs on a task of its own; a save that
// starts after the model is gone does nothing and yields false.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/app_rule.h"
#include "app/models/insertion_edit_report.h"
#include "app/vocabulary/vocabulary_store.h"
#include "base/concurrency/coroutine.h"
#include "base/concurrency/executor.h"
#include "base/value/date.h"
#include "core/vocabulary/transcript_alias.h"
#include "core/vocabulary/vocabulary_entry.h"
#include "core/vocabulary/vocabulary_scope.h"
#include "core/vocabulary/vocabulary_suggestion.h"

namespace vantoril::app {

class VocabularyModel {
public:
    // A started save; co_await *task for its result (true when written).
    using SaveTask = std::shared_ptr<base::Async<bool>>;

    static constexpr std::size_t maximumSuggestions = 50;

    // The store is shared with pending saves, which may outlive the model.
    // The executor outlives the model and every save it starts.
    VocabularyModel(
        std::shared_ptr<VocabularyStore> store, base::Executor& executor,
        std::function<base::Date()> now = [] { return std::chrono::system_clock::now(); });
    ~VocabularyModel();
    VocabularyModel(const VocabularyModel&) = delete;
    VocabularyModel& operator=(const VocabularyModel&) = delete;

    const std::vector<core::VocabularyEntry>& entries() const noexcept { return entries_; }
    const std::vector<core::VocabularySuggestion>& suggestions() const noexcept { return suggestions_; }
    const std::set<std::string>& dismissedSuggestionKeys() const noexcept { return dismissedKeys_; }
    // Where a damaged vocabulary file was kept.
    std::optional<std::filesystem::path> setAsideFile() const { return store_->setAsideFile(); }
    const std::filesystem::path& fileURL() const noexcept { return store_->fileURL(); }

    // Direct assignments; the caller saves with persist().
    void setEntries(std::vector<core::VocabularyEntry> entries);
    void setSuggestions(std::vector<core::VocabularySuggestion> suggestions);
    void setDismissedSuggestionKeys(std::set<std::string> keys);

    void setEntriesObserver(std::function<void()> observer) { onEntries_ = std::move(observer); }
    void setSuggestionsObserver(std::function<void()> observer) { onSuggestions_ = std::move(observer); }
    void setDismissedKeysObserver(std::function<void()> observer) { onDismissedKeys_ = std::move(observer); }

    // Told the user-facing message of a failed save and the store's error
    // that caused it, after the lists were put back.
    std::function<void(const std::string& message, const std::exception_ptr& cause)> onSaveFailure;
    // Told after a save that wrote the file.
    std::function<void()> onSaved;
    // Told where a save moved an unreadable file that the load could not.
    std::function<void(const std::filesystem::path&)> onSetAside;
    // Told where a save moved what took the file's place while the
    // application ran (a folder), before it wrote the file.
    std::function<void(const std::filesystem::path&)> onKeptAsideAtSave;

    // Replaces the three lists with the stored document, as stored (neither
    // validated nor normalised). Throws the store's read error, lists unchanged.
    base::Async<void> load();

    // Replaces the entry with the same id, or appends it.
    void update(const core::VocabularyEntry& entry);
    // Removes every entry with the id; an unknown id still saves.
    void remove(const base::UUID& id);
    // Appends a new word (the central store's "add to vocabulary").
    void append(const core::VocabularyEntry& entry);
    // Puts the entry in at position, or last when position is past the end
    // (bringing back a removed word where it was).
    void insert(const core::VocabularyEntry& entry, std::size_t position);
    // Turns a suggestion into a learned word, or adds its heard-as form to
    // the word with the same term. Throws VocabularyError or
    // VocabularySuggestionError, nothing changed.
    void accept(const core::VocabularySuggestion& suggestion, const core::VocabularyScope& scope);
    void dismiss(const core::VocabularySuggestion& suggestion);
    void recordSuggestions(const InsertionEditReport& report);
    // Raises the use counts of the words whose aliases were applied; true when
    // anything changed. Does not save.
    bool recordUse(const std::vector<core::TranscriptAlias>& aliases);

    SaveTask persist();

    // The number of aliases over all app rules.
    static std::size_t ruleAliasCount(const std::vector<AppRule>& rules);

    // Whether rule aliases are being moved into the vocabulary. Kept here,
    // with the one model, so no page that comes and goes can start a second
    // move while one runs. begin returns false when one already runs.
    bool isMovingRuleAliases() const noexcept { return movingRuleAliases_; }
    bool beginMovingRuleAliases();
    void endMovingRuleAliases();
    void setMovingObserver(std::function<void()> observer) { onMoving_ = std::move(observer); }

private:
    struct Life {
        VocabularyModel* model;
    };

    static base::Async<bool> runSave(std::weak_ptr<Life> life, SaveTask previous,
                                     std::shared_ptr<base::Async<void>> loading,
                                     std::shared_ptr<VocabularyStore> store);
    static base::Async<void> runLoad(std::weak_ptr<Life> life, std::shared_ptr<VocabularyStore> store);
    static base::Async<void> awaitLoad(std::shared_ptr<base::Async<void>> loading);

    void commitEntries(const std::vector<core::VocabularyEntry>& candidate);
    // The lists as the file holds them, after a save that failed.
    void restoreSaved();
    bool maps(const std::string& key) const;
    void notifySuggestions();

    std::shared_ptr<VocabularyStore> store_;
    base::Executor& executor_;
    std::function<base::Date()> now_;
    std::vector<core::VocabularyEntry> entries_;
    std::vector<core::VocabularySuggestion> suggestions_;
    std::set<std::string> dismissedKeys_;
    // What the file holds: as last read or saved.
    core::VocabularyDocument saved_ = core::VocabularyDocument::empty();
    std::function<void()> onEntries_;
    std::function<void()> onSuggestions_;
    std::function<void()> onDismissedKeys_;
    std::function<void()> onMoving_;
    bool movingRuleAliases_ = false;
    SaveTask saveTask_;
    std::shared_ptr<base::Async<void>> loadTask_;
    std::shared_ptr<Life> life_;
};

}  // namespace vantoril::app
