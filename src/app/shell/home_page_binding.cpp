/*
 * Feeds the home page from the store in two directions. When the page needs data it calls Source,
 * which reads the store and preferences at that moment and keeps no copy. When a store field
 * changes, the slot connected in makePage tells only the parts of the page that depend on that
 * field, without handing over a value. The history model has its own observer, set when the page
 * is made and cleared when it is destroyed.
 */
#include "app/shell/home_page_binding.h"

#include "app/shell/app_services.h"
#include "app/shell/main_window.h"
#include "app/shell/store_signals.h"
#include "app/store/store_page_actions.h"
#include "app/views/history_detail_view.h"
#include "app/views/home_page.h"
#include "core/catalog/vantoril_models.h"

namespace vantoril::app {

// Holds bare references and is itself handed to the page by reference, so the services, the store
// and the binding that owns this object must still exist for as long as a page can call it.
class HomePageBinding::Source final : public HomePageSource {
public:
    Source(AppServices& services, AppStore& store) : services_(services), store_(store) {}

    MenuCapturePhase phase() const override { return menuPhase(store_.recordingPhase()); }
    std::string failureMessage() const override { return store_.recordingPhase().message(); }

    CaptureHeaderInput captureHeader() const override {
        const AppPreferences& preferences = store_.preferences();
        CaptureHeaderInput input;
        input.phase = phase();
        input.failureMessage = failureMessage();
        input.activeMode = store_.activeMode();
        input.activeSource = store_.activeCaptureSource();
        input.activeLanguage = store_.activeLanguage();
        input.partialTranscript = store_.partialTranscript();
        input.shortcutLabel = preferences.globalShortcut().displayText();
        input.activation = preferences.activationBehavior();
        input.redRecordingIndicator = preferences.redRecordingIndicator();
        return input;
    }

    AccentStyle accent() const override {
        const AppPreferences& preferences = store_.preferences();
        return AccentStyle::forPreferences(preferences.usesSystemAccent(), preferences.accentTheme());
    }

    // Without an audio capture service the level reads as 0, the same as silence, so the caller
    // needs no separate case for it.
    float rmsLevel() const override { return services_.audioCapture ? services_.audioCapture->rmsLevel() : 0.0f; }

    HomeCards cards() const override {
        const AppPreferences& preferences = store_.preferences();
        // canSend is reached only when a diagnostics service exists; without one the last argument
        // is false.
        return HomeCards::make(store_.globalShortcutStatus(), preferences.globalShortcut().displayText(),
                               preferences.diagnosticsChoiceMade(),
                               services_.diagnostics && services_.diagnostics->canSend());
    }

    SetupBarState setupBar() const override {
        const AppPreferences& preferences = store_.preferences();
        SetupBarState state;
        // The loop runs to the end, so if two profiles shared an ID the later one would be used.
        // If none matches, state.profile keeps its default value.
        const std::string profileID = store_.selectedModeProfileID();
        for (const CaptureModeProfile& profile : store_.modeProfiles()) {
            if (profile.id == profileID) state.profile = profile;
        }
        state.language = preferences.language();
        state.timing = preferences.timing();
        state.meetingAudioSource = preferences.meetingAudioSource();
        state.inputDeviceUID = preferences.inputDeviceUID();
        state.inputDevices = store_.inputDevices();
        state.favoriteInputDeviceUIDs = preferences.favoriteInputDeviceUIDs();
        state.excludedInputDeviceUIDs = preferences.excludedInputDeviceUIDs();
        // The model shown is the one that language, mode and timing resolve to together, so a
        // change to one of the three can change it. If the catalogue has no descriptor for the
        // result, the name and the cloud flag keep their defaults.
        const auto model = core::VantorilModels::descriptor(
            preferences.resolvedModel(preferences.language(), preferences.mode(), preferences.timing()));
        if (model) {
            state.resolvedModelName = model->name;
            state.resolvedModelIsCloud = model->location == core::ModelLocation::cloud;
        }
        state.cleanDictation = preferences.cleanDictation();
        state.smartDictationCleanup = preferences.smartDictationCleanup();
        // No on-device language model is wired into the composition root.
        state.cleanerAvailable = false;
        state.captureAppContext = preferences.captureAppContext();
        state.automaticallyInsert = preferences.automaticallyInsert();
        // With app context capture turned off no rule is offered, even if the store knows a
        // current application. The second member of the candidate says whether a rule is already
        // stored for that bundle identifier.
        if (preferences.captureAppContext()) {
            if (auto rule = store_.currentAppRule()) {
                state.ruleCandidate =
                    SetupBarState::RuleCandidate{rule->applicationName, store_.hasRule(rule->bundleIdentifier)};
            }
        }
        return state;
    }

    // The model list holds only catalogue entries marked available, while the selected ID is
    // copied from preferences as it stands. Code that matches the two must therefore cope with an
    // ID that is not in the list.
    SetupBarMenus setupBarMenus() const override {
        const AppPreferences& preferences = store_.preferences();
        SetupBarMenus menus;
        menus.profiles = store_.modeProfiles();
        for (const core::SpeechModelDescriptor& model : core::VantorilModels::all()) {
            if (model.integrationStatus == core::ModelIntegrationStatus::available)
                menus.models.push_back({model.id.rawValue, model.name});
        }
        menus.selectedModelID = preferences.selectedModelID().rawValue;
        menus.usesAutomaticModel = preferences.usesAutomaticModel();
        return menus;
    }

    std::vector<CaptureModeProfile> modeProfiles() const override { return store_.modeProfiles(); }
    // Returns the whole catalogue, including models that setupBarMenus leaves out because they are
    // not marked available.
    std::vector<core::SpeechModelDescriptor> modelCatalogue() const override { return core::VantorilModels::all(); }
    void transcribeFile(const std::filesystem::path& file) override { store_.startFileTranscription(file); }
    void saveRule(const AppRule& rule, std::function<void(std::optional<std::string>)> finished) override {
        store_.saveRule(rule, std::move(finished));
    }

private:
    AppServices& services_;
    AppStore& store_;
};

HomePageBinding::HomePageBinding(AppServices& services, AppStore& store, StorePageActions& actions,
                                 const LocaleFormatting& formatting)
    : services_(services),
      store_(store),
      actions_(actions),
      formatting_(formatting),
      source_(std::make_unique<Source>(services, store)) {}

// Defined here because Source is complete only in this file; unique_ptr needs the full type to
// delete it, so a destructor defaulted in the header would not compile.
HomePageBinding::~HomePageBinding() = default;

// Builds the page, then attaches its two sources of updates: the history observer and a
// StoreSignals object parented to the page. The history model must exist, since its pointer is
// dereferenced without a check.
HomePage* HomePageBinding::makePage() {
    HistoryModel& history = *services_.historyModel;
    auto* page = new HomePage(
        *source_,
        HomeDashboardView::Sources{
            history, actions_, formatting_, [this] { return store_.preferences().globalShortcut().displayText(); },
            [] { return base::Date(std::chrono::system_clock::now()); }, services_.recordingFiles->directory(),
            [](const std::string& path) { revealInFileManager(path); }},
        actions_, actions_);
    // An earlier page has to be destroyed before this runs. Its destroyed handler clears the
    // observer, and if that came later it would remove the one set here for the new page.
    history.setEntriesObserver([page] { page->historyChanged(); });
    // The handler captures only the history model, because by the time destroyed is emitted the
    // HomePage part of the object is already gone. The model must outlive the page for this
    // reference to hold.
    QObject::connect(page, &QObject::destroyed, [&history] { history.setEntriesObserver({}); });
    // The page's own observer goes with it.
    auto* signals = new StoreSignals(store_.observation(), page);
    // Naming the page as context object ends the connection with the page, so the captured raw
    // pointer is not used after deletion.
    QObject::connect(signals, &StoreSignals::fieldChanged, page, [page](StoreField field) {
        switch (field) {
            case StoreField::recordingPhase:
                page->phaseChanged();
                page->setupBarChanged();
                break;
            case StoreField::partialTranscript:
            case StoreField::activeMode:
            case StoreField::activeLanguage:
            case StoreField::activeCaptureSource: page->captureChanged(); break;
            case StoreField::globalShortcutStatus: page->cardsChanged(); break;
            // Preferences feed captureHeader, cards and setupBar alike, so all three parts are
            // told. A new global shortcut, for example, changes the header's shortcut label and
            // the text passed to HomeCards::make.
            case StoreField::preferences:
                page->captureChanged();
                page->cardsChanged();
                page->setupBarChanged();
                break;
            case StoreField::rules:
            case StoreField::customModes:
            case StoreField::inputDevices:
            case StoreField::contextualApplication: page->setupBarChanged(); break;
            default: break;
        }
    });
    page_ = page;
    return page;
}

// page_ is a QPointer and turns null when the page is deleted, so a call made while no home page
// exists does nothing.
void HomePageBinding::editRule(const AppRule& rule) {
    if (page_) page_->openRuleEditor(rule);
}

}  // namespace vantoril::app
