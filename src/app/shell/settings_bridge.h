#pragma once
// The settings panes' and the first-run pages' view of the application:
// their reads and actions answered by the central store and the services it
// was built over. Owned by the main window; outlives every page it serves.

#include <functional>
#include <memory>

#include "app/presenters/settings_actions.h"

namespace vantoril::app {

class AppServices;
class AppStore;
class StorePageActions;

class SettingsBridge final : public SettingsActions, public OnboardingHost, public OnboardingActions {
public:
    struct Hooks {
        std::function<void()> openMainWindow;
        // Onboarding finished: the window may go.
        std::function<void()> onboardingFinished;
        // Permissions or system integration changed.
        std::function<void()> changed;
        // "Hide from the taskbar" changed: applied to the window at once.
        std::function<void(bool hidden)> taskbarChanged;
    };

    SettingsBridge(AppServices& services, AppStore& store, StorePageActions& pageActions, Hooks hooks);
    ~SettingsBridge() override;

    // Shared by both page kinds.
    AppPreferences& preferences() override;
    PermissionState permission(PermissionKind kind) const override;
    void requestPermission(PermissionKind kind) override;
    void openPermissionSettings(PermissionKind kind) override;
    std::vector<CaptureModeProfile> modeProfiles() const override;
    std::string selectedModeProfileID() const override;
    void selectModeProfile(const std::string& id) override;
    void setLaunchAtLogin(bool enabled) override;

    // Settings.
    void openPage(const Destination& destination) override;
    void setNotice(const std::string& notice) override;
    LaunchAtLoginStatus launchAtLoginStatus() const override;
    void setHideDockIcon(bool hidden) override;
    void runOnboardingAgain() override;
    std::optional<std::string> cleanerUnavailableMessage() const override;
    CLICommandInstallationStatus cliCommandStatus() const override;
    bool isCLICommandChangeInProgress() const override;
    std::optional<std::string> cliCommandError() const override;
    void refreshCLICommand() override;
    void installCLICommand() override;
    void removeCLICommand() override;
    std::size_t historyEntryCount() const override;
    void resetSupportID() override;
    void exportDiagnostics(const std::filesystem::path& destination, std::function<void()> finished) override;
    AccessibilityGrantDiagnosis accessibilityDiagnosis() const override;
    GlobalShortcutStatus globalShortcutStatus() const override;
    void repairAccessibility() override;
    std::string keyDraft() const override;
    void setKeyDraft(const std::string& draft) override;
    bool hasStoredKey() const override;
    CredentialCheck credentialCheck() const override;
    void saveKeyDraft() override;
    void removeStoredKey() override;
    void checkStoredKey() override;

    // Onboarding host.
    OnboardingStep step() const override;
    void setStep(OnboardingStep step) override;
    bool diagnosticsChoiceMade() const override;
    bool diagnosticsCanSend() const override;
    OnboardingModelStatus modelStatus() const override;
    bool shortcutVerified() const override;
    bool microphoneGranted() const override;
    bool accessibilityGranted() const override;
    bool practiceComplete() const override;
    std::optional<std::string> unavailableReason(OnboardingRequirement requirement) const override;
    bool launchAtLogin() const override;
    void markComplete() override;
    void applyInteractionPreferences() override;
    bool applyLaunchAtLogin(bool enabled) override;
    void setNotice(std::string notice) override;

    // Onboarding pages.
    ShortcutRecordingStore& shortcutRecorder() override;
    OnboardingModelCard modelCard() const override;
    void downloadModel() override;
    void pauseModelDownload() override;
    void refreshModelState() override;
    void recheckSetup() override;
    PracticePhase practicePhase() const override;
    std::string lastTranscript() const override;
    float inputLevel() const override;
    void togglePracticeDictation() override;
    void onboardingFinished() override;

    OnboardingFlow& flow() { return flow_; }

private:
    AppServices& services_;
    AppStore& store_;
    StorePageActions& pageActions_;
    Hooks hooks_;
    OnboardingFlow flow_;
    // Work started here checks this before it reaches back.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace vantoril::app
