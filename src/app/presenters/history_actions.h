#pragma once
// The central store's actions and state that the History page and its
// detail use. The store implements it; every change of the history goes
// through it, and each action returns at once.
#include <optional>

#include "app/history/history_entry.h"

namespace vantoril::app {

struct HistoryLimitPreferences {
    bool unlimitedHistory = false;
    int historyEntryLimit = 500;  // 100, 250, 500, 1000, 2500, 5000 or 10000
};

class HistoryActions {
public:
    virtual ~HistoryActions() = default;

    virtual void deleteHistory(const base::UUID& id) = 0;
    // Clears every entry; the cleared entries and their recordings can be
    // put back until forgetClearedHistory() (the history model holds them).
    virtual void clearHistory() = 0;
    virtual void undoClearHistory() = 0;
    virtual void forgetClearedHistory() = 0;
    virtual void retryHistoryTranscription(const HistoryEntry& entry) = 0;
    // Hands the entry to the vocabulary page and switches to it.
    virtual void fixWord(const HistoryEntry& entry) = 0;
    // Whether no capture is under way (the recording phase is idle or failed).
    virtual bool isCaptureIdleOrFailed() const = 0;
    virtual HistoryLimitPreferences historyLimitPreferences() const = 0;
    // The catalogue name of a model, or nothing for an id it does not list.
    virtual std::optional<std::string> modelName(const core::SpeechModelID& id) const = 0;
};

}  // namespace vantoril::app
