#pragma once
// The central store's side of the vocabulary page, written down for tests:
// notices, preference writes and destination requests are recorded; a move
// of rule corrections marks the real vocabulary model as the store's
// adapter does and waits until the test finishes it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/presenters/vocabulary_page_actions.h"
#include "app/vocabulary/vocabulary_model.h"

namespace vantoril::testing {

class RecordingVocabularyActions final : public app::VocabularyPageActions {
public:
    explicit RecordingVocabularyActions(app::VocabularyModel& model) : model_(model) {}

    const std::vector<app::AppRule>& rules() const override { return rules_; }
    const std::vector<app::HistoryEntry>& history() const override { return history_; }
    std::optional<std::string> ownBundleIdentifier() const override { return own_; }
    void showNotice(const std::string& text) override { notices.push_back(text); }
    bool learnFromEdits() const override { return learnFromEdits_; }
    void setLearnFromEdits(bool on) override { learnFromEdits_ = on; }
    bool accessibilityGranted() const override { return granted_; }
    void openPrivacySettings() override { ++privacyOpenings; }
    bool ruleAliasMigrationDismissed() const override { return dismissed_; }
    void dismissRuleAliasMigration() override { dismissed_ = true; }
    bool moveRuleAliasesIntoVocabulary(std::function<void(std::optional<std::string>)> done) override {
        if (!model_.beginMovingRuleAliases()) return false;
        ++movesStarted;
        pendingMove_ = std::move(done);
        return true;
    }
    // Ends the running move as the store would.
    void finishMove(std::optional<std::string> failure) {
        auto done = std::move(pendingMove_);
        pendingMove_ = nullptr;
        model_.endMovingRuleAliases();
        if (!failure) notices.push_back("Corrections moved");
        if (done) done(std::move(failure));
    }
    const std::optional<app::HistoryEntry>& pendingFixWordEntry() const override { return pending_; }
    void clearPendingFixWordEntry() override { pending_.reset(); }

    app::VocabularyModel& model_;
    std::vector<app::AppRule> rules_;
    std::vector<app::HistoryEntry> history_;
    std::optional<std::string> own_ = std::string("org.vantoril.Vantoril");
    bool learnFromEdits_ = false;
    bool granted_ = true;
    bool dismissed_ = false;
    std::optional<app::HistoryEntry> pending_;
    std::function<void(std::optional<std::string>)> pendingMove_;
    std::vector<std::string> notices;
    int privacyOpenings = 0;
    int movesStarted = 0;
};

}  // namespace vantoril::testing
