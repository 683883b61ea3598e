#pragma once
// What the settings panes and the first-run pages read and ask of the
// application beyond the preferences, which they bind directly. The central
// store implements these; every call returns at once and outcomes come back
// as state the panes read again when told something changed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/capture_mode_profile.h"
#include "app/models/global_shortcut_status.h"
#include "app/presenters/destinations.h"
#include "app/presenters/onboarding_flow.h"
#include "app/system/cli_command_installation.h"
#include "app/system/launch_at_login.h"
#include "app/system/permission_center.h"

namespace vantoril::app {

class AppPreferences;
class ShortcutRecordingStore;

enum class CredentialCheck { unchecked, checking, valid, invalid };
enum class PermissionKind { microphone, accessibility, systemAudio };

class SettingsActions {
public:
    virtual ~SettingsActions() = default;

    virtual AppPreferences& preferences() = 0;
    virtual void openPage(const Destination& destination) = 0;
    virtual void setNotice(const std::string& notice) = 0;

    // General.
    virtual LaunchAtLoginStatus launchAtLoginStatus() const = 0;
    virtual void setLaunchAtLogin(bool enabled) = 0;
    virtual void setHideDockIcon(bool hidden) = 0;
    virtual void runOnboardingAgain() = 0;
    virtual std::vector<CaptureModeProfile> modeProfiles() const = 0;
    virtual std::string selectedModeProfileID() const = 0;
    virtual void selectModeProfile(const std::string& id) = 0;
    // The smart clean-up's message while it cannot run; none when it can.
    virtual std::optional<std::string> cleanerUnavailableMessage() const = 0;

    // The terminal command.
    virtual CLICommandInstallationStatus cliCommandStatus() const = 0;
    virtual bool isCLICommandChangeInProgress() const = 0;
    virtual std::optional<std::string> cliCommandError() const = 0;
    virtual void refreshCLICommand() = 0;
    virtual void installCLICommand() = 0;
    virtual void removeCLICommand() = 0;

    // History and diagnostics.
    virtual std::size_t historyEntryCount() const = 0;
    // Whether this build has anywhere to send diagnostics.
    virtual bool diagnosticsCanSend() const = 0;
    virtual void resetSupportID() = 0;
    // Writes the report; `finished` runs on the GUI thread when it has ended,
    // whatever the outcome (the notice tells it).
    virtual void exportDiagnostics(const std::filesystem::path& destination, std::function<void()> finished) = 0;

    // Permissions.
    virtual PermissionState permission(PermissionKind kind) const = 0;
    virtual AccessibilityGrantDiagnosis accessibilityDiagnosis() const = 0;
    virtual GlobalShortcutStatus globalShortcutStatus() const = 0;
    virtual void requestPermission(PermissionKind kind) = 0;
    virtual void openPermissionSettings(PermissionKind kind) = 0;
    virtual void repairAccessibility() = 0;

    // The cloud key.
    virtual std::string keyDraft() const = 0;
    virtual void setKeyDraft(const std::string& draft) = 0;
    virtual bool hasStoredKey() const = 0;
    virtual CredentialCheck credentialCheck() const = 0;
    virtual void saveKeyDraft() = 0;
    virtual void removeStoredKey() = 0;
    virtual void checkStoredKey() = 0;
};

// The runtime state of the recommended model as the model step shows it.
struct OnboardingModelCard {
    OnboardingModelStatus status = OnboardingModelStatus::checking;
    double fraction = 0;
    std::string message;
    std::optional<std::string> summary;
    std::optional<std::int64_t> downloadBytes;
};

class OnboardingActions {
public:
    virtual ~OnboardingActions() = default;

    virtual AppPreferences& preferences() = 0;
    virtual ShortcutRecordingStore& shortcutRecorder() = 0;

    virtual OnboardingModelCard modelCard() const = 0;
    virtual void downloadModel() = 0;
    virtual void pauseModelDownload() = 0;
    virtual void refreshModelState() = 0;

    virtual PermissionState permission(PermissionKind kind) const = 0;
    virtual void requestPermission(PermissionKind kind) = 0;
    virtual void openPermissionSettings(PermissionKind kind) = 0;
    // Re-reads the permissions and the rest of the runtime state.
    virtual void recheckSetup() = 0;

    virtual PracticePhase practicePhase() const = 0;
    virtual std::string lastTranscript() const = 0;
    virtual float inputLevel() const = 0;
    // Starts or stops a dictation from the window, for sessions without a
    // global shortcut; the text stays in the window and on the clipboard.
    virtual void togglePracticeDictation() = 0;

    virtual std::vector<CaptureModeProfile> modeProfiles() const = 0;
    virtual std::string selectedModeProfileID() const = 0;
    virtual void selectModeProfile(const std::string& id) = 0;
    virtual void setLaunchAtLogin(bool enabled) = 0;

    // Onboarding finished: the window closes when the application stays
    // reachable without it.
    virtual void onboardingFinished() = 0;
};

}  // namespace vantoril::app
