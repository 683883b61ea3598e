/*
 * Logs each history command as a line of text and passes deletes and clears on to the model it was
 * given, so a test can check both the calls and their effect. Retrying and fixing a word are
 * logged but change nothing. The three queries answer from public fields or a fixed name and leave
 * no line in the log.
 */
#pragma once
// A stand-in for the central store's history actions: writes down each
// call, and deletes and clears through the real history model as the store
// does.
#include <optional>
#include <string>
#include <vector>

#include "app/history/history_model.h"
#include "app/presenters/history_actions.h"

namespace vantoril::testing {

class RecordingHistoryActions : public app::HistoryActions {
public:
    // Keeps a reference, so the model must outlive this object.
    explicit RecordingHistoryActions(app::HistoryModel& model) : model_(model) {}

    void deleteHistory(const base::UUID& id) override {
        // Logged before the model changes, so code that reacts to the change already finds the
        // line.
        calls.push_back("delete " + id.uuidString());
        model_.remove(id);
    }
    void clearHistory() override {
        calls.push_back("clear");
        model_.clearAll();
    }
    void undoClearHistory() override {
        calls.push_back("undo clear");
        model_.restoreCleared(std::nullopt);
    }
    void forgetClearedHistory() override {
        calls.push_back("forget clear");
        model_.discardCleared();
    }
    void retryHistoryTranscription(const app::HistoryEntry& entry) override {
        calls.push_back("retry " + entry.id.uuidString());
    }
    void fixWord(const app::HistoryEntry& entry) override { calls.push_back("fix " + entry.id.uuidString()); }
    bool isCaptureIdleOrFailed() const override { return idle; }
    app::HistoryLimitPreferences historyLimitPreferences() const override { return preferences; }
    std::optional<std::string> modelName(const core::SpeechModelID& id) const override {
        if (id.rawValue == "local.parakeet-tdt-v3") return "Parakeet v3";
        return std::nullopt;
    }

    std::vector<std::string> calls;
    bool idle = true;
    app::HistoryLimitPreferences preferences;

private:
    app::HistoryModel& model_;
};

}  // namespace vantoril::testing
