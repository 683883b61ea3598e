#pragma once
// The central store as the vocabulary page calls it. Lives on the GUI
// thread with the store it wraps; a move of rule corrections it starts runs
// on the store's executor and marks the vocabulary model while it runs, so
// a second one cannot start from any page.
#include <functional>
#include <memory>

#include "app/presenters/vocabulary_page_actions.h"
#include "app/store/app_store.h"

namespace vantoril::app {

class StoreVocabularyActions final : public VocabularyPageActions {
public:
    // store, vocabulary and executor outlive this object and every move it
    // starts; historyModel and permissions may be absent. openPrivacySettings
    // shows the Privacy pane (the store keeps no pane of its own).
    StoreVocabularyActions(AppStore& store, VocabularyModel& vocabulary, base::Executor& executor,
                           HistoryModel* historyModel, PermissionCenter* permissions,
                           std::optional<std::string> ownBundleIdentifier, std::function<void()> openPrivacySettings);

    const std::vector<AppRule>& rules() const override { return store_.rules(); }
    const std::vector<HistoryEntry>& history() const override;
    std::optional<std::string> ownBundleIdentifier() const override { return ownBundleIdentifier_; }
    void showNotice(const std::string& text) override { store_.setNotice(text); }
    bool learnFromEdits() const override { return store_.preferences().learnFromEdits(); }
    void setLearnFromEdits(bool on) override { store_.preferences().setLearnFromEdits(on); }
    bool accessibilityGranted() const override;
    void openPrivacySettings() override;
    bool ruleAliasMigrationDismissed() const override { return store_.preferences().ruleAliasMigrationDismissed(); }
    void dismissRuleAliasMigration() override { store_.preferences().setRuleAliasMigrationDismissed(true); }
    bool moveRuleAliasesIntoVocabulary(std::function<void(std::optional<std::string>)> done) override;
    const std::optional<HistoryEntry>& pendingFixWordEntry() const override { return store_.pendingFixWordEntry(); }
    void clearPendingFixWordEntry() override { store_.setPendingFixWordEntry(std::nullopt); }

private:
    AppStore& store_;
    VocabularyModel& vocabulary_;
    base::Executor& executor_;
    HistoryModel* historyModel_;
    PermissionCenter* permissions_;
    std::optional<std::string> ownBundleIdentifier_;
    std::function<void()> openPrivacySettings_;
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace vantoril::app
