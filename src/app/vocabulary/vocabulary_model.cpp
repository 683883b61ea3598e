/*
 * Turns edits into whole candidate lists, validates them, swaps them in and writes them out in the
 * background. The edit methods copy entries_, change the copy and hand it to commitEntries; accept
 * does its own validation because it also drops a suggestion. Loads and saves are static
 * coroutines that reach the model only through a weak Life, so they can outlive it. Each save
 * awaits the one before it and the latest load, then takes its snapshot of the lists. saved_ holds
 * the last document read or written, and a failed save falls back to it.
 */
#include "app/vocabulary/vocabulary_model.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "app/vocabulary/vocabulary_errors.h"
#include "base/concurrency/task.h"
#include "base/log/logger.h"
#include "base/text/case_folding.h"
#include "core/vocabulary/vocabulary_rules.h"
#include "core/vocabulary/vocabulary_text.h"
#include "app/vocabulary/vocabulary_log.h"

namespace vantoril::app {
namespace {

using core::VocabularyEntry;
using core::VocabularyRules;
using core::VocabularyScope;
using core::VocabularySuggestion;

// Equal after trimming, ignoring case, diacritics and character width.
bool matches(std::string_view a, std::string_view b) {
    // With these options " Café" and "CAFE" count as the same text.
    return base::text::foldedEquals(core::vocabulary_text::trimmed(a), core::vocabulary_text::trimmed(b),
                                    {.caseInsensitive = true, .diacriticInsensitive = true, .widthInsensitive = true});
}

bool hasForm(const VocabularyEntry& entry, std::string_view form) {
    return std::any_of(entry.heardAs.begin(), entry.heardAs.end(),
                       [&](const std::string& h) { return matches(h, form); });
}

// Both app-limited: limited to both sets of apps; anything else: everywhere.
VocabularyScope widened(const VocabularyScope& current, const VocabularyScope& added) {
    // Bundles {a, b} widened by {b, c} give {a, b, c}; the set drops the duplicate.
    if (current.kind == VocabularyScope::Kind::bundles && added.kind == VocabularyScope::Kind::bundles) {
        std::set<std::string> all = current.bundleIdentifiers;
        all.insert(added.bundleIdentifiers.begin(), added.bundleIdentifiers.end());
        return VocabularyScope::bundles(std::move(all));
    }
    return VocabularyScope::everywhere();
}

}  // namespace

// life_ carries the pointer back to this model; coroutines get weak copies of it and must lock one
// before touching the model.
VocabularyModel::VocabularyModel(std::shared_ptr<VocabularyStore> store, base::Executor& executor,
                                 std::function<base::Date()> now)
    : store_(std::move(store)), executor_(executor), now_(std::move(now)), life_(std::make_shared<Life>(Life{this})) {}

// life_ is declared last and so destroyed first; from then on lock() yields null in any load or
// save still running.
VocabularyModel::~VocabularyModel() = default;

// The observer runs after the move, so it reads the new list through entries(). Nothing is saved
// here.
void VocabularyModel::setEntries(std::vector<VocabularyEntry> entries) {
    if (entries == entries_) return;
    entries_ = std::move(entries);
    if (onEntries_) onEntries_();
}

void VocabularyModel::setSuggestions(std::vector<VocabularySuggestion> suggestions) {
    if (suggestions == suggestions_) return;
    suggestions_ = std::move(suggestions);
    notifySuggestions();
}

void VocabularyModel::setDismissedSuggestionKeys(std::set<std::string> keys) {
    if (keys == dismissedKeys_) return;
    dismissedKeys_ = std::move(keys);
    if (onDismissedKeys_) onDismissedKeys_();
}

void VocabularyModel::notifySuggestions() {
    if (onSuggestions_) onSuggestions_();
}

// The read starts at once, whether or not the caller awaits the result. Keeping it in loadTask_
// lets saves started later await the same task.
base::Async<void> VocabularyModel::load() {
    auto loading = std::make_shared<base::Async<void>>(runLoad(life_, store_));
    loading->start(executor_);
    loadTask_ = loading;
    return awaitLoad(std::move(loading));
}

// The shared pointer lives in this coroutine's frame, so the read outlasts the model or a second
// load() that replaces loadTask_. A read error is rethrown here to the caller.
base::Async<void> VocabularyModel::awaitLoad(std::shared_ptr<base::Async<void>> loading) { co_await *loading; }

base::Async<void> VocabularyModel::runLoad(std::weak_ptr<Life> life, std::shared_ptr<VocabularyStore> store) {
    base::Task<core::VocabularyDocument> reading([store] { return store->load(); });
    core::VocabularyDocument document = co_await std::move(reading);
    // The model may have been destroyed during the read, so it is looked up only now. A read that
    // throws never gets this far and leaves the lists alone.
    std::shared_ptr<Life> alive = life.lock();
    if (!alive) co_return;
    VocabularyModel& model = *alive->model;
    // Must be copied before the next lines move the lists out of document, or a failed save would
    // restore empty ones.
    model.saved_ = document;
    model.setEntries(std::move(document.entries));
    model.setSuggestions(std::move(document.suggestions));
    model.setDismissedSuggestionKeys(
        std::set<std::string>(document.dismissedSuggestionKeys.begin(), document.dismissedSuggestionKeys.end()));
}

// validate throws before anything is assigned, which keeps the current list on a rejected edit. A
// candidate equal to the current list notifies nobody but is still saved.
void VocabularyModel::commitEntries(const std::vector<VocabularyEntry>& candidate) {
    std::vector<VocabularyEntry> validated = VocabularyRules::validate(candidate);
    setEntries(std::move(validated));
    persist();
}

void VocabularyModel::update(const VocabularyEntry& entry) {
    std::vector<VocabularyEntry> next = entries_;
    auto found = std::find_if(next.begin(), next.end(), [&](const VocabularyEntry& e) { return e.id == entry.id; });
    // Overwriting in place keeps the word's position in the list.
    if (found != next.end()) {
        *found = entry;
    } else {
        next.push_back(entry);
    }
    commitEntries(next);
}

void VocabularyModel::remove(const base::UUID& id) {
    std::vector<VocabularyEntry> next = entries_;
    std::erase_if(next, [&](const VocabularyEntry& e) { return e.id == id; });
    commitEntries(next);
}

bool VocabularyModel::beginMovingRuleAliases() {
    if (movingRuleAliases_) return false;
    movingRuleAliases_ = true;
    if (onMoving_) onMoving_();
    return true;
}

void VocabularyModel::endMovingRuleAliases() {
    if (!movingRuleAliases_) return;
    movingRuleAliases_ = false;
    if (onMoving_) onMoving_();
}

void VocabularyModel::append(const VocabularyEntry& entry) {
    std::vector<VocabularyEntry> next = entries_;
    next.push_back(entry);
    commitEntries(next);
}

void VocabularyModel::insert(const VocabularyEntry& entry, std::size_t position) {
    std::vector<VocabularyEntry> next = entries_;
    // The position is clamped: with 3 words, position 7 inserts at index 3, the end.
    next.insert(next.begin() + static_cast<std::ptrdiff_t>(std::min(position, next.size())), entry);
    commitEntries(next);
}

void VocabularyModel::accept(const VocabularySuggestion& suggestion, const VocabularyScope& scope) {
    VocabularyEntry learned(base::UUID::random(), suggestion.term, {suggestion.heardAs}, scope,
                            core::VocabularySource::learned, now_(), 0);
    // Merging may add the new word or fold its form into an existing one, so the result is
    // searched by id and by term.
    std::vector<VocabularyEntry> merged = VocabularyRules::merging({learned}, entries_);

    auto target = std::find_if(merged.begin(), merged.end(), [&](const VocabularyEntry& e) {
        return e.id == learned.id || matches(e.term, suggestion.term);
    });
    // The form did not arrive at its word. If another word holds it, that is the conflict
    // reported; otherwise the word is taken to be full.
    if (target == merged.end() || !hasForm(*target, suggestion.heardAs)) {
        for (auto it = merged.begin(); it != merged.end(); ++it) {
            if (it != target && hasForm(*it, suggestion.heardAs)) throw VocabularySuggestionError::heardAsInUse();
        }
        throw VocabularySuggestionError::heardAsLimitReached(VocabularyRules::maximumHeardAsPerEntry);
    }
    target->scope = widened(target->scope, scope);
    // Last step that can throw; the model's own lists are changed only below it.
    std::vector<VocabularyEntry> validated = VocabularyRules::validate(merged);

    // The suggestion may be an element of the list being erased from.
    const std::string key = suggestion.key;
    std::erase_if(suggestions_, [&](const VocabularySuggestion& s) { return s.key == key; });
    notifySuggestions();
    setEntries(std::move(validated));
    persist();
}

void VocabularyModel::dismiss(const VocabularySuggestion& suggestion) {
    // The suggestion may be an element of the list being erased from.
    const std::string key = suggestion.key;
    // insert reports true only for a new key, so dismissing the same suggestion twice tells the
    // key observer once.
    if (dismissedKeys_.insert(key).second && onDismissedKeys_) onDismissedKeys_();
    std::erase_if(suggestions_, [&](const VocabularySuggestion& s) { return s.key == key; });
    notifySuggestions();
    persist();
}

// Builds the key of every form and term pair, so a correction the vocabulary already covers is not
// suggested again.
bool VocabularyModel::maps(const std::string& key) const {
    for (const VocabularyEntry& entry : entries_) {
        for (const std::string& form : entry.heardAs) {
            if (VocabularySuggestion::keyFor(form, entry.term) == key) return true;
        }
    }
    return false;
}

void VocabularyModel::recordSuggestions(const InsertionEditReport& report) {
    bool changed = false;
    for (const core::VocabularyCorrection& correction : report.corrections) {
        std::string key = VocabularySuggestion::keyFor(correction.heardAs, correction.term);
        if (dismissedKeys_.contains(key) || maps(key)) continue;
        changed = true;
        auto known = std::find_if(suggestions_.begin(), suggestions_.end(),
                                  [&](const VocabularySuggestion& s) { return s.key == key; });
        if (known != suggestions_.end()) {
            // Moved out before the erase destroys it, and erased before the insert, which would
            // invalidate the iterator.
            VocabularySuggestion seen = std::move(*known);
            suggestions_.erase(known);
            seen.count += 1;
            seen.lastSeen = now_();
            suggestions_.insert(suggestions_.begin(), std::move(seen));
        } else {
            suggestions_.insert(suggestions_.begin(),
                                VocabularySuggestion(base::UUID::random(), correction.heardAs, correction.term,
                                                     report.bundleIdentifier, report.applicationName, 1, now_()));
        }
    }
    if (!changed) return;
    // Newest first. The sort is stable, so among equal times the correction handled last, inserted
    // at the front, stays ahead.
    std::stable_sort(
        suggestions_.begin(), suggestions_.end(),
        [](const VocabularySuggestion& a, const VocabularySuggestion& b) { return a.lastSeen > b.lastSeen; });
    // Cuts from the old end: 52 suggestions lose the two seen longest ago.
    if (suggestions_.size() > maximumSuggestions) suggestions_.resize(maximumSuggestions);
    notifySuggestions();
    persist();
}

bool VocabularyModel::recordUse(const std::vector<core::TranscriptAlias>& aliases) {
    if (aliases.empty()) return false;
    std::vector<VocabularyEntry> updated = VocabularyRules::recordingUse(aliases, entries_);
    // Unchanged counts return false, so the caller can skip a save.
    if (updated == entries_) return false;
    setEntries(std::move(updated));
    return true;
}

// Passing the current saveTask_ as the predecessor before replacing it is what chains the saves in
// order.
VocabularyModel::SaveTask VocabularyModel::persist() {
    auto task = std::make_shared<base::Async<bool>>(runSave(life_, saveTask_, loadTask_, store_));
    task->start(executor_);
    saveTask_ = task;
    return task;
}

base::Async<bool> VocabularyModel::runSave(std::weak_ptr<Life> life, SaveTask previous,
                                           std::shared_ptr<base::Async<void>> loading,
                                           std::shared_ptr<VocabularyStore> store) {
    if (previous) co_await *previous;  // never throws: a save yields its failure as false
    if (loading) {
        try {
            co_await *loading;
        } catch (...) {
            // A failed load protects the file in the store; the save goes on.
        }
    }
    core::VocabularyDocument document;
    {
        // The strong reference is confined to this block. Held across the write below, it would
        // keep Life alive after the model and leave its pointer dangling.
        std::shared_ptr<Life> alive = life.lock();
        if (!alive) co_return false;
        const VocabularyModel& model = *alive->model;
        document.entries = model.entries_;
        document.suggestions = model.suggestions_;
        document.dismissedSuggestionKeys.assign(model.dismissedKeys_.begin(), model.dismissedKeys_.end());
    }
    using Path = std::optional<std::filesystem::path>;
    Path setAside;
    Path inTheWay;
    std::exception_ptr failure;
    try {
        // The task works on its own copy of the document, because the original is moved into
        // saved_ afterwards. The kept-aside path is fetched in the same task, right after the
        // save.
        base::Task<std::pair<Path, Path>> writing([store, document] {
            Path aside = store->save(document);
            return std::pair(std::move(aside), store->takeKeptAsideAtSave());
        });
        std::tie(setAside, inTheWay) = co_await std::move(writing);
    } catch (...) {
        failure = std::current_exception();
    }
    // Locked again because the model may have gone during the write; the file's result is still
    // returned without it.
    std::shared_ptr<Life> alive = life.lock();
    VocabularyModel* model = alive ? alive->model : nullptr;
    if (!failure) {
        if (!model) co_return true;
        // Records what was written, not the current lists, which may have changed during the
        // write.
        model->saved_ = std::move(document);
        if (setAside && model->onSetAside) model->onSetAside(*setAside);
        if (inTheWay && model->onKeptAsideAtSave) model->onKeptAsideAtSave(*inTheWay);
        if (model->onSaved) model->onSaved();
        co_return true;
    }
    vocabularyLog().error("Vocabulary save failed");
    if (model) {
        // Restoring comes before the callback, so onSaveFailure sees the lists already put back. A
        // save queued behind this one then writes those restored lists.
        model->restoreSaved();
        if (model->onSaveFailure)
            model->onSaveFailure(VocabularyPersistenceError::vocabularyNotSaved().what(), failure);
    }
    co_return false;
}

// Goes through the setters, so only observers of lists that really differ are called. saved_ is
// copied and stays ready for another failure.
void VocabularyModel::restoreSaved() {
    setEntries(saved_.entries);
    setSuggestions(saved_.suggestions);
    setDismissedSuggestionKeys(
        std::set<std::string>(saved_.dismissedSuggestionKeys.begin(), saved_.dismissedSuggestionKeys.end()));
}

// Rules with 2, 0 and 3 aliases give 5; no rules give 0.
std::size_t VocabularyModel::ruleAliasCount(const std::vector<AppRule>& rules) {
    std::size_t count = 0;
    for (const AppRule& rule : rules) count += rule.aliases.size();
    return count;
}

}  // namespace vantoril::app
