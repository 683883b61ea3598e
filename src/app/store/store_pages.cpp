/*
 * Answers the pages' questions from the store's current values and hands their actions back to the
 * store. In the other direction, each page owns a forwarder that observes the store and calls the
 * page's handler when one of its chosen fields changes. The handler is not told which field it
 * was, so the page has to read its values again. The models page also holds the refresh task it
 * started last, so that it can cancel it.
 */
#include "app/store/store_pages.h"

#include <algorithm>

namespace vantoril::app {

StoreChangeForwarder::StoreChangeForwarder(AppStore& store, std::vector<StoreField> fields) : store_(store) {
    // The observer captures this, which is why the forwarder cannot be copied and must unregister
    // when destroyed. The handler is looked up at each change, so it may be set or replaced after
    // construction; until then changes are dropped.
    token_ = store_.observation().observe([this, fields = std::move(fields)](StoreField field) {
        if (handler_ && std::find(fields.begin(), fields.end(), field) != fields.end()) handler_();
    });
}

// Uses the store, so the store must outlive every forwarder.
StoreChangeForwarder::~StoreChangeForwarder() { store_.observation().stopObserving(token_); }

// MARK: - Models

StoreModelsPage::StoreModelsPage(AppStore& store, std::function<void()> onOpenCloudSettings)
    : store_(store),
      onOpenCloudSettings_(std::move(onOpenCloudSettings)),
      changes_(store, {StoreField::modelStates, StoreField::downloadTasks, StoreField::recordingPhase,
                       StoreField::openAICredentialState, StoreField::preferences}) {}

// A refresh still running is cancelled when the page goes away, before the forwarder unregisters.
StoreModelsPage::~StoreModelsPage() { cancelModelRefresh(); }

std::optional<ModelCardState> StoreModelsPage::modelState(const core::SpeechModelID& id) const {
    const auto found = store_.modelStates().find(id);
    if (found == store_.modelStates().end()) return std::nullopt;
    using Kind = ModelRuntimeState::Status::Kind;
    const auto& status = found->second.status;
    ModelCardState state;
    // Set before the status is translated, so the size is reported whatever the kind.
    state.installedBytes = found->second.installedBytes;
    switch (status.kind()) {
        case Kind::checking: state.status.kind = ModelCardStatus::Kind::checking; break;
        case Kind::notInstalled: state.status.kind = ModelCardStatus::Kind::notInstalled; break;
        case Kind::configured: state.status.kind = ModelCardStatus::Kind::configured; break;
        case Kind::ready: state.status.kind = ModelCardStatus::Kind::ready; break;
        case Kind::researchOnly: state.status.kind = ModelCardStatus::Kind::researchOnly; break;
        case Kind::downloading:
            // Only a download carries progress: at 0.4 the card gets 0.4 and the message, while a
            // failure gets 0 and its message.
            state.status = {ModelCardStatus::Kind::downloading, status.fraction(), status.message()};
            break;
        case Kind::failed: state.status = {ModelCardStatus::Kind::failed, 0, status.message()}; break;
    }
    return state;
}

bool StoreModelsPage::usesAutomaticModel() const { return store_.preferences().usesAutomaticModel(); }
core::SpeechModelID StoreModelsPage::selectedModelID() const { return store_.preferences().selectedModelID(); }
// A failed capture does not count as busy, so only a phase that is neither idle nor failed does.
bool StoreModelsPage::isBusy() const { return !store_.recordingPhase().isIdleOrFailed(); }
bool StoreModelsPage::isCheckingCloudKey() const {
    return store_.openAICredentialState().kind() == OpenAICredentialState::Kind::checking;
}
void StoreModelsPage::download(const core::SpeechModelID& id) { store_.download(id); }

void StoreModelsPage::pauseDownload(const core::SpeechModelID& id) {
    const auto found = store_.downloadTasks().find(id);
    // Pausing is cancelling the task. A model without an entry, or with an empty task pointer, is
    // left alone, and the entry itself is not removed here.
    if (found != store_.downloadTasks().end() && found->second) found->second->cancel();
}

void StoreModelsPage::useModel(const core::SpeechModelID& id) { store_.useModel(id); }
void StoreModelsPage::remove(const core::SpeechModelID& id) { store_.remove(id); }
void StoreModelsPage::verifyCloudKey() { store_.validateOpenAIKey(); }

void StoreModelsPage::openCloudSettings() {
    if (onOpenCloudSettings_) onOpenCloudSettings_();
}

void StoreModelsPage::refreshModelStates() {
    // The earlier refresh is cancelled first, since storing the new task would drop the only
    // handle this page has on it.
    cancelModelRefresh();
    refresh_ = store_.startModelStateRefresh();
}

void StoreModelsPage::cancelModelRefresh() {
    if (refresh_) refresh_->cancel();
    // Forgetting the task makes a repeated cancel do nothing.
    refresh_.reset();
}

// MARK: - Modes, rules, microphones

StoreModesPage::StoreModesPage(AppStore& store)
    : store_(store), changes_(store, {StoreField::customModes, StoreField::preferences}) {}

// Custom modes are watched as well because the page shows mode names, which modeName looks up in
// the store.
StoreAppRulesPage::StoreAppRulesPage(AppStore& store)
    : store_(store), changes_(store, {StoreField::rules, StoreField::customModes}) {}

std::optional<std::string> StoreAppRulesPage::modeName(const std::string& profileID) const {
    auto profile = store_.modeProfile(profileID);
    if (!profile) return std::nullopt;
    return profile->name;
}

// Devices come from the store and the choices from its preferences, so changes of both are
// forwarded.
StoreMicrophoneSettings::StoreMicrophoneSettings(AppStore& store)
    : PreferencesMicrophoneSettings(store.preferences()),
      store_(store),
      changes_(store, {StoreField::inputDevices, StoreField::preferences}) {}

}  // namespace vantoril::app
