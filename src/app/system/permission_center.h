#pragma once
// The grants dictation needs, as this session gives them:
//   microphone    a PulseAudio (or PipeWire) server accepts our connection;
//   systemAudio   a capture with system audio once started (remembered);
//   accessibility an X11 display with XInput2 and XTEST (keys heard and
//                 pasted); a Wayland session without X11 is not trusted.
// The centre remembers that accessibility worked once, and under which
// build identity, so it can tell a user whose shortcut stopped working
// whether it never worked, was lost, or was lost after the build changed.
//
// Bound to one thread (the GUI thread); observers are called on it, only
// on a real change. The probes are passed in; the defaults ask the session.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/global_shortcut_status.h"
#include "base/concurrency/coroutine.h"
#include "platform/defaults/user_defaults.h"
#include "platform/x11/display_environment.h"

namespace vantoril::app {

enum class PermissionState { notDetermined, granted, denied };
std::string_view toString(PermissionState state);

// What asking the sound server for the microphone found. Only a server that
// answers can refuse: no server (none runs, or it hangs) is no refusal of
// the user's, and no setting of theirs grants it.
enum class MicrophoneAccess {
    available,               // a server took our connection
    soundServerUnreachable,  // no server could be reached
    refused,                 // a server answered and refused this client
};

class PermissionCenter {
public:
    using Probe = std::function<bool()>;
    using MicrophoneProbe = std::function<MicrophoneAccess()>;
    // Opens settings for the given address; the default launches nothing it
    // cannot find and never runs a shell.
    using SettingsOpener = std::function<void(const std::string& address)>;

    static constexpr std::string_view systemAudioCapturedKey = "permissions.systemAudioCaptured";
    static constexpr std::string_view accessibilityGrantedKey = "permissions.accessibilityGranted";
    static constexpr std::string_view accessibilitySigningRequirementKey =
        "permissions.accessibilitySigningRequirement";

    // Settings panels on a Linux desktop, by what they are for.
    static constexpr std::string_view microphoneSettingsAddress = "sound";
    static constexpr std::string_view accessibilitySettingsAddress = "universal-access";
    static constexpr std::string_view screenCaptureSettingsAddress = "privacy";

    // Refreshes at once. `defaults` outlives the centre.
    PermissionCenter(platform::UserDefaults& defaults, Probe isAccessibilityTrusted, MicrophoneProbe microphoneAccess,
                     std::optional<std::string> signingRequirement, std::optional<std::string> bundleIdentifier,
                     SettingsOpener opener = defaultSettingsOpener());

    // The session's probes: X11 access on the display the environment names,
    // and a connection to the sound server.
    static Probe accessibilityProbe(platform::x11::DisplayEnvironment environment);
    // Answers within microphoneProbeLimit.
    static MicrophoneProbe pulseMicrophoneProbe();
    // The answer for a connection the sound server failed with the
    // PulseAudio error `paCode` (PA_ERR_*).
    static MicrophoneAccess accessAfterFailedConnection(int paCode) noexcept;
    static constexpr std::chrono::milliseconds microphoneProbeLimit{2000};
    static SettingsOpener defaultSettingsOpener();

    PermissionState microphone() const noexcept { return microphone_; }
    PermissionState systemAudio() const noexcept { return systemAudio_; }
    PermissionState accessibility() const noexcept { return accessibility_; }
    AccessibilityGrantDiagnosis accessibilityDiagnosis() const noexcept { return diagnosis_; }
    void setObserver(std::function<void()> observer) { onChange_ = std::move(observer); }

    // Probes on the calling thread: up to microphoneProbeLimit. The GUI
    // thread uses refreshAsync().
    void refresh();
    // Probes on a thread of its own and applies the answer on the awaiting
    // executor. The centre must outlive the await.
    base::Async<void> refreshAsync();
    // Asks again (the sound server may have come up) on a task of its own,
    // refreshes, and returns what the probe said.
    base::Async<MicrophoneAccess> requestMicrophone();
    // Nothing prompts on X11: a refresh that reports the trust.
    bool requestAccessibility(bool prompt);
    // No tool resets an X11 session's access: always false, nothing started.
    base::Async<bool> resetAccessibilityGrant();

    void openSettings(const std::string& address);
    void openMicrophoneSettings() { openSettings(std::string(microphoneSettingsAddress)); }
    void openAccessibilitySettings() { openSettings(std::string(accessibilitySettingsAddress)); }
    void openScreenCaptureSettings() { openSettings(std::string(screenCaptureSettingsAddress)); }

    void markSystemAudioCaptured();

private:
    void apply(bool microphoneAvailable, bool accessibilityTrusted);
    void refreshAccessibility(bool trusted);
    void refreshMicrophone(bool available);
    template <class T>
    void assign(T& field, T value);

    platform::UserDefaults& defaults_;
    Probe isAccessibilityTrusted_;
    MicrophoneProbe microphoneAccess_;
    std::optional<std::string> signingRequirement_;
    std::optional<std::string> bundleIdentifier_;
    SettingsOpener opener_;
    PermissionState microphone_ = PermissionState::notDetermined;
    PermissionState systemAudio_ = PermissionState::notDetermined;
    PermissionState accessibility_ = PermissionState::notDetermined;
    AccessibilityGrantDiagnosis diagnosis_ = AccessibilityGrantDiagnosis::neverGranted;
    std::function<void()> onChange_;
};

}  // namespace vantoril::app
