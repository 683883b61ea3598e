#pragma once
// What the home page's recent dictations ask of the central store. The
// store implements it; each call returns at once.
#include <string>

#include "app/history/history_entry.h"

namespace vantoril::app {

class RecentDictationActions {
public:
    virtual ~RecentDictationActions() = default;
    // Selects the entry in the history and switches to the History page.
    virtual void openInHistory(const base::UUID& id) = 0;
    // Switches to the History page, keeping its selection.
    virtual void openHistoryPage() = 0;
    // Hands the entry to the vocabulary page's Fix a word sheet.
    virtual void fixWord(const HistoryEntry& entry) = 0;
    // The short banner text of the main window ("Copied").
    virtual void showNotice(const std::string& text) = 0;
};

}  // namespace vantoril::app
