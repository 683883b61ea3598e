// Capture settings: which mode profile is selected, which rule applies to
// the frontmost application, and the prompt and routing of one capture.

#include <utility>

#include "app/store/app_store.h"
#include "app/stores/app_preferences.h"
#include "core/catalog/vantoril_models.h"
#include "core/models/raw_enum.h"

namespace vantoril::app {

namespace {

// The views point at string literals, so they stay valid for the whole run. A value outside the
// enumeration yields an empty prompt.
std::string_view basePrompt(core::TranscriptionMode mode) {
    using Mode = core::TranscriptionMode;
    switch (mode) {
        case Mode::dictation:
            return "Transcribe faithfully with clean sentence boundaries and standard punctuation. Do not summarize "
                   "or rewrite.";
        case Mode::meeting:
            return "Produce a faithful meeting transcript. Preserve names, decisions, numbers, and technical terms.";
        case Mode::notes:
            return "Transcribe faithfully as concise notes with clear punctuation. Do not invent headings or "
                   "details.";
        case Mode::code:
            return "Preserve code identifiers, product names, acronyms, commands, paths, and spoken symbols exactly.";
        case Mode::verbatim:
            return "Transcribe verbatim, retaining fillers, repetitions, false starts, and spoken structure.";
    }
    return {};
}

}  // namespace

// Built-ins come first, so a custom mode that shares an id with one is never found by
// `modeProfile`. The list is built anew on each call because the built-ins depend on the meeting
// source preference.
std::vector<CaptureModeProfile> AppStore::modeProfiles() const {
    auto profiles = CaptureModeProfile::builtIns(preferences().meetingAudioSource());
    const auto& custom = customModes();
    profiles.insert(profiles.end(), custom.begin(), custom.end());
    return profiles;
}

// Returns a copy, since the list searched is a temporary. An absent id and an unknown one both
// give an empty result.
std::optional<CaptureModeProfile> AppStore::modeProfile(const std::optional<std::string>& id) const {
    if (!id) return std::nullopt;
    for (auto& profile : modeProfiles()) {
        if (profile.id == *id) return profile;
    }
    return std::nullopt;
}

// A stored id that no longer matches a profile is not returned: the id is then composed from the
// built-in prefix and the current mode. The stored preference itself is left as it is.
std::string AppStore::selectedModeProfileID() const {
    const std::string& stored = preferences().selectedModeProfileID();
    if (modeProfile(stored)) return stored;
    return std::string(CaptureModeProfile::builtInPrefix) + std::string(core::toString(preferences().mode()));
}

CaptureModeProfile AppStore::selectedModeProfile() const {
    if (auto profile = modeProfile(selectedModeProfileID())) return *profile;
    // Reached when even the composed id matches no profile: the base mode decides, then the first
    // built-in, which requires that list not to be empty.
    for (auto& profile : CaptureModeProfile::builtIns(preferences().meetingAudioSource())) {
        if (profile.baseMode == preferences().mode()) return profile;
    }
    return CaptureModeProfile::builtIns(preferences().meetingAudioSource()).front();
}

void AppStore::selectModeProfile(const std::string& id) {
    auto profile = modeProfile(id);
    if (!profile) return;
    preferences().setSelectedModeProfileID(profile->id);
    // The mode is stored along with the id because `selectedModeProfileID` falls back on it: if a
    // custom profile based on notes disappears, the selection becomes the built-in notes id.
    preferences().setMode(profile->baseMode);
}

// Gives the first saved rule for the application or, without one, a draft filled from the current
// preferences. The draft is not added to `rules()` and gets a new random id on each call, so use
// `hasRule` to tell whether a rule is saved.
std::optional<AppRule> AppStore::currentAppRule() const {
    const auto& application = contextualApplication();
    if (!application) return std::nullopt;
    if (deps_.ownBundleIdentifier && application->bundleIdentifier == *deps_.ownBundleIdentifier) return std::nullopt;
    for (const auto& rule : rules()) {
        if (rule.bundleIdentifier == application->bundleIdentifier) return rule;
    }
    AppRule rule;
    rule.id = base::UUID::random();
    rule.bundleIdentifier = application->bundleIdentifier;
    rule.applicationName = application->name;
    rule.mode = preferences().mode();
    rule.modeProfileID = selectedModeProfileID();
    rule.language = preferences().language();
    rule.automaticallyInsert = preferences().automaticallyInsert();
    return rule;
}

bool AppStore::hasRule(const std::string& bundleIdentifier) const {
    for (const auto& rule : rules()) {
        if (rule.bundleIdentifier == bundleIdentifier) return true;
    }
    return false;
}

// Joins the mode's base text, the profile's prompt and the rule's prompt in that order, one
// newline before each added part. With base "A", an empty profile prompt and rule prompt "B" the
// result is "A\nB": an empty part leaves no blank line.
std::string AppStore::effectivePrompt(core::TranscriptionMode mode, const std::optional<CaptureModeProfile>& profile,
                                      const std::optional<AppRule>& rule) {
    // Parts are not trimmed: a prompt of blanks is kept.
    std::string prompt(basePrompt(mode));
    for (const std::string* part : {profile ? &profile->prompt : nullptr, rule ? &rule->prompt : nullptr}) {
        if (part == nullptr || part->empty()) continue;
        prompt += '\n';
        prompt += *part;
    }
    return prompt;
}

CaptureSettings AppStore::resolveCaptureSettings(const std::optional<AppRule>& rule) const {
    CaptureSettings settings;
    settings.profile = modeProfile(rule ? rule->modeProfileID : std::nullopt);
    // The selected profile stands in only when there is no rule. A rule whose profile id is absent
    // or unknown keeps the profile empty and uses its own mode, so `rule->mode` below is read only
    // when a rule exists.
    if (!settings.profile && !rule) settings.profile = selectedModeProfile();
    settings.mode = settings.profile ? settings.profile->baseMode : rule->mode;
    settings.language = rule ? rule->language : preferences().language();
    settings.timing = rule && rule->timing ? *rule->timing : preferences().timing();
    // Language, mode and timing must be settled before this, as the preferred model is resolved
    // from them. A model named by the rule bypasses that choice.
    settings.model = rule && rule->modelID
                         ? *rule->modelID
                         : preferences().resolvedModel(settings.language, settings.mode, settings.timing);
    if (settings.profile) {
        settings.captureSource = settings.profile->captureSource;
    } else {
        // Only a rule without a usable profile gets here; its meeting mode follows the meeting
        // source preference, and other modes record the microphone.
        settings.captureSource = settings.mode == core::TranscriptionMode::meeting
                                     ? preferences().meetingAudioSource()
                                     : capture::AudioCaptureSource::microphone;
    }
    settings.prompt = effectivePrompt(settings.mode, settings.profile, rule);
    // An unknown model leaves `usesStreaming` at its default; `runStart` looks the descriptor up
    // again and fails the capture there.
    if (auto descriptor = core::VantorilModels::descriptor(settings.model)) {
        settings.usesStreaming = CaptureExecutionPolicy::usesStreaming(*descriptor, settings.timing);
    }
    return settings;
}

}  // namespace vantoril::app
