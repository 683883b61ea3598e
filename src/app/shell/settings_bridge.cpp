/*
 * Stands between the settings and onboarding pages on one side and the store and system services
 * on the other, translating calls and enums. Queries are answered from the store and the services
 * at the moment of the call, so the bridge holds no copy of a setting that could go stale. Longer
 * work goes through runSettingsTask(), which detaches it and uses lifetime_ to learn whether the
 * bridge still exists. Changes in the permission and system services come back through
 * hooks_.changed. Where a service is checked and found null, a query gives a fixed answer and a
 * command does nothing.
 */
#include "app/shell/settings_bridge.h"

#include "app/delivery/dictation_cleanup.h"
#include "app/shell/app_services.h"
#include "app/shell/main_window.h"
#include "app/store/app_store.h"
#include "app/store/store_page_actions.h"
#include "core/catalog/vantoril_models.h"
#include "platform/x11/display_environment.h"

namespace vantoril::app {

namespace {

// Runs an action of the store detached; `finished` runs after it only while
// the bridge that started it still exists.
void runSettingsTask(base::Async<void> work, base::Executor& executor, std::weak_ptr<int> life,
                     std::function<void()> finished = {}) {
    // The lambda captures nothing on purpose: its parameters are stored in the coroutine frame,
    // while captures would belong to the lambda object, which is gone when this function returns
    // and the work may still be running.
    auto body = [](base::Async<void> work, std::weak_ptr<int> life,
                   std::function<void()> finished) -> base::Async<void> {
        // The catch ends before `finished` is reached, so the callback runs after a failure as
        // well as after a success.
        try {
            co_await std::move(work);
        } catch (...) {
            // The store reports its own failures as notices.
        }
        // The weak pointer does not keep the bridge alive; once the bridge has released lifetime_,
        // the callback is skipped, since it may refer to objects that went with it.
        if (finished && !life.expired()) finished();
    };
    body(std::move(work), std::move(life), std::move(finished)).start(executor);
}

// Drops the answer of work of any type, so that it fits the Async<void> that runSettingsTask()
// takes.
template <class T>
base::Async<void> awaitAnswer(base::Async<T> work) {
    (void)co_await std::move(work);
}

}  // namespace

SettingsBridge::SettingsBridge(AppServices& services, AppStore& store, StorePageActions& pageActions, Hooks hooks)
    : services_(services), store_(store), pageActions_(pageActions), hooks_(std::move(hooks)), flow_(*this) {
    // Both services share this observer. The hook is tested at each call, so a bridge made without
    // it is valid.
    auto changed = [this] {
        if (hooks_.changed) hooks_.changed();
    };
    if (services_.permissions) services_.permissions->setObserver(changed);
    if (services_.systemIntegration) services_.systemIntegration->setObserver(changed);
}

// The observers hold `this`, and the services may live longer than the bridge; without this reset
// a later change would call into a destroyed object.
SettingsBridge::~SettingsBridge() {
    if (services_.permissions) services_.permissions->setObserver({});
    if (services_.systemIntegration) services_.systemIntegration->setObserver({});
}

AppPreferences& SettingsBridge::preferences() { return store_.preferences(); }

PermissionState SettingsBridge::permission(PermissionKind kind) const {
    const PermissionCenter* center = services_.permissions.get();
    // Without a permission service the state is notDetermined, so microphoneGranted() and
    // accessibilityGranted() answer false.
    if (!center) return PermissionState::notDetermined;
    switch (kind) {
        case PermissionKind::microphone: return center->microphone();
        case PermissionKind::accessibility: return center->accessibility();
        case PermissionKind::systemAudio: return center->systemAudio();
    }
    return PermissionState::notDetermined;
}

// The three kinds take different roads: the microphone request is awaited in the background and
// its answer dropped, accessibility is asked for directly, and system audio has no request here,
// so its settings are opened just as in openPermissionSettings().
void SettingsBridge::requestPermission(PermissionKind kind) {
    PermissionCenter* center = services_.permissions.get();
    if (!center) return;
    switch (kind) {
        case PermissionKind::microphone:
            runSettingsTask(awaitAnswer(center->requestMicrophone()), services_.executor, lifetime_);
            break;
        case PermissionKind::accessibility:
            center->requestAccessibility(true);
            // The shortcut status is refreshed after the request, so that it is worked out from
            // the state the request left behind.
            store_.refreshGlobalShortcutStatus();
            break;
        case PermissionKind::systemAudio: center->openScreenCaptureSettings(); break;
    }
}

void SettingsBridge::openPermissionSettings(PermissionKind kind) {
    PermissionCenter* center = services_.permissions.get();
    if (!center) return;
    switch (kind) {
        case PermissionKind::microphone: center->openMicrophoneSettings(); break;
        case PermissionKind::accessibility: center->openAccessibilitySettings(); break;
        case PermissionKind::systemAudio: center->openScreenCaptureSettings(); break;
    }
}

std::vector<CaptureModeProfile> SettingsBridge::modeProfiles() const { return store_.modeProfiles(); }
std::string SettingsBridge::selectedModeProfileID() const { return store_.selectedModeProfileID(); }
void SettingsBridge::selectModeProfile(const std::string& id) { store_.selectModeProfile(id); }

void SettingsBridge::setLaunchAtLogin(bool enabled) {
    // The preference is stored even when there is no system integration; only the step that
    // applies it is left out.
    store_.preferences().setLaunchAtLogin(enabled);
    if (services_.systemIntegration)
        services_.systemIntegration->launchAtLoginPreferenceChanged(enabled, store_.preferences().onboardingComplete());
}

void SettingsBridge::openPage(const Destination& destination) {
    // Only the page is passed on; storeDestination() turns it into the store's own enum.
    store_.setDestination(storeDestination(destination.page));
}

void SettingsBridge::setNotice(const std::string& notice) { store_.setNotice(notice); }
void SettingsBridge::setNotice(std::string notice) { store_.setNotice(std::move(notice)); }

LaunchAtLoginStatus SettingsBridge::launchAtLoginStatus() const {
    return services_.systemIntegration ? services_.systemIntegration->launchAtLoginStatus()
                                       : LaunchAtLoginStatus::unavailable;
}

void SettingsBridge::setHideDockIcon(bool hidden) {
    // Stored before the hook runs, so a hook that reads the preference sees the new value.
    store_.preferences().setHideDockIcon(hidden);
    if (hooks_.taskbarChanged) hooks_.taskbarChanged(hidden);
}

// The step and the completion flag are reset first, so that both the applied interaction
// preferences and the window brought up last already see onboarding as unfinished. The transcript
// is cleared because lastTranscript() would otherwise still hand the pages the text of an earlier
// dictation.
void SettingsBridge::runOnboardingAgain() {
    AppPreferences& preferences = store_.preferences();
    preferences.setOnboardingStep(OnboardingStep::welcome);
    preferences.setOnboardingComplete(false);
    store_.setLastTranscript("");
    store_.applyInteractionPreferences();
    if (hooks_.openMainWindow) hooks_.openMainWindow();
}

std::optional<std::string> SettingsBridge::cleanerUnavailableMessage() const {
    // No on-device language model is offered on this system.
    return std::string(UnavailableDictationCleaner::linuxReason);
}

CLICommandInstallationStatus SettingsBridge::cliCommandStatus() const {
    // Without system integration the answer is the same as for a missing bundled command, so the
    // caller needs no extra case.
    return services_.systemIntegration ? services_.systemIntegration->cliCommandInstallationStatus()
                                       : CLICommandInstallationStatus::bundledCLIUnavailable;
}

bool SettingsBridge::isCLICommandChangeInProgress() const {
    return services_.systemIntegration && services_.systemIntegration->isCLICommandInstallationInProgress();
}

std::optional<std::string> SettingsBridge::cliCommandError() const {
    // No error text is given when the service is absent; cliCommandStatus() already tells that
    // case.
    if (!services_.systemIntegration) return std::nullopt;
    return services_.systemIntegration->cliCommandInstallationError();
}

void SettingsBridge::refreshCLICommand() {
    if (services_.systemIntegration) services_.systemIntegration->refreshCLICommandInstallationStatus();
}

// No `finished` callback is passed and exceptions are swallowed, so the outcome has to be read
// from cliCommandStatus() and cliCommandError().
void SettingsBridge::installCLICommand() {
    if (services_.systemIntegration)
        runSettingsTask(services_.systemIntegration->installCLICommand(), services_.executor, lifetime_);
}

void SettingsBridge::removeCLICommand() {
    if (services_.systemIntegration)
        runSettingsTask(services_.systemIntegration->removeCLICommand(), services_.executor, lifetime_);
}

std::size_t SettingsBridge::historyEntryCount() const {
    return services_.historyModel ? services_.historyModel->entries().size() : 0;
}

void SettingsBridge::resetSupportID() { store_.resetSupportID(); }

// `finished` means that the attempt is over, not that the report was written: it also runs after a
// failure, and it does not run if the bridge has gone by then.
void SettingsBridge::exportDiagnostics(const std::filesystem::path& destination, std::function<void()> finished) {
    runSettingsTask(awaitAnswer(store_.writeDiagnosticsReport(destination)), services_.executor, lifetime_,
                    std::move(finished));
}

AccessibilityGrantDiagnosis SettingsBridge::accessibilityDiagnosis() const {
    return services_.permissions ? services_.permissions->accessibilityDiagnosis()
                                 : AccessibilityGrantDiagnosis::neverGranted;
}

GlobalShortcutStatus SettingsBridge::globalShortcutStatus() const { return store_.globalShortcutStatus(); }
void SettingsBridge::repairAccessibility() { store_.repairAccessibility(); }
std::string SettingsBridge::keyDraft() const { return store_.openAIKeyDraft(); }
void SettingsBridge::setKeyDraft(const std::string& draft) { store_.setOpenAIKeyDraft(draft); }
bool SettingsBridge::hasStoredKey() const { return store_.hasOpenAIKey(); }

// Maps the store's states one to one onto the pane's own enum. A new kind in the store needs a
// case here, or it falls through to unchecked.
CredentialCheck SettingsBridge::credentialCheck() const {
    switch (store_.openAICredentialState().kind()) {
        case OpenAICredentialState::Kind::unchecked: return CredentialCheck::unchecked;
        case OpenAICredentialState::Kind::checking: return CredentialCheck::checking;
        case OpenAICredentialState::Kind::valid: return CredentialCheck::valid;
        case OpenAICredentialState::Kind::invalid: return CredentialCheck::invalid;
    }
    return CredentialCheck::unchecked;
}

void SettingsBridge::saveKeyDraft() { store_.saveOpenAIKey(); }

// Removal uses the same save as saveKeyDraft(), with the draft emptied first. In the other order
// the save would act on whatever was still typed in the field.
void SettingsBridge::removeStoredKey() {
    store_.setOpenAIKeyDraft("");
    store_.saveOpenAIKey();
}

void SettingsBridge::checkStoredKey() { store_.validateOpenAIKey(); }

// --- Onboarding host ----------------------------------------------------------

OnboardingStep SettingsBridge::step() const { return store_.preferences().onboardingStep(); }
void SettingsBridge::setStep(OnboardingStep step) { store_.preferences().setOnboardingStep(step); }
bool SettingsBridge::diagnosticsChoiceMade() const { return store_.preferences().diagnosticsChoiceMade(); }
// False both when there is no diagnostics service and when the service cannot send.
bool SettingsBridge::diagnosticsCanSend() const { return services_.diagnostics && services_.diagnostics->canSend(); }

// Builds the whole card and takes one field, so the status here and the one on the card come from
// a single mapping.
OnboardingModelStatus SettingsBridge::modelStatus() const { return modelCard().status; }
bool SettingsBridge::shortcutVerified() const { return store_.preferences().onboardingShortcutVerified(); }
bool SettingsBridge::microphoneGranted() const {
    return permission(PermissionKind::microphone) == PermissionState::granted;
}
bool SettingsBridge::accessibilityGranted() const {
    return permission(PermissionKind::accessibility) == PermissionState::granted;
}
bool SettingsBridge::practiceComplete() const { return store_.preferences().onboardingPracticeComplete(); }

// Returns a sentence to show when the session cannot meet the requirement, and nullopt when there
// is nothing to explain. Requirements other than the shortcut and accessibility leave at once.
std::optional<std::string> SettingsBridge::unavailableReason(OnboardingRequirement requirement) const {
    if (requirement != OnboardingRequirement::shortcut && requirement != OnboardingRequirement::accessibility)
        return std::nullopt;
    // Keys are heard and pasted through X11 or the Wayland roads; without
    // them dictation still works from the window, with the text on the
    // clipboard.
    const SessionRoutes& routes = services_.routes;
    if (routes.isWayland()) {
        // The shortcut always has a road here (the portal or a key binding).
        if (requirement == OnboardingRequirement::shortcut || !routes.copyOnlyReason) return std::nullopt;
        // With a copyOnlyReason of "no portal" the text begins "Pasting is not available: no
        // portal." The dereference relies on the test above, which has already returned when there
        // is no reason.
        return "Pasting is not available: " + *routes.copyOnlyReason +
               ". You can dictate, and the text is copied to the clipboard.";
    }
    // Outside Wayland routes a granted permission settles both requirements, and the display
    // variables are not looked at.
    if (accessibilityGranted()) return std::nullopt;
    const auto& environment = services_.options().environment;
    platform::x11::DisplayEnvironment display{environment.nonEmptyValue("DISPLAY"),
                                              environment.nonEmptyValue("WAYLAND_DISPLAY"),
                                              environment.nonEmptyValue("XDG_SESSION_TYPE")};
    // A reason exists only when X11 cannot be used. An X11 session that merely lacks the grant
    // therefore gets nullopt, not this message.
    auto reason = display.x11UnavailableReason();
    if (!reason) return std::nullopt;
    return *reason +
           " The global shortcut and pasting need X11: you can dictate from this window, and the text is "
           "copied to the clipboard.";
}

bool SettingsBridge::launchAtLogin() const { return store_.preferences().launchAtLogin(); }
void SettingsBridge::markComplete() { store_.preferences().setOnboardingComplete(true); }
void SettingsBridge::applyInteractionPreferences() { store_.applyInteractionPreferences(); }

bool SettingsBridge::applyLaunchAtLogin(bool enabled) {
    // With no integration there is nothing to apply, and that counts as success.
    if (!services_.systemIntegration) return true;
    services_.systemIntegration->applyLaunchAtLogin(enabled);
    // The status is read straight after the call. Only `failed` gives false; any other status,
    // unavailable included, passes.
    return services_.systemIntegration->launchAtLoginStatus() != LaunchAtLoginStatus::failed;
}

// --- Onboarding pages -----------------------------------------------------------

ShortcutRecordingStore& SettingsBridge::shortcutRecorder() { return pageActions_; }

// Fills the card from two independent sources: the catalogue gives the summary and size, the
// store's state gives the status, fraction and message. Either may be missing without affecting
// the other.
OnboardingModelCard SettingsBridge::modelCard() const {
    OnboardingModelCard card;
    const auto& id = core::VantorilModels::parakeetTDTSpanishBatch;
    if (auto descriptor = core::VantorilModels::descriptor(id)) {
        card.summary = descriptor->summary;
        card.downloadBytes = descriptor->approximateDownloadBytes;
    }
    const auto& states = store_.modelStates();
    auto found = states.find(id);
    // A model the store has no state for keeps the card's default status but still shows its
    // summary and size.
    if (found == states.end()) return card;
    const auto& status = found->second.status;
    using K = ModelRuntimeState::Status::Kind;
    switch (status.kind()) {
        case K::checking: card.status = OnboardingModelStatus::checking; break;
        case K::notInstalled: card.status = OnboardingModelStatus::notInstalled; break;
        case K::configured: card.status = OnboardingModelStatus::configured; break;
        case K::ready: card.status = OnboardingModelStatus::ready; break;
        case K::researchOnly: card.status = OnboardingModelStatus::researchOnly; break;
        case K::downloading: card.status = OnboardingModelStatus::downloading; break;
        case K::failed: card.status = OnboardingModelStatus::failed; break;
    }
    // Copied for every kind, not just downloading and failed, so readers should look at the status
    // first.
    card.fraction = status.fraction();
    card.message = status.message();
    return card;
}

void SettingsBridge::downloadModel() { store_.download(core::VantorilModels::parakeetTDTSpanishBatch); }

// Pausing is a cancel of the running task. The entry may be missing or hold a null task, and then
// nothing happens.
void SettingsBridge::pauseModelDownload() {
    const auto& tasks = store_.downloadTasks();
    auto found = tasks.find(core::VantorilModels::parakeetTDTSpanishBatch);
    if (found != tasks.end() && found->second) found->second->cancel();
}

void SettingsBridge::refreshModelState() {
    runSettingsTask(store_.refreshOnboardingModelState(), services_.executor, lifetime_);
}

void SettingsBridge::recheckSetup() { store_.reconcileRuntimeState(); }

// Keeps the kind of the recording phase and drops whatever else the phase carries; a kind without
// a case reads as idle.
PracticePhase SettingsBridge::practicePhase() const {
    using K = RecordingPhase::Kind;
    switch (store_.recordingPhase().kind()) {
        case K::idle: return PracticePhase::idle;
        case K::preparing: return PracticePhase::preparing;
        case K::recording: return PracticePhase::recording;
        case K::finalizing: return PracticePhase::finalizing;
        case K::transcribingFile: return PracticePhase::transcribingFile;
        case K::failed: return PracticePhase::failed;
    }
    return PracticePhase::idle;
}

std::string SettingsBridge::lastTranscript() const { return store_.lastTranscript(); }

// Without an audio capture service the level is 0, the same as silence.
float SettingsBridge::inputLevel() const { return services_.audioCapture ? services_.audioCapture->rmsLevel() : 0.0f; }

// One call both starts and stops practice, through the store's normal capture toggle, with the
// user interface given as the source.
void SettingsBridge::togglePracticeDictation() { store_.toggleCapture(core::DiagnosticInputSource::ui); }

void SettingsBridge::onboardingFinished() {
    if (hooks_.onboardingFinished) hooks_.onboardingFinished();
}

}  // namespace vantoril::app
