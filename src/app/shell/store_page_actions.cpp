/*
 * Carries out what the history and home pages ask for by forwarding to the history model, the
 * store and the navigation callback. An exception from a removal ends up as the store's notice
 * instead of reaching the page. Moves to another page first set what that page is to work on, then
 * navigate.
 */
#include "app/shell/store_page_actions.h"

#include "core/catalog/vantoril_models.h"

namespace vantoril::app {

void StorePageActions::deleteHistory(const base::UUID& id) {
    try {
        history_.remove(id);
    } catch (const std::exception& error) {
        store_.setNotice(error.what());
    }
}

void StorePageActions::clearHistory() {
    try {
        history_.removeAll();
    } catch (const std::exception& error) {
        store_.setNotice(error.what());
    }
}

void StorePageActions::retryHistoryTranscription(const HistoryEntry&) {
    store_.setNotice("Transcribing a recording again is not available yet.");
}

void StorePageActions::fixWord(const HistoryEntry& entry) {
    // Set before navigating: AppStore::setDestination clears a pending entry for every page except
    // vocabulary, so it outlasts this move.
    store_.setPendingFixWordEntry(entry);
    openPage_(AppDestination::vocabulary);
}

bool StorePageActions::isCaptureIdleOrFailed() const { return store_.recordingPhase().isIdleOrFailed(); }

HistoryLimitPreferences StorePageActions::historyLimitPreferences() const {
    const auto& preferences = store_.preferences();
    return {preferences.unlimitedHistory(), static_cast<int>(preferences.historyEntryLimit())};
}

std::optional<std::string> StorePageActions::modelName(const core::SpeechModelID& id) const {
    // An ID the catalog does not know gives no name.
    if (auto descriptor = core::VantorilModels::descriptor(id)) return descriptor->name;
    return std::nullopt;
}

void StorePageActions::openInHistory(const base::UUID& id) {
    history_.setSelectedID(id);
    openPage_(AppDestination::history);
}

void StorePageActions::openHistoryPage() { openPage_(AppDestination::history); }

void StorePageActions::showNotice(const std::string& text) { store_.setNotice(text); }

}  // namespace vantoril::app
