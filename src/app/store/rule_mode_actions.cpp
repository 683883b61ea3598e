// The user's changes to per-application rules, custom modes and the global
// shortcut, and the move of rule phrase corrections into the vocabulary.

#include <utility>

#include "app/store/app_store.h"
#include "app/stores/capture_mode_store_error.h"
#include "app/vocabulary/vocabulary_errors.h"
#include "base/concurrency/cancellation.h"
#include "base/concurrency/task.h"
#include "base/log/logger.h"
#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "core/models/raw_enum.h"
#include "core/vocabulary/vocabulary_rules.h"
#include "base/error/error.h"
#include "app/models/application_identity.h"

namespace vantoril::app {

namespace {

// Built at the first call and shared by later ones; the language makes the initialisation of a
// local static safe across threads.
const base::Logger& vocabularyLog() {
    static const base::Logger log(std::string(kApplicationID), "vocabulary");
    return log;
}

// The same form when case, accents, width and surrounding white space are
// ignored.
bool sameForm(std::string_view a, std::string_view b) {
    // For example, " Café" and "cafe" are the same form.
    return base::text::foldedEquals(base::text::trimmed(a), base::text::trimmed(b),
                                    base::text::FoldOptions{true, true, true});
}

// Waits for the previous step and then runs the blocking work in a task of its own. An exception
// is put into failure instead of leaving the coroutine, and ran becomes true even then. So ran
// false means the work never started, because this step was cancelled while waiting. The arguments
// are taken by value, as they must outlive the caller's frame.
base::Async<void> queuedStep(std::shared_ptr<StoreTask> previous, std::function<void()> blocking,
                             std::shared_ptr<std::exception_ptr> failure, std::shared_ptr<bool> ran) {
    auto wait = StoreTask::waitUntilDone(std::move(previous));
    co_await wait;
    if (base::isCancelled()) co_return;
    base::Task<void> work([blocking, failure] {
        try {
            blocking();
        } catch (...) {
            *failure = std::current_exception();
        }
    });
    co_await std::move(work);
    *ran = true;
}

}  // namespace

// Runs blocking work one piece at a time per slot. The slot holds the last task queued: with A
// running, B waits for A and takes the slot, then C waits for B. The caller must pass a member of
// the store, as the slot has to outlast the call. It gives true when the work ran, false when it
// was cancelled or the store is gone, and rethrows what the work threw.
base::Async<bool> AppStore::runQueued(std::shared_ptr<StoreTask>& slot, std::function<void()> blocking) {
    const StoreLifetime life = lifetime();
    auto failure = std::make_shared<std::exception_ptr>();
    auto ran = std::make_shared<bool>(false);
    auto task = startTask(queuedStep(slot, std::move(blocking), failure, ran));
    slot = task;
    auto wait = StoreTask::waitUntilDone(task);
    co_await wait;
    if (life.expired() || !*ran) co_return false;
    if (*failure) std::rethrow_exception(*failure);
    co_return true;
}

// During a capture the message is shown as a notice only, so that a failed edit of a rule or mode
// does not turn the running phase into a failed one.
void AppStore::reportActionFailure(const std::string& message) {
    if (recordingPhase().isIdleOrFailed()) {
        fail(message);
    } else {
        setNotice(message);
    }
}

// MARK: - Rules

void AppStore::saveRule(AppRule rule) {
    startTask(runRuleChange(lifetime(), [rule = std::move(rule)](AppRuleStore& store) { return store.save(rule); }));
}

// The callback gets no value on success and a message on failure. It is not called once the store
// is gone, so nothing may depend on its being called.
void AppStore::saveRule(AppRule rule, std::function<void(std::optional<std::string>)> finished) {
    startTask(runRuleChange(
        lifetime(), [rule = std::move(rule)](AppRuleStore& store) { return store.save(rule); }, std::move(finished)));
}

void AppStore::deleteRule(base::UUID id) {
    startTask(runRuleChange(lifetime(), [id](AppRuleStore& store) { return store.remove(id); }));
}

// Shared path of saving and deleting a rule. The change runs in the ruleStoreWork_ queue and
// returns the whole new list, which replaces the shown rules only after success. The list travels
// through a shared pointer because the work runs in another task.
base::Async<void> AppStore::runRuleChange(StoreLifetime life, std::function<std::vector<AppRule>(AppRuleStore&)> change,
                                          std::function<void(std::optional<std::string>)> finished) {
    AppRuleStore* store = deps_.ruleStore;
    if (life.expired()) co_return;
    if (!store) {
        if (finished) finished(std::string("Rules cannot be saved right now."));
        co_return;
    }
    auto result = std::make_shared<std::vector<AppRule>>();
    try {
        auto queued = runQueued(ruleStoreWork_, [store, change, result] { *result = change(*store); });
        if (!co_await queued) {
            if (!life.expired() && finished) finished(std::string("The rule was not saved."));
            co_return;
        }
    } catch (...) {
        if (life.expired()) co_return;
        // The store kept its list as the file holds it; the page stays so.
        warnNotSaved(DataFile::rules, store->fileURL(), std::current_exception());
        if (finished) finished(base::describe(std::current_exception()));
        co_return;
    }
    // A successful write takes back an earlier not-saved warning. The files set aside are reported
    // after that, so their warnings are not withdrawn with it.
    withdrawNotSaved(DataFile::rules);
    if (auto aside = store->setAsideFile()) warnKeptAside(DataFile::rules, *aside);
    if (auto aside = store->takeKeptAsideAtSave()) warnKeptAsideAtSave(store->fileURL(), *aside);
    setRules(std::move(*result));
    if (finished) finished(std::nullopt);
}

// MARK: - Modes

void AppStore::saveMode(CaptureModeProfile profile) {
    auto change = [profile](CaptureModeStore& store) { return store.save(profile); };
    // Runs only after a successful save. If the saved profile is the selected one, its base mode
    // may have changed, so the preference is brought into line before applyInteractionPreferences
    // runs.
    auto after = [this, profile] {
        if (preferences().selectedModeProfileID() == profile.id) preferences().setMode(profile.baseMode);
        applyInteractionPreferences();
        setNotice("Mode saved");
    };
    startTask(runModeChange(lifetime(), change, after));
}

void AppStore::deleteMode(const CaptureModeProfile& profile) {
    // Refused before the selection is touched, and with the store's own error text, so the wording
    // is the same wherever the refusal comes from.
    if (profile.isBuiltIn()) {
        setNotice(CaptureModeStoreError(CaptureModeStoreError::Kind::protectedMode).what());
        return;
    }
    // The selection moves at once, whatever the removal's outcome.
    if (preferences().selectedModeProfileID() == profile.id) {
        // Falls back to the built-in mode with the same base: a custom mode based on meeting gives
        // way to the built-in prefix followed by the name of meeting.
        selectModeProfile(std::string(CaptureModeProfile::builtInPrefix) +
                          std::string(core::toString(profile.baseMode)));
    }
    auto change = [id = profile.id](CaptureModeStore& store) { return store.remove(id); };
    auto after = [this] {
        applyInteractionPreferences();
        setNotice("Mode deleted");
    };
    startTask(runModeChange(lifetime(), change, after));
}

// Mode counterpart of runRuleChange, with its own queue. The after step runs last, when the new
// list is already in place, and is skipped when the change failed, was cancelled or has no mode
// store to work on.
base::Async<void> AppStore::runModeChange(StoreLifetime life,
                                          std::function<std::vector<CaptureModeProfile>(CaptureModeStore&)> change,
                                          std::function<void()> after) {
    CaptureModeStore* store = deps_.modeStore;
    if (life.expired() || !store) co_return;
    auto result = std::make_shared<std::vector<CaptureModeProfile>>();
    try {
        auto queued = runQueued(modeStoreWork_, [store, change, result] { *result = change(*store); });
        if (!co_await queued) co_return;
    } catch (const CaptureModeStoreError& refused) {
        // The user's to fix (a blank name, a built-in mode): nothing was written.
        if (!life.expired()) reportActionFailure(refused.what());
        co_return;
    } catch (...) {
        // The store kept its list as the file holds it; the page stays so.
        if (!life.expired()) warnNotSaved(DataFile::modes, store->fileURL(), std::current_exception());
        co_return;
    }
    withdrawNotSaved(DataFile::modes);
    if (auto aside = store->setAsideFile()) warnKeptAside(DataFile::modes, *aside);
    if (auto aside = store->takeKeptAsideAtSave()) warnKeptAsideAtSave(store->fileURL(), *aside);
    setCustomModes(std::move(*result));
    after();
}

// MARK: - Rule corrections into the vocabulary

base::Async<void> AppStore::moveRuleAliasesIntoVocabulary() {
    // Turns the phrase corrections of the rules into vocabulary entries and takes them out of the
    // rules. The vocabulary is saved first and the rules after it, so a stop in between leaves a
    // correction in both places instead of in neither.
    const StoreLifetime life = lifetime();
    VocabularyModel* vocabulary = deps_.vocabularyModel;
    if (!vocabulary) co_return;
    const std::vector<AppRule> currentRules = rules();
    std::vector<core::VocabularyEntry> candidates;
    const base::Date created = now();
    for (const auto& rule : currentRules) {
        // Each alias becomes one entry limited to the rule's application: spoken "jason", written
        // "JSON" gives the term "JSON" heard as "jason". The scope keeps the correction from
        // spreading to other applications.
        for (const auto& alias : rule.aliases) {
            core::VocabularyEntry entry;
            entry.id = base::UUID::random();
            entry.term = alias.written;
            entry.heardAs = {alias.spoken};
            entry.scope = core::VocabularyScope::bundles({rule.bundleIdentifier});
            entry.source = core::VocabularySource::imported;
            entry.createdAt = created;
            entry.useCount = 0;
            candidates.push_back(std::move(entry));
        }
    }
    if (candidates.empty()) co_return;

    const std::vector<core::VocabularyEntry> prior = vocabulary->entries();
    std::set<base::UUID> existingIDs;
    for (const auto& entry : prior) existingIDs.insert(entry.id);
    std::vector<core::VocabularyEntry> merged = core::VocabularyRules::merging(candidates, prior);

    // A rule keeps only the aliases no entry covers; a covering entry scoped
    // to applications gains the rule's one.
    std::vector<AppRule> rulesToSave;
    for (const auto& rule : currentRules) {
        if (rule.aliases.empty()) continue;
        AppRule kept = rule;
        kept.aliases.clear();
        for (const auto& alias : rule.aliases) {
            // An entry covers an alias when its term matches the written form and one of its heard
            // forms matches the spoken one. A matching term alone is not enough, since the
            // correction would then be lost.
            auto covering = std::find_if(merged.begin(), merged.end(), [&](const core::VocabularyEntry& entry) {
                if (!sameForm(entry.term, alias.written)) return false;
                return std::any_of(entry.heardAs.begin(), entry.heardAs.end(),
                                   [&](const std::string& form) { return sameForm(form, alias.spoken); });
            });
            if (covering == merged.end()) {
                kept.aliases.push_back(alias);
                continue;
            }
            // If the covering entry is scoped to application A and the rule is for B, the entry
            // ends up with both. An entry with another kind of scope is left as it is.
            if (covering->scope.kind == core::VocabularyScope::Kind::bundles) {
                covering->scope.bundleIdentifiers.insert(rule.bundleIdentifier);
            }
        }
        rulesToSave.push_back(std::move(kept));
    }
    // New entries that took no form (another entry owns it) are dropped.
    std::erase_if(merged, [&](const core::VocabularyEntry& entry) {
        // The ids taken before the merge tell new entries from old ones. An entry the user already
        // had stays even without a heard form.
        return existingIDs.count(entry.id) == 0 && entry.heardAs.empty();
    });
    std::vector<core::VocabularyEntry> validated = core::VocabularyRules::validate(merged);

    vocabulary->setEntries(std::move(validated));
    VocabularyModel::SaveTask save = vocabulary->persist();
    const bool saved = co_await *save;
    if (life.expired()) co_return;
    if (!saved) {
        // The new entries were set in memory before the save, so a failed save puts the prior list
        // back. No rule has been changed at this point.
        vocabulary->setEntries(prior);
        throw VocabularyPersistenceError::vocabularyNotSaved();
    }

    // Rules are saved one by one through the same queue as the user's own edits. The first failure
    // ends the loop: rules already saved stay changed, the others keep their aliases, and the
    // vocabulary keeps the new entries.
    for (const auto& rule : rulesToSave) {
        AppRuleStore* store = deps_.ruleStore;
        if (!store) break;
        auto result = std::make_shared<std::vector<AppRule>>();
        try {
            auto queued = runQueued(ruleStoreWork_, [store, rule, result] { *result = store->save(rule); });
            if (!co_await queued) co_return;
        } catch (...) {
            vocabularyLog().error("App rule save failed while moving phrase corrections");
            if (!life.expired()) warnNotSaved(DataFile::rules, store->fileURL(), std::current_exception());
            throw VocabularyPersistenceError::rulesNotSaved();
        }
        withdrawNotSaved(DataFile::rules);
        if (auto aside = store->takeKeptAsideAtSave()) warnKeptAsideAtSave(store->fileURL(), *aside);
        setRules(std::move(*result));
    }
}

// MARK: - Shortcut recording

void AppStore::beginShortcutRecording() {
    // Ignored while a shortcut is already being recorded or a capture is in progress, which still
    // needs the monitor.
    if (isRecordingShortcut() || !recordingPhase().isIdleOrFailed()) return;
    setRecordingShortcut(true);
    // With the monitor removed, pressing the present shortcut while choosing a new one does not
    // start a dictation.
    if (deps_.hotkeyMonitor) deps_.hotkeyMonitor->uninstall();
}

void AppStore::finishShortcutRecording(const GlobalShortcut& shortcut) {
    // Stored before applyInteractionPreferences runs, so that call finds the new shortcut.
    preferences().setGlobalShortcut(shortcut);
    setRecordingShortcut(false);
    applyInteractionPreferences();
    setNotice("Shortcut updated");
}

// Leaves shortcut recording without a new choice; the stored shortcut is not touched.
void AppStore::clearRecordingShortcut() {
    setRecordingShortcut(false);
    applyInteractionPreferences();
}

}  // namespace vantoril::app
