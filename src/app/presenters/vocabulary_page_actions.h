#pragma once
// What the vocabulary page needs of the central store, the preferences and
// the permission centre. The store's adapter implements it; every action
// returns at once.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/history/history_entry.h"
#include "app/models/app_rule.h"

namespace vantoril::app {

class VocabularyPageActions {
public:
    virtual ~VocabularyPageActions() = default;

    virtual const std::vector<AppRule>& rules() const = 0;
    // The history, newest first.
    virtual const std::vector<HistoryEntry>& history() const = 0;
    // This application's own id, never offered as a scope.
    virtual std::optional<std::string> ownBundleIdentifier() const = 0;
    virtual void showNotice(const std::string& text) = 0;

    virtual bool learnFromEdits() const = 0;
    virtual void setLearnFromEdits(bool on) = 0;
    virtual bool accessibilityGranted() const = 0;
    // Shows the Privacy pane of the settings; asks for nothing.
    virtual void openPrivacySettings() = 0;

    virtual bool ruleAliasMigrationDismissed() const = 0;
    virtual void dismissRuleAliasMigration() = 0;
    // Starts moving the rules' phrase corrections into the vocabulary unless
    // a move already runs (false). On success it raises the notice; done
    // then receives nothing, or the failure's text.
    virtual bool moveRuleAliasesIntoVocabulary(std::function<void(std::optional<std::string>)> done) = 0;

    virtual const std::optional<HistoryEntry>& pendingFixWordEntry() const = 0;
    virtual void clearPendingFixWordEntry() = 0;
};

}  // namespace vantoril::app
