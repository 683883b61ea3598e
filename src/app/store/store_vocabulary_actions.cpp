/*
 * Serves the vocabulary page from the store, the history model and the permissions, and runs the
 * move of rule aliases. The move marks the vocabulary model, runs as a coroutine on the executor,
 * then clears the mark and reports through `done`. It holds only a weak pointer to `alive_`, so it
 * can tell when the adapter has gone.
 */
#include "app/store/store_vocabulary_actions.h"

#include "base/error/error.h"

namespace vantoril::app {

namespace {

// history() returns a reference, so the empty list needs static storage to outlive the call.
const std::vector<HistoryEntry>& noHistory() {
    static const std::vector<HistoryEntry> empty;
    return empty;
}

// The adapter goes before the store and the model do, so while it lives
// both are there to be told the outcome.
base::Async<void> runRuleAliasMove(std::weak_ptr<const bool> alive, AppStore& store, VocabularyModel& vocabulary,
                                   std::function<void(std::optional<std::string>)> done) {
    std::optional<std::string> failure;
    try {
        co_await store.moveRuleAliasesIntoVocabulary();
    } catch (...) {
        failure = base::describe(std::current_exception());
    }
    // This check belongs after the await, since the adapter may go during it. In that case `done`
    // is not called and neither reference is touched again.
    if (alive.expired()) co_return;
    // The mark is cleared on failure too, and before `done` runs, so the callback may begin
    // another move.
    vocabulary.endMovingRuleAliases();
    if (!failure) store.setNotice(std::string("Corrections moved"));
    if (done) done(std::move(failure));
}

}  // namespace

StoreVocabularyActions::StoreVocabularyActions(AppStore& store, VocabularyModel& vocabulary, base::Executor& executor,
                                               HistoryModel* historyModel, PermissionCenter* permissions,
                                               std::optional<std::string> ownBundleIdentifier,
                                               std::function<void()> openPrivacySettings)
    : store_(store),
      vocabulary_(vocabulary),
      executor_(executor),
      historyModel_(historyModel),
      permissions_(permissions),
      ownBundleIdentifier_(std::move(ownBundleIdentifier)),
      openPrivacySettings_(std::move(openPrivacySettings)) {}

const std::vector<HistoryEntry>& StoreVocabularyActions::history() const {
    return historyModel_ ? historyModel_->entries() : noHistory();
}

bool StoreVocabularyActions::accessibilityGranted() const {
    // Without a permission centre the answer is false.
    return permissions_ && permissions_->accessibility() == PermissionState::granted;
}

void StoreVocabularyActions::openPrivacySettings() {
    if (openPrivacySettings_) openPrivacySettings_();
}

bool StoreVocabularyActions::moveRuleAliasesIntoVocabulary(std::function<void(std::optional<std::string>)> done) {
    // On false `done` is dropped uncalled, so the caller must not wait for it. True means only
    // that the move was started; its outcome reaches `done`, with nullopt for success.
    if (!vocabulary_.beginMovingRuleAliases()) return false;
    auto move = runRuleAliasMove(alive_, store_, vocabulary_, std::move(done));
    move.start(executor_);
    return true;
}

}  // namespace vantoril::app
