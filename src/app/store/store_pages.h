#pragma once
// The central store as the Models and Modes pages and the microphone and
// app-rule settings see it: each page's narrow interface answered by the
// store and its preferences, with the store's changes forwarded to the
// page's handler. Live on the GUI thread with the store they wrap.
#include <memory>

#include "app/presenters/app_rules_actions.h"
#include "app/presenters/models_page_actions.h"
#include "app/presenters/modes_page_actions.h"
#include "app/presenters/preferences_microphone_settings.h"
#include "app/store/app_store.h"

namespace vantoril::app {

// Forwards the store's changes of some fields to one handler.
class StoreChangeForwarder {
public:
    StoreChangeForwarder(AppStore& store, std::vector<StoreField> fields);
    ~StoreChangeForwarder();
    StoreChangeForwarder(const StoreChangeForwarder&) = delete;
    StoreChangeForwarder& operator=(const StoreChangeForwarder&) = delete;
    void setHandler(std::function<void()> handler) { handler_ = std::move(handler); }

private:
    AppStore& store_;
    StoreObservation::Token token_;
    std::function<void()> handler_;
};

class StoreModelsPage final : public ModelsPageActions {
public:
    // onOpenCloudSettings shows the pane where the cloud key is entered.
    StoreModelsPage(AppStore& store, std::function<void()> onOpenCloudSettings);
    ~StoreModelsPage() override;

    std::optional<ModelCardState> modelState(const core::SpeechModelID& id) const override;
    bool usesAutomaticModel() const override;
    core::SpeechModelID selectedModelID() const override;
    bool isBusy() const override;
    bool isCheckingCloudKey() const override;
    void download(const core::SpeechModelID& id) override;
    void pauseDownload(const core::SpeechModelID& id) override;
    void useModel(const core::SpeechModelID& id) override;
    void remove(const core::SpeechModelID& id) override;
    void verifyCloudKey() override;
    void openCloudSettings() override;
    void refreshModelStates() override;
    void cancelModelRefresh() override;
    void setChangeHandler(std::function<void()> handler) override { changes_.setHandler(std::move(handler)); }

private:
    AppStore& store_;
    std::function<void()> onOpenCloudSettings_;
    StoreChangeForwarder changes_;
    std::shared_ptr<StoreTask> refresh_;
};

class StoreModesPage final : public ModesPageActions {
public:
    explicit StoreModesPage(AppStore& store);
    std::vector<CaptureModeProfile> modeProfiles() const override { return store_.modeProfiles(); }
    std::vector<CaptureModeProfile> customModes() const override { return store_.customModes(); }
    std::string selectedModeProfileID() const override { return store_.selectedModeProfileID(); }
    void selectModeProfile(const std::string& id) override { store_.selectModeProfile(id); }
    void saveMode(const CaptureModeProfile& profile) override { store_.saveMode(profile); }
    void deleteMode(const CaptureModeProfile& profile) override { store_.deleteMode(profile); }
    void setChangeHandler(std::function<void()> handler) override { changes_.setHandler(std::move(handler)); }

private:
    AppStore& store_;
    StoreChangeForwarder changes_;
};

class StoreAppRulesPage final : public AppRulesActions {
public:
    explicit StoreAppRulesPage(AppStore& store);
    std::vector<AppRule> rules() const override { return store_.rules(); }
    std::optional<std::string> modeName(const std::string& profileID) const override;
    std::optional<AppRule> currentAppRule() const override { return store_.currentAppRule(); }
    void saveRule(const AppRule& rule) override { store_.saveRule(rule); }
    void deleteRule(const base::UUID& id) override { store_.deleteRule(id); }
    void setChangeHandler(std::function<void()> handler) override { changes_.setHandler(std::move(handler)); }

private:
    AppStore& store_;
    StoreChangeForwarder changes_;
};

// The microphone controls over the store's device list and the preferences.
class StoreMicrophoneSettings final : public PreferencesMicrophoneSettings {
public:
    explicit StoreMicrophoneSettings(AppStore& store);
    const std::vector<capture::AudioInputDevice>& inputDevices() const override { return store_.inputDevices(); }
    void refreshInputDevices() override { store_.refreshInputDevices(); }
    void setChangeHandler(std::function<void()> handler) { changes_.setHandler(std::move(handler)); }

private:
    AppStore& store_;
    StoreChangeForwarder changes_;
};

}  // namespace vantoril::app
