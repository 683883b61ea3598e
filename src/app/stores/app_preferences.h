/*
 * Declares the in-memory copy of the application's settings and the hooks through which other code
 * follows changes. Getters return cached fields, so they cost no store access, and a value changed
 * directly in the store is not seen until another object is constructed. Attach callbacks after
 * construction; from then on a setter reports through onPropertyChange, and some setters also fire
 * a callback for the area they affect. A few methods change several settings at once or work out a
 * result from them, and the static functions read single values before an object exists.
 */
#pragma once
// Every persisted setting of the application with its default, written
// through to the user defaults on every assignment. Only a changed value
// notifies the observer and fires the setting's change callback, after the
// write. A stored value that cannot be read as its setting gives the
// default and stays stored until the setting is next assigned.
//
// Used on one thread (the GUI thread); callbacks run inside the assignment.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/models/global_shortcut.h"
#include "app/models/preference_types.h"
#include "capture/devices/audio_capture_source.h"
#include "core/models/speech_language.h"
#include "core/models/speech_model_id.h"
#include "core/models/transcription_mode.h"
#include "platform/defaults/user_defaults.h"

namespace vantoril::app {

// Two objects on the same store do not see each other's changes, since each caches what it loaded;
// share one instance instead.
class AppPreferences {
public:
    using Callback = std::function<void()>;
    using BoolCallback = std::function<void(bool)>;

    // Result of beginRuntimeSession, computed from the flags left by the previous run.
    struct RuntimeSessionStart {
        // True when no earlier session had been recorded in the store.
        bool isFirstLaunch = false;
        // Not set together with isFirstLaunch, because it requires an earlier recorded start.
        bool recoveredFromInterruptedSession = false;
        friend bool operator==(const RuntimeSessionStart&, const RuntimeSessionStart&) = default;
    };

    // Loads every setting; may write the support id, a corrected model, the
    // history migration and the device reconciliation. Fires nothing.
    explicit AppPreferences(platform::UserDefaults& defaults);

    // Gives writable access even from a const object. Writing a settings key through it bypasses
    // the cached field and the callbacks.
    platform::UserDefaults& defaults() const noexcept { return defaults_; }

    // Fired by changes to language, mode, mode profile, timing, selected model and automatic model
    // choice. A single mode change can fire it twice.
    Callback onRoutingChange;
    // Fired by changes to the global shortcut, the activation behaviour and the activation
    // indicator.
    Callback onInteractionChange;
    // Shared by cleanDictation and smartDictationCleanup; the handler has to read both, as it is
    // not told which one changed.
    Callback onCleanupChange;
    Callback onLearnFromEditsChange;
    // Fired by both the entry limit and the unlimited switch, so a handler should read the two
    // together.
    Callback onHistoryRetentionChange;
    // Receives the new reviewLongMeetings value.
    BoolCallback onMeetingReviewChange;
    // Receives the new sharing value, and stays silent when the user confirms the value already in
    // force.
    BoolCallback onDiagnosticsSharingChange;
    // Told the property name of every changed value (views re-read it).
    std::function<void(std::string_view property)> onPropertyChange;

    core::SpeechLanguage language() const { return language_; }
    void setLanguage(core::SpeechLanguage value);
    core::TranscriptionMode mode() const { return mode_; }
    // Also switches the profile id if a built-in profile is selected.
    void setMode(core::TranscriptionMode value);
    const std::string& selectedModeProfileID() const { return selectedModeProfileID_; }
    void setSelectedModeProfileID(std::string value);
    core::TranscriptionTiming timing() const { return timing_; }
    void setTiming(core::TranscriptionTiming value);
    capture::AudioCaptureSource meetingAudioSource() const { return meetingAudioSource_; }
    void setMeetingAudioSource(capture::AudioCaptureSource value);
    bool reviewLongMeetings() const { return reviewLongMeetings_; }
    void setReviewLongMeetings(bool value);
    bool preserveMeetingLanes() const { return preserveMeetingLanes_; }
    void setPreserveMeetingLanes(bool value);
    const core::SpeechModelID& selectedModelID() const { return selectedModelID_; }
    // Takes effect in resolvedModel only while usesAutomaticModel is false.
    void setSelectedModelID(core::SpeechModelID value);
    bool usesAutomaticModel() const { return usesAutomaticModel_; }
    void setUsesAutomaticModel(bool value);
    bool automaticallyInsert() const { return automaticallyInsert_; }
    void setAutomaticallyInsert(bool value);
    bool cleanDictation() const { return cleanDictation_; }
    void setCleanDictation(bool value);
    bool smartDictationCleanup() const { return smartDictationCleanup_; }
    void setSmartDictationCleanup(bool value);
    bool captureAppContext() const { return captureAppContext_; }
    void setCaptureAppContext(bool value);
    bool captureSelectedText() const { return captureSelectedText_; }
    void setCaptureSelectedText(bool value);
    bool keepRecordings() const { return keepRecordings_; }
    void setKeepRecordings(bool value);
    HistoryEntryLimit historyEntryLimit() const { return historyEntryLimit_; }
    void setHistoryEntryLimit(HistoryEntryLimit value);
    bool unlimitedHistory() const { return unlimitedHistory_; }
    // Leaves the stored entry limit unchanged, so it applies again once this is turned off.
    void setUnlimitedHistory(bool value);
    bool learnFromEdits() const { return learnFromEdits_; }
    void setLearnFromEdits(bool value);
    bool ruleAliasMigrationDismissed() const { return ruleAliasMigrationDismissed_; }
    void setRuleAliasMigrationDismissed(bool value);
    bool cloudAllowed() const { return cloudAllowed_; }
    void setCloudAllowed(bool value);
    RealtimeDelay openAIRealtimeDelay() const { return openAIRealtimeDelay_; }
    void setOpenAIRealtimeDelay(RealtimeDelay value);
    CloudSessionLimit cloudSessionLimit() const { return cloudSessionLimit_; }
    void setCloudSessionLimit(CloudSessionLimit value);
    const GlobalShortcut& globalShortcut() const { return globalShortcut_; }
    void setGlobalShortcut(GlobalShortcut value);
    CaptureActivationBehavior activationBehavior() const { return activationBehavior_; }
    void setActivationBehavior(CaptureActivationBehavior value);
    bool showActivationIndicator() const { return showActivationIndicator_; }
    void setShowActivationIndicator(bool value);
    bool playsRecordingCue() const { return playsRecordingCue_; }
    void setPlaysRecordingCue(bool value);
    PlaybackBehavior playbackBehavior() const { return playbackBehavior_; }
    void setPlaybackBehavior(PlaybackBehavior value);
    const QuickAccessPlacement& quickAccessPlacement() const { return quickAccessPlacement_; }
    void setQuickAccessPlacement(QuickAccessPlacement value);
    const std::optional<std::string>& inputDeviceUID() const { return inputDeviceUID_; }
    // nullopt clears the selection and removes its key.
    void setInputDeviceUID(std::optional<std::string> value);
    const std::set<std::string>& favoriteInputDeviceUIDs() const { return favoriteInputDeviceUIDs_; }
    // Replaces the whole set; for a single device use setInputDeviceFavorite, which also lifts an
    // exclusion.
    void setFavoriteInputDeviceUIDs(std::set<std::string> value);
    const std::set<std::string>& excludedInputDeviceUIDs() const { return excludedInputDeviceUIDs_; }
    // Replaces the whole set; for a single device use setInputDeviceExcluded, which also updates
    // favourites and the selection.
    void setExcludedInputDeviceUIDs(std::set<std::string> value);
    bool onboardingComplete() const { return onboardingComplete_; }
    void setOnboardingComplete(bool value);
    OnboardingStep onboardingStep() const { return onboardingStep_; }
    void setOnboardingStep(OnboardingStep value);
    bool onboardingShortcutVerified() const { return onboardingShortcutVerified_; }
    void setOnboardingShortcutVerified(bool value);
    bool onboardingPracticeComplete() const { return onboardingPracticeComplete_; }
    void setOnboardingPracticeComplete(bool value);
    bool launchAtLogin() const { return launchAtLogin_; }
    void setLaunchAtLogin(bool value);
    bool hideDockIcon() const { return hideDockIcon_; }
    void setHideDockIcon(bool value);
    AccentTheme accentTheme() const { return accentTheme_; }
    void setAccentTheme(AccentTheme value);
    AppearancePreference appearance() const { return appearance_; }
    void setAppearance(AppearancePreference value);
    bool usesSystemAccent() const { return usesSystemAccent_; }
    void setUsesSystemAccent(bool value);
    bool redRecordingIndicator() const { return redRecordingIndicator_; }
    void setRedRecordingIndicator(bool value);
    bool shareDiagnostics() const { return shareDiagnostics_; }
    // Also marks the diagnostics choice as made, whichever value is passed.
    void setShareDiagnostics(bool value);
    bool diagnosticsChoiceMade() const { return diagnosticsChoiceMade_; }
    // Changes memory only; at the next launch the flag follows from whether a sharing value is
    // stored.
    void setDiagnosticsChoiceMade(bool value);
    const std::string& supportID() const { return supportID_; }
    void setSupportID(std::string value);
    std::optional<std::int64_t> lastLaunchedBuild() const { return lastLaunchedBuild_; }
    void setLastLaunchedBuild(std::optional<std::int64_t> value);
    const std::optional<std::string>& lastLaunchedOS() const { return lastLaunchedOS_; }
    void setLastLaunchedOS(std::optional<std::string> value);

    // Makes and stores a new support id; returns the previous one.
    std::string resetSupportID();
    // Keeps a device from being favourite and excluded at once: passing true removes it from the
    // excluded set first.
    void setInputDeviceFavorite(const std::string& uid, bool isFavorite);
    // Passing true also drops the device from favourites and deselects it if it is the current
    // input.
    void setInputDeviceExcluded(const std::string& uid, bool isExcluded);
    // Model to use for the given language and mode. A timing of nullopt means the stored timing
    // setting.
    core::SpeechModelID resolvedModel(core::SpeechLanguage language, core::TranscriptionMode mode,
                                      std::optional<core::TranscriptionTiming> timing) const;
    // Reads the previous session's flags and then marks a new session as running, so call it once
    // per launch.
    RuntimeSessionStart beginRuntimeSession();

    // May write to the store: a missing or malformed id is replaced by a new one.
    static std::string launchSupportID(platform::UserDefaults& defaults);
    // Lets code that runs before this object exists respect the sharing setting.
    static bool launchSharesDiagnostics(const platform::UserDefaults& defaults);
    static bool launchHidesDockIcon(const platform::UserDefaults& defaults);

private:
    // Defined in the .cpp file, so it can be instantiated only there. Returns whether the value
    // changed; property is the member name given to onPropertyChange.
    template <class T, class Write>
    bool assign(T& field, T value, std::string_view property, Write&& write);
    // Does nothing if the callback is unset.
    static void fire(const Callback& callback);
    void writeStringSet(std::string_view key, const std::set<std::string>& values);

    // Held by reference and not owned, so the store must outlive this object.
    platform::UserDefaults& defaults_;
    // The constructor assigns the setting fields below from the store or from its own fallbacks.
    // Changing a default only in an initialiser here has no effect; the fallback in the
    // constructor has to change too.
    core::SpeechLanguage language_{};
    core::TranscriptionMode mode_ = core::TranscriptionMode::dictation;
    // Either the built-in prefix followed by a mode name, or the id of a custom profile.
    std::string selectedModeProfileID_;
    core::TranscriptionTiming timing_ = core::TranscriptionTiming::afterRecording;
    capture::AudioCaptureSource meetingAudioSource_ = capture::AudioCaptureSource::microphoneAndSystem;
    bool reviewLongMeetings_ = false;
    bool preserveMeetingLanes_ = false;
    // After loading, this is an available catalog model or the fallback model.
    core::SpeechModelID selectedModelID_;
    bool usesAutomaticModel_ = true;
    bool automaticallyInsert_ = true;
    bool cleanDictation_ = false;
    bool smartDictationCleanup_ = false;
    bool captureAppContext_ = true;
    bool captureSelectedText_ = false;
    bool keepRecordings_ = false;
    HistoryEntryLimit historyEntryLimit_ = HistoryEntryLimit::fiveHundred;
    bool unlimitedHistory_ = false;
    bool learnFromEdits_ = false;
    bool ruleAliasMigrationDismissed_ = false;
    bool cloudAllowed_ = false;
    RealtimeDelay openAIRealtimeDelay_ = RealtimeDelay::low;
    // Also the value for any stored number other than 15, 30 or 60.
    CloudSessionLimit cloudSessionLimit_ = CloudSessionLimit::twoHours;
    GlobalShortcut globalShortcut_;
    CaptureActivationBehavior activationBehavior_ = CaptureActivationBehavior::hold;
    bool showActivationIndicator_ = true;
    bool playsRecordingCue_ = true;
    PlaybackBehavior playbackBehavior_ = PlaybackBehavior::pause;
    QuickAccessPlacement quickAccessPlacement_;
    // Empty when no particular device is selected; the constructor also empties it if the stored
    // device is excluded.
    std::optional<std::string> inputDeviceUID_;
    // The constructor and the single-device methods keep this set free of excluded devices; the
    // whole-set setters do not check.
    std::set<std::string> favoriteInputDeviceUIDs_;
    std::set<std::string> excludedInputDeviceUIDs_;
    bool onboardingComplete_ = false;
    OnboardingStep onboardingStep_ = OnboardingStep::welcome;
    bool onboardingShortcutVerified_ = false;
    bool onboardingPracticeComplete_ = false;
    bool launchAtLogin_ = true;
    bool hideDockIcon_ = false;
    AccentTheme accentTheme_ = AccentTheme::cobalt;
    AppearancePreference appearance_ = AppearancePreference::system;
    bool usesSystemAccent_ = false;
    bool redRecordingIndicator_ = true;
    bool shareDiagnostics_ = false;
    // Separates a sharing value of false that the user chose from one that is only the default.
    bool diagnosticsChoiceMade_ = false;
    std::string supportID_;
    // Empty when no build number is stored.
    std::optional<std::int64_t> lastLaunchedBuild_;
    std::optional<std::string> lastLaunchedOS_;
};

}  // namespace vantoril::app
