/*
 * Loads application settings from the user defaults into fields, then keeps field and store in
 * step as setters run. The constructor reads through small load helpers that turn missing or
 * unreadable values into fallbacks, and it repairs an unusable model and device lists that
 * contradict each other. Setters go through assign, which updates the field, runs the store write,
 * notifies onPropertyChange and tells the setter whether to run its own callback. The device
 * helpers and setMode build on those setters to move related settings together. The static launch
 * functions need only the store, so they also work before an object exists.
 */
#include "app/stores/app_preferences.h"

#include <algorithm>
#include <vector>

#include "base/value/uuid.h"
#include "core/catalog/model_router.h"
#include "core/catalog/vantoril_models.h"

namespace vantoril::app {
namespace {

namespace key {
// These strings are the names under which values are stored. Renaming one makes the existing value
// unreachable, so the setting loads as its default; a rename therefore needs code that copies the
// old key.
constexpr std::string_view language = "preferences.language";
constexpr std::string_view mode = "preferences.mode";
constexpr std::string_view selectedModeProfile = "preferences.selectedModeProfile";
constexpr std::string_view timing = "preferences.timing";
constexpr std::string_view meetingAudioSource = "preferences.meetingAudioSource";
constexpr std::string_view reviewLongMeetings = "preferences.reviewLongMeetings";
constexpr std::string_view preserveMeetingLanes = "preferences.preserveMeetingLanes";
constexpr std::string_view selectedModel = "preferences.selectedModel";
constexpr std::string_view automaticModel = "preferences.automaticModel";
constexpr std::string_view automaticallyInsert = "preferences.automaticallyInsert";
constexpr std::string_view cleanDictation = "preferences.cleanDictation";
constexpr std::string_view smartDictationCleanup = "preferences.smartDictationCleanup";
constexpr std::string_view captureAppContext = "preferences.captureAppContext";
constexpr std::string_view captureSelectedText = "preferences.captureSelectedText";
constexpr std::string_view keepRecordings = "preferences.keepRecordings";
// The limit and the unlimited switch are stored apart, so turning unlimited history on and off
// again leaves the chosen limit intact.
constexpr std::string_view historyEntryLimit = "preferences.historyEntryLimit";
constexpr std::string_view unlimitedHistory = "preferences.unlimitedHistory";
constexpr std::string_view learnFromEdits = "preferences.learnFromEdits";
constexpr std::string_view ruleAliasMigrationDismissed = "preferences.ruleAliasMigrationDismissed";
constexpr std::string_view cloudAllowed = "preferences.cloudAllowed";
constexpr std::string_view openAIRealtimeDelay = "preferences.openAIRealtimeDelay";
constexpr std::string_view cloudSessionLimit = "preferences.cloudSessionLimit";
constexpr std::string_view globalShortcut = "preferences.globalShortcut";
constexpr std::string_view activationBehavior = "preferences.activationBehavior";
constexpr std::string_view showActivationIndicator = "preferences.showActivationIndicator";
constexpr std::string_view playsRecordingCue = "preferences.playsRecordingCue";
constexpr std::string_view playbackBehavior = "preferences.playbackBehavior";
constexpr std::string_view quickAccessPlacement = "preferences.quickAccessPlacement";
constexpr std::string_view inputDeviceUID = "preferences.inputDeviceUID";
constexpr std::string_view favoriteInputDeviceUIDs = "preferences.favoriteInputDeviceUIDs";
constexpr std::string_view excludedInputDeviceUIDs = "preferences.excludedInputDeviceUIDs";
constexpr std::string_view onboardingComplete = "preferences.onboardingComplete";
constexpr std::string_view onboardingStep = "preferences.onboardingStep";
constexpr std::string_view onboardingShortcutVerified = "preferences.onboardingShortcutVerified";
constexpr std::string_view onboardingPracticeComplete = "preferences.onboardingPracticeComplete";
constexpr std::string_view launchAtLogin = "preferences.launchAtLogin";
constexpr std::string_view hideDockIcon = "preferences.hideDockIcon";
constexpr std::string_view accentTheme = "preferences.accentTheme";
constexpr std::string_view appearance = "preferences.appearance";
constexpr std::string_view usesSystemAccent = "preferences.usesSystemAccent";
constexpr std::string_view redRecordingIndicator = "preferences.redRecordingIndicator";
constexpr std::string_view shareDiagnostics = "preferences.shareDiagnostics";
// This name and the runtime ones below lie outside the "preferences." group, so code that handles
// settings by that prefix does not reach them.
constexpr std::string_view supportID = "diagnostics.supportID";
constexpr std::string_view lastLaunchedBuild = "runtime.lastLaunchedBuild";
constexpr std::string_view lastLaunchedOS = "runtime.lastLaunchedOS";
constexpr std::string_view hasStarted = "runtime.hasStarted";
constexpr std::string_view cleanShutdown = "runtime.cleanShutdown";
}  // namespace key

// setMode treats a profile id that starts with this text as built in and replaces it when the mode
// changes, so a custom profile id must not start with it.
const std::string kBuiltInPrefix = "builtin.";

// Goes through object() rather than boolean() so that a missing key can be told from a stored
// false. With a fallback of true, no value gives true and a stored false gives false.
bool loadBool(const platform::UserDefaults& d, std::string_view k, bool fallback) {
    auto value = d.object(k);
    // The condition groups as (value && isBool), so a stored value of another type also ends in
    // the fallback and asBool is reached only for a real boolean.
    return value && value->isBool() ? value->asBool() : fallback;
}

// Falls back in two cases: no string is stored, or the string names no value of E. The second
// covers a name that has since been removed or renamed in the enum.
template <class E>
E loadEnum(const platform::UserDefaults& d, std::string_view k, E fallback) {
    auto text = d.string(k);
    if (!text) return fallback;
    return core::fromString<E>(*text).value_or(fallback);
}

// Reads what jsonData wrote. Both missing bytes and bytes that fail to decode give the fallback,
// so a damaged value cannot stop the constructor.
template <class T>
T loadJson(const platform::UserDefaults& d, std::string_view k, T fallback) {
    auto data = d.data(k);
    if (!data) return fallback;
    try {
        // The span only views the bytes, so data has to stay alive until decode has returned.
        return base::json::decode<T>(std::span<const std::uint8_t>(*data));
    } catch (const std::exception&) {
        // The stored bytes are left as they are; the next assignment of the setting replaces them.
        return fallback;
    }
}

// Counterpart of loadJson: the JSON text is copied byte for byte because setData takes bytes, not
// a string.
template <class T>
std::vector<std::uint8_t> jsonData(const T& value) {
    std::string text = base::json::encode(value);
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A missing list gives an empty set. Duplicates in a stored list collapse into one entry, and its
// order is not kept.
std::set<std::string> loadStringSet(const platform::UserDefaults& d, std::string_view k) {
    auto list = d.stringArray(k);
    return list ? std::set<std::string>(list->begin(), list->end()) : std::set<std::string>{};
}

}  // namespace

// Fields are set directly rather than through the setters, because at this point no callback can
// have been attached and most values need no write back. Some steps depend on earlier ones: the
// default profile needs mode_, and the device repair at the end needs all three device fields.
AppPreferences::AppPreferences(platform::UserDefaults& defaults) : defaults_(defaults) {
    auto& d = defaults_;

    shareDiagnostics_ = launchSharesDiagnostics(d);
    // The presence of the key, not its value, records that the user has chosen: a stored false
    // counts as a choice, a missing key does not.
    diagnosticsChoiceMade_ = d.object(key::shareDiagnostics).has_value();
    supportID_ = launchSupportID(d);
    lastLaunchedBuild_ = d.integer(key::lastLaunchedBuild);
    lastLaunchedOS_ = d.string(key::lastLaunchedOS);

    language_ = loadEnum(d, key::language, core::SpeechLanguage::automatic);
    mode_ = loadEnum(d, key::mode, core::TranscriptionMode::dictation);
    // Must come after mode_ is loaded, since without a stored profile the id is the built-in
    // prefix followed by the name of the current mode.
    selectedModeProfileID_ =
        d.string(key::selectedModeProfile).value_or(kBuiltInPrefix + std::string(core::toString(mode_)));
    timing_ = loadEnum(d, key::timing, core::TranscriptionTiming::afterRecording);
    // This enum is parsed by its own function in capture, so loadEnum, which calls
    // core::fromString, is not used here.
    meetingAudioSource_ = capture::audioCaptureSourceFromString(d.string(key::meetingAudioSource).value_or(""))
                              .value_or(capture::AudioCaptureSource::microphoneAndSystem);
    reviewLongMeetings_ = loadBool(d, key::reviewLongMeetings, false);
    preserveMeetingLanes_ = loadBool(d, key::preserveMeetingLanes, false);

    const core::SpeechModelID& fallbackModel = core::VantorilModels::parakeetTDTSpanishBatch;
    core::SpeechModelID stored =
        d.string(key::selectedModel) ? core::SpeechModelID{*d.string(key::selectedModel)} : fallbackModel;
    // A stored model is kept only if the catalog knows it and marks it available. Both tests are
    // needed: an unknown id has no descriptor, and a known one may not be usable.
    auto descriptor = core::VantorilModels::descriptor(stored);
    if (descriptor && descriptor->integrationStatus == core::ModelIntegrationStatus::available) {
        selectedModelID_ = stored;
    } else {
        selectedModelID_ = fallbackModel;
        // Unlike an unreadable enum or boolean, a rejected model is overwritten at once, so the
        // store and selectedModelID_ agree from here on.
        d.setString(key::selectedModel, fallbackModel.rawValue);
    }

    usesAutomaticModel_ = loadBool(d, key::automaticModel, true);
    automaticallyInsert_ = loadBool(d, key::automaticallyInsert, true);
    cleanDictation_ = loadBool(d, key::cleanDictation, false);
    smartDictationCleanup_ = loadBool(d, key::smartDictationCleanup, false);
    captureAppContext_ = loadBool(d, key::captureAppContext, true);
    captureSelectedText_ = loadBool(d, key::captureSelectedText, false);
    keepRecordings_ = loadBool(d, key::keepRecordings, false);

    auto limit = d.integer(key::historyEntryLimit);
    // A missing number and a number that matches no limit both give five hundred.
    historyEntryLimit_ = limit ? historyEntryLimitFromRaw(*limit).value_or(HistoryEntryLimit::fiveHundred)
                               : HistoryEntryLimit::fiveHundred;
    // Until the user picks otherwise, history keeps the newest 500 entries on
    // every launch; only an explicit choice turns the limit off.
    unlimitedHistory_ = loadBool(d, key::unlimitedHistory, false);

    learnFromEdits_ = loadBool(d, key::learnFromEdits, false);
    ruleAliasMigrationDismissed_ = loadBool(d, key::ruleAliasMigrationDismissed, false);
    cloudAllowed_ = loadBool(d, key::cloudAllowed, false);
    openAIRealtimeDelay_ = loadEnum(d, key::openAIRealtimeDelay, RealtimeDelay::low);
    auto minutes = d.integer(key::cloudSessionLimit);
    cloudSessionLimit_ = CloudSessionLimit::twoHours;
    // Only these raw values are cast, so the enum never holds an unlisted number. A stored 30 is
    // cast to its limit, while 45 or a missing value leaves twoHours. A new limit has to be added
    // to this test, or it will load as twoHours.
    if (minutes && (*minutes == 15 || *minutes == 30 || *minutes == 60))
        cloudSessionLimit_ = static_cast<CloudSessionLimit>(*minutes);

    globalShortcut_ = loadJson(d, key::globalShortcut, GlobalShortcut::defaultShortcut());
    activationBehavior_ = loadEnum(d, key::activationBehavior, CaptureActivationBehavior::hold);
    showActivationIndicator_ = loadBool(d, key::showActivationIndicator, true);
    playsRecordingCue_ = loadBool(d, key::playsRecordingCue, true);
    playbackBehavior_ = loadEnum(d, key::playbackBehavior, PlaybackBehavior::pause);
    quickAccessPlacement_ = loadJson(d, key::quickAccessPlacement, QuickAccessPlacement{});

    inputDeviceUID_ = d.string(key::inputDeviceUID);
    favoriteInputDeviceUIDs_ = loadStringSet(d, key::favoriteInputDeviceUIDs);
    excludedInputDeviceUIDs_ = loadStringSet(d, key::excludedInputDeviceUIDs);

    onboardingComplete_ = loadBool(d, key::onboardingComplete, false);
    // A step number that no longer maps to a step restarts at welcome instead of producing an
    // invalid enum value.
    auto step = d.integer(key::onboardingStep);
    onboardingStep_ = step ? onboardingStepFromRaw(*step).value_or(OnboardingStep::welcome) : OnboardingStep::welcome;
    onboardingShortcutVerified_ = loadBool(d, key::onboardingShortcutVerified, false);
    onboardingPracticeComplete_ = loadBool(d, key::onboardingPracticeComplete, false);
    launchAtLogin_ = loadBool(d, key::launchAtLogin, true);
    hideDockIcon_ = loadBool(d, key::hideDockIcon, false);
    accentTheme_ = loadEnum(d, key::accentTheme, AccentTheme::cobalt);
    appearance_ = loadEnum(d, key::appearance, AppearancePreference::system);
    usesSystemAccent_ = loadBool(d, key::usesSystemAccent, false);
    redRecordingIndicator_ = loadBool(d, key::redRecordingIndicator, true);

    // Exclusion wins over a favourite; an excluded device is never selected.
    bool clashed = false;
    // erase returns how many entries it removed, 0 or 1 for a set, so clashed becomes true if at
    // least one device was in both sets. With favourites {A, B} and excluded {B, C}, B is erased,
    // favourites become {A} and clashed is true.
    for (const std::string& uid : excludedInputDeviceUIDs_) clashed |= favoriteInputDeviceUIDs_.erase(uid) > 0;
    // Written only after a real clash, so an ordinary launch does not touch the stored list.
    if (clashed) writeStringSet(key::favoriteInputDeviceUIDs, favoriteInputDeviceUIDs_);
    // Runs separately from the favourites repair, because a device can be selected and excluded
    // without being a favourite.
    if (inputDeviceUID_ && excludedInputDeviceUIDs_.contains(*inputDeviceUID_)) {
        inputDeviceUID_.reset();
        d.remove(key::inputDeviceUID);
    }
}

// Common path of the setters. The write runs even when the value is unchanged, which matters for
// settings whose key may still be missing: choosing the default value then creates the key. The
// result tells the caller whether to fire its own callback, which therefore runs after
// onPropertyChange.
template <class T, class Write>
bool AppPreferences::assign(T& field, T value, std::string_view property, Write&& write) {
    // Has to be computed before the move below, which empties value and overwrites the old field.
    bool differs = !(field == value);
    field = std::move(value);
    // The write lambdas capture the field by reference and read it here, so the field must already
    // hold the new value.
    write();
    // Comes after the write, so an observer that reads either the getter or the store finds the
    // new value.
    if (differs && onPropertyChange) onPropertyChange(property);
    return differs;
}

// Calling an empty std::function throws std::bad_function_call, so this test is what allows a
// callback to be left unset.
void AppPreferences::fire(const Callback& callback) {
    if (callback) callback();
}

// Because the set is ordered, equal sets are stored as identical lists whatever the order in which
// devices were added.
void AppPreferences::writeStringSet(std::string_view k, const std::set<std::string>& values) {
    defaults_.setStringArray(k, std::vector<std::string>(values.begin(), values.end()));  // std::set is sorted
}

// Generates a setter that stores a boolean. #field turns the member name into the property text,
// so observers of setKeepRecordings receive "keepRecordings_" with the trailing underscore;
// renaming a member changes that text. The callback argument is pasted in as an expression that
// runs only on a change, and void() stands for doing nothing.
#define VANTORIL_BOOL_SETTER(Name, field, keyName, callback)                                         \
    void AppPreferences::Name(bool value) {                                                          \
        if (assign(field, value, #field, [&] { defaults_.setBool(key::keyName, field); })) callback; \
    }
// Same pattern for enums, stored by name through core::toString. loadEnum reads them back with
// core::fromString, so the two functions must agree on each name, and renumbering the enumerators
// does not affect stored values.
#define VANTORIL_ENUM_SETTER(Name, Type, field, keyName, callback)                                                     \
    void AppPreferences::Name(Type value) {                                                                            \
        if (assign(field, value, #field, [&] { defaults_.setString(key::keyName, core::toString(field)); })) callback; \
    }

// This callback takes the new value, so it cannot go through fire, which accepts only callbacks
// without arguments. The explicit test covers an unset callback, and void() gives both branches
// the same type.
VANTORIL_BOOL_SETTER(setReviewLongMeetings, reviewLongMeetings_, reviewLongMeetings,
                     (onMeetingReviewChange ? onMeetingReviewChange(reviewLongMeetings_) : void()))
VANTORIL_BOOL_SETTER(setPreserveMeetingLanes, preserveMeetingLanes_, preserveMeetingLanes, void())
VANTORIL_BOOL_SETTER(setUsesAutomaticModel, usesAutomaticModel_, automaticModel, fire(onRoutingChange))
VANTORIL_BOOL_SETTER(setAutomaticallyInsert, automaticallyInsert_, automaticallyInsert, void())
VANTORIL_BOOL_SETTER(setCleanDictation, cleanDictation_, cleanDictation, fire(onCleanupChange))
VANTORIL_BOOL_SETTER(setSmartDictationCleanup, smartDictationCleanup_, smartDictationCleanup, fire(onCleanupChange))
VANTORIL_BOOL_SETTER(setCaptureAppContext, captureAppContext_, captureAppContext, void())
VANTORIL_BOOL_SETTER(setCaptureSelectedText, captureSelectedText_, captureSelectedText, void())
VANTORIL_BOOL_SETTER(setKeepRecordings, keepRecordings_, keepRecordings, void())
VANTORIL_BOOL_SETTER(setUnlimitedHistory, unlimitedHistory_, unlimitedHistory, fire(onHistoryRetentionChange))
VANTORIL_BOOL_SETTER(setLearnFromEdits, learnFromEdits_, learnFromEdits, fire(onLearnFromEditsChange))
VANTORIL_BOOL_SETTER(setRuleAliasMigrationDismissed, ruleAliasMigrationDismissed_, ruleAliasMigrationDismissed, void())
VANTORIL_BOOL_SETTER(setCloudAllowed, cloudAllowed_, cloudAllowed, void())
VANTORIL_BOOL_SETTER(setShowActivationIndicator, showActivationIndicator_, showActivationIndicator,
                     fire(onInteractionChange))
VANTORIL_BOOL_SETTER(setPlaysRecordingCue, playsRecordingCue_, playsRecordingCue, void())
VANTORIL_BOOL_SETTER(setOnboardingComplete, onboardingComplete_, onboardingComplete, void())
VANTORIL_BOOL_SETTER(setOnboardingShortcutVerified, onboardingShortcutVerified_, onboardingShortcutVerified, void())
VANTORIL_BOOL_SETTER(setOnboardingPracticeComplete, onboardingPracticeComplete_, onboardingPracticeComplete, void())
VANTORIL_BOOL_SETTER(setLaunchAtLogin, launchAtLogin_, launchAtLogin, void())
VANTORIL_BOOL_SETTER(setHideDockIcon, hideDockIcon_, hideDockIcon, void())
VANTORIL_BOOL_SETTER(setUsesSystemAccent, usesSystemAccent_, usesSystemAccent, void())
VANTORIL_BOOL_SETTER(setRedRecordingIndicator, redRecordingIndicator_, redRecordingIndicator, void())

VANTORIL_ENUM_SETTER(setLanguage, core::SpeechLanguage, language_, language, fire(onRoutingChange))
VANTORIL_ENUM_SETTER(setTiming, core::TranscriptionTiming, timing_, timing, fire(onRoutingChange))
VANTORIL_ENUM_SETTER(setOpenAIRealtimeDelay, RealtimeDelay, openAIRealtimeDelay_, openAIRealtimeDelay, void())
VANTORIL_ENUM_SETTER(setActivationBehavior, CaptureActivationBehavior, activationBehavior_, activationBehavior,
                     fire(onInteractionChange))
VANTORIL_ENUM_SETTER(setPlaybackBehavior, PlaybackBehavior, playbackBehavior_, playbackBehavior, void())
VANTORIL_ENUM_SETTER(setAccentTheme, AccentTheme, accentTheme_, accentTheme, void())
VANTORIL_ENUM_SETTER(setAppearance, AppearancePreference, appearance_, appearance, void())

#undef VANTORIL_BOOL_SETTER
#undef VANTORIL_ENUM_SETTER

void AppPreferences::setMode(core::TranscriptionMode value) {
    // The result is kept because the profile has to be updated before the routing callback below
    // runs. While onPropertyChange runs for "mode_", the profile id is still the previous one.
    bool differs = assign(mode_, value, "mode_", [&] { defaults_.setString(key::mode, core::toString(mode_)); });
    // A built-in profile follows the mode; a custom profile stays selected.
    if (differs && selectedModeProfileID_.starts_with(kBuiltInPrefix))
        setSelectedModeProfileID(kBuiltInPrefix + std::string(core::toString(mode_)));
    // When a built-in profile was replaced above, setSelectedModeProfileID has already fired
    // onRoutingChange, so one mode change can run it twice. This call is still needed for custom
    // profiles, where the id does not change.
    if (differs) fire(onRoutingChange);
}

// Stores the id without checking it and leaves mode_ alone: the link runs only from mode to
// profile.
void AppPreferences::setSelectedModeProfileID(std::string value) {
    if (assign(selectedModeProfileID_, std::move(value), "selectedModeProfileID_",
               [&] { defaults_.setString(key::selectedModeProfile, selectedModeProfileID_); }))
        fire(onRoutingChange);
}

// Observers hear of this only through onPropertyChange. The name comes from capture::toString, to
// match the parser used in the constructor.
void AppPreferences::setMeetingAudioSource(capture::AudioCaptureSource value) {
    assign(meetingAudioSource_, value, "meetingAudioSource_",
           [&] { defaults_.setString(key::meetingAudioSource, capture::toString(meetingAudioSource_)); });
}

// The id is not checked against the catalog here. One that is unknown or unavailable stays in use
// until the next construction, which replaces it with the fallback model.
void AppPreferences::setSelectedModelID(core::SpeechModelID value) {
    if (assign(selectedModelID_, std::move(value), "selectedModelID_",
               [&] { defaults_.setString(key::selectedModel, selectedModelID_.rawValue); }))
        fire(onRoutingChange);
}

// Stores the enumerator's number, which historyEntryLimitFromRaw maps back on load, so existing
// enumerators must keep their values. Does not touch unlimitedHistory_.
void AppPreferences::setHistoryEntryLimit(HistoryEntryLimit value) {
    if (assign(historyEntryLimit_, value, "historyEntryLimit_",
               [&] { defaults_.setInteger(key::historyEntryLimit, static_cast<int>(historyEntryLimit_)); }))
        fire(onHistoryRetentionChange);
}

// The stored number is the enumerator's value, which the constructor compares with 15, 30 and 60.
void AppPreferences::setCloudSessionLimit(CloudSessionLimit value) {
    assign(cloudSessionLimit_, value, "cloudSessionLimit_",
           [&] { defaults_.setInteger(key::cloudSessionLimit, static_cast<int>(cloudSessionLimit_)); });
}

// Stored as JSON bytes because a shortcut is a structure; fires the same callback as the
// activation settings.
void AppPreferences::setGlobalShortcut(GlobalShortcut value) {
    if (assign(globalShortcut_, std::move(value), "globalShortcut_",
               [&] { defaults_.setData(key::globalShortcut, jsonData(globalShortcut_)); }))
        fire(onInteractionChange);
}

void AppPreferences::setQuickAccessPlacement(QuickAccessPlacement value) {
    assign(quickAccessPlacement_, std::move(value), "quickAccessPlacement_",
           [&] { defaults_.setData(key::quickAccessPlacement, jsonData(quickAccessPlacement_)); });
}

// No selection is stored as a missing key, which the constructor loads as nullopt. The uid is not
// compared with the excluded set here.
void AppPreferences::setInputDeviceUID(std::optional<std::string> value) {
    assign(inputDeviceUID_, std::move(value), "inputDeviceUID_", [&] {
        if (inputDeviceUID_)
            defaults_.setString(key::inputDeviceUID, *inputDeviceUID_);
        else
            defaults_.remove(key::inputDeviceUID);
    });
}

// Replaces the whole set without looking at the excluded one. Use setInputDeviceFavorite to keep a
// device from being in both.
void AppPreferences::setFavoriteInputDeviceUIDs(std::set<std::string> value) {
    assign(favoriteInputDeviceUIDs_, std::move(value), "favoriteInputDeviceUIDs_",
           [&] { writeStringSet(key::favoriteInputDeviceUIDs, favoriteInputDeviceUIDs_); });
}

// Leaves favourites and the selected device as they are; setInputDeviceExcluded updates all three
// together.
void AppPreferences::setExcludedInputDeviceUIDs(std::set<std::string> value) {
    assign(excludedInputDeviceUIDs_, std::move(value), "excludedInputDeviceUIDs_",
           [&] { writeStringSet(key::excludedInputDeviceUIDs, excludedInputDeviceUIDs_); });
}

// Stored by number, so existing steps must keep their values for onboarding to resume at the right
// one.
void AppPreferences::setOnboardingStep(OnboardingStep value) {
    assign(onboardingStep_, value, "onboardingStep_",
           [&] { defaults_.setInteger(key::onboardingStep, static_cast<int>(onboardingStep_)); });
}

// Any call counts as a choice, even one that keeps the value. If nothing was stored and false is
// passed, the value does not differ and the sharing callback stays silent, but the key is written
// and the choice is marked, so the next launch finds it made as well.
void AppPreferences::setShareDiagnostics(bool value) {
    bool differs = assign(shareDiagnostics_, value, "shareDiagnostics_",
                          [&] { defaults_.setBool(key::shareDiagnostics, shareDiagnostics_); });
    setDiagnosticsChoiceMade(true);
    // Fires last, so the handler already sees diagnosticsChoiceMade() as true.
    if (differs && onDiagnosticsSharingChange) onDiagnosticsSharingChange(shareDiagnostics_);
}

// The empty write is deliberate in effect: this flag has no key of its own. The constructor
// derives it again from the presence of the sharing key, so a value set here lasts only as long as
// the object.
void AppPreferences::setDiagnosticsChoiceMade(bool value) {
    assign(diagnosticsChoiceMade_, value, "diagnosticsChoiceMade_", [] {});
}

// Accepts any text, but launchSupportID replaces an id that does not parse as a UUID at the next
// launch.
void AppPreferences::setSupportID(std::string value) {
    assign(supportID_, std::move(value), "supportID_", [&] { defaults_.setString(key::supportID, supportID_); });
}

// nullopt removes the key, so an unknown build loads as nullopt again rather than as some number.
void AppPreferences::setLastLaunchedBuild(std::optional<std::int64_t> value) {
    assign(lastLaunchedBuild_, value, "lastLaunchedBuild_", [&] {
        if (lastLaunchedBuild_)
            defaults_.setInteger(key::lastLaunchedBuild, *lastLaunchedBuild_);
        else
            defaults_.remove(key::lastLaunchedBuild);
    });
}

void AppPreferences::setLastLaunchedOS(std::optional<std::string> value) {
    assign(lastLaunchedOS_, std::move(value), "lastLaunchedOS_", [&] {
        if (lastLaunchedOS_)
            defaults_.setString(key::lastLaunchedOS, *lastLaunchedOS_);
        else
            defaults_.remove(key::lastLaunchedOS);
    });
}

std::string AppPreferences::resetSupportID() {
    // Copied before the setter overwrites the field; a reference would show the new id.
    std::string previous = supportID_;
    setSupportID(base::UUID::random().uuidString());
    return previous;
}

// Marking a favourite also lifts an exclusion, while removing the mark leaves the excluded set
// alone. The sets are changed as copies and passed to the setters, because assign has to compare
// the new value with the old field.
void AppPreferences::setInputDeviceFavorite(const std::string& uid, bool isFavorite) {
    if (isFavorite) {
        auto excluded = excludedInputDeviceUIDs_;
        excluded.erase(uid);
        // The exclusion goes first, so observers notified between the two steps do not find the
        // device in both sets.
        setExcludedInputDeviceUIDs(std::move(excluded));
        auto favorites = favoriteInputDeviceUIDs_;
        favorites.insert(uid);
        setFavoriteInputDeviceUIDs(std::move(favorites));
    } else {
        auto favorites = favoriteInputDeviceUIDs_;
        favorites.erase(uid);
        setFavoriteInputDeviceUIDs(std::move(favorites));
    }
}

// Excluding a device also takes it out of favourites and clears it as the selected input. Lifting
// the exclusion restores neither.
void AppPreferences::setInputDeviceExcluded(const std::string& uid, bool isExcluded) {
    auto excluded = excludedInputDeviceUIDs_;
    if (isExcluded) {
        auto favorites = favoriteInputDeviceUIDs_;
        favorites.erase(uid);
        // Favourites are updated before the exclusion is stored, for the same reason as in
        // setInputDeviceFavorite.
        setFavoriteInputDeviceUIDs(std::move(favorites));
        excluded.insert(uid);
        setExcludedInputDeviceUIDs(std::move(excluded));
        // Comparing an optional with a string is false when the optional is empty, so having no
        // selection needs no separate test.
        if (inputDeviceUID_ == uid) setInputDeviceUID(std::nullopt);
    } else {
        excluded.erase(uid);
        setExcludedInputDeviceUIDs(std::move(excluded));
    }
}

// With automatic choice off, the arguments are ignored and the selected model is returned.
// Otherwise the router decides from language, mode and whether timing is live.
core::SpeechModelID AppPreferences::resolvedModel(core::SpeechLanguage language, core::TranscriptionMode mode,
                                                  std::optional<core::TranscriptionTiming> timing) const {
    if (!usesAutomaticModel_) return selectedModelID_;
    // An explicit timing overrides the setting for this call only: passing live while timing_ is
    // afterRecording gives true, and passing nullopt uses timing_.
    bool live = timing.value_or(timing_) == core::TranscriptionTiming::live;
    return core::ModelRouter::recommendedModel(language, mode, false, live, false);
}

// Call once per launch. It leaves cleanShutdown false, so a second call before that key is set to
// true reports an interrupted session.
AppPreferences::RuntimeSessionStart AppPreferences::beginRuntimeSession() {
    bool started = defaults_.boolean(key::hasStarted);
    // A missing key counts as a clean end, so only an explicitly stored false can signal an
    // interruption.
    bool unclean = defaults_.object(key::cleanShutdown) ? !defaults_.boolean(key::cleanShutdown) : false;
    // Both flags are read above before being overwritten here. If hasStarted was true and
    // cleanShutdown false, the result is {false, true}; if hasStarted was false, it is {true,
    // false}.
    defaults_.setBool(key::hasStarted, true);
    defaults_.setBool(key::cleanShutdown, false);
    return RuntimeSessionStart{!started, started && unclean};
}

// Returns the stored id if it parses as a UUID, otherwise creates one and stores it. Storing it
// makes later calls, including the one in the constructor, return the same id.
std::string AppPreferences::launchSupportID(platform::UserDefaults& defaults) {
    if (auto stored = defaults.string(key::supportID); stored && base::UUID::fromString(*stored)) return *stored;
    std::string id = base::UUID::random().uuidString();
    defaults.setString(key::supportID, id);
    return id;
}

bool AppPreferences::launchSharesDiagnostics(const platform::UserDefaults& defaults) {
    return defaults.boolean(key::shareDiagnostics);
}

// Reads the key behind hideDockIcon_ without loading the other settings.
bool AppPreferences::launchHidesDockIcon(const platform::UserDefaults& defaults) {
    return defaults.boolean(key::hideDockIcon);
}

}  // namespace vantoril::app
