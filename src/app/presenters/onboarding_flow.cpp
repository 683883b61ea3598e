/*
 * Decides which onboarding step is shown, whether the user may leave it and what the primary
 * button says. State lives in the host: each call reads it afresh, builds a readiness snapshot and
 * filters it by the requirements of the step. Unmet requirements split into those that still block
 * and those this session cannot meet, which only change the wording to copy-only. Moving between
 * steps goes through advance() and retreat(), which store the new step in the host, and complete()
 * ends the setup. The free functions at the end map host states to texts and looks for the pages.
 */
#include "app/presenters/onboarding_flow.h"

#include <algorithm>

namespace vantoril::app {

std::string_view rawValue(OnboardingRequirement requirement) {
    switch (requirement) {
        case OnboardingRequirement::localModel: return "localModel";
        case OnboardingRequirement::shortcut: return "shortcut";
        case OnboardingRequirement::microphone: return "microphone";
        case OnboardingRequirement::accessibility: return "accessibility";
        case OnboardingRequirement::transcript: return "transcript";
    }
    // Reached only by a value outside the enum, since the switch returns for every enumerator.
    return "";
}

// complete() builds its notice from these, as in "Microphone is still required", so they have to
// read well at the start of a sentence.
std::string_view title(OnboardingRequirement requirement) {
    switch (requirement) {
        case OnboardingRequirement::localModel: return "Local model";
        case OnboardingRequirement::shortcut: return "Shortcut pressed";
        case OnboardingRequirement::microphone: return "Microphone";
        case OnboardingRequirement::accessibility: return "Desktop access";
        case OnboardingRequirement::transcript: return "Transcript ready";
    }
    return "";
}

std::string_view blockerTitle(OnboardingRequirement requirement) {
    switch (requirement) {
        case OnboardingRequirement::localModel: return "Check local model first";
        case OnboardingRequirement::shortcut: return "Press the shortcut first";
        case OnboardingRequirement::microphone: return "Allow microphone first";
        case OnboardingRequirement::accessibility: return "Needs an X11 session first";
        case OnboardingRequirement::transcript: return "Complete a dictation first";
    }
    return "";
}

std::span<const OnboardingRequirement> advanceSet(OnboardingStep step) {
    // Static storage matters: the function returns a span over these arrays, which would dangle if
    // they were ordinary locals.
    static constexpr std::array<OnboardingRequirement, 1> model = {OnboardingRequirement::localModel};
    static constexpr std::array<OnboardingRequirement, 1> shortcut = {OnboardingRequirement::microphone};
    switch (step) {
        case OnboardingStep::model: return model;
        case OnboardingStep::shortcut: return shortcut;
        case OnboardingStep::practice: return kOnboardingRequirements;
        // The remaining steps have no requirements of their own. The diagnostics answer is checked
        // in canAdvance(), and the ready step goes by setupBlockers().
        default: return {};
    }
}

bool OnboardingReadiness::met(OnboardingRequirement requirement) const {
    switch (requirement) {
        case OnboardingRequirement::localModel: return localModelReady;
        case OnboardingRequirement::shortcut: return shortcutVerified;
        case OnboardingRequirement::microphone: return microphoneGranted;
        case OnboardingRequirement::accessibility: return accessibilityGranted;
        case OnboardingRequirement::transcript: return transcriptReady;
    }
    return false;
}

std::vector<OnboardingRequirement> OnboardingReadiness::blockers(
    std::span<const OnboardingRequirement> requirements) const {
    std::vector<OnboardingRequirement> unmet;
    // Keeping the given order matters, because the button caption and the notice name only the
    // first blocker.
    for (auto requirement : requirements)
        if (!met(requirement)) unmet.push_back(requirement);
    return unmet;
}

bool OnboardingReadiness::isComplete() const { return blockers(kOnboardingRequirements).empty(); }

OnboardingReadiness OnboardingFlow::readiness() const {
    // The values are matched to the fields of OnboardingReadiness by position. All are bools, so
    // reordering the fields without changing this line would mix up requirements with no compile
    // error.
    return {host_.modelStatus() == OnboardingModelStatus::ready, host_.shortcutVerified(), host_.microphoneGranted(),
            host_.accessibilityGranted(), host_.practiceComplete()};
}

std::vector<OnboardingRequirement> OnboardingFlow::unmet(std::span<const OnboardingRequirement> requirements,
                                                         bool meetable) const {
    std::vector<OnboardingRequirement> result;
    for (auto requirement : readiness().blockers(requirements)) {
        // Keeps a requirement with no reason when meetable is true, and one with a reason when it
        // is false, so an unmet requirement lands in exactly one of the two lists. If desktop
        // access is unmet and the host gives a reason, it appears in unavailableRequirements() on
        // the practice step but not in advanceBlockers().
        if (host_.unavailableReason(requirement).has_value() != meetable) result.push_back(requirement);
    }
    return result;
}

std::vector<OnboardingRequirement> OnboardingFlow::advanceBlockers() const { return unmet(advanceSet(step()), true); }

std::vector<OnboardingRequirement> OnboardingFlow::setupBlockers() const {
    return unmet(kOnboardingRequirements, true);
}

std::vector<OnboardingRequirement> OnboardingFlow::unavailableRequirements() const {
    const auto step = this->step();
    // The ready step has an empty advance set, so it looks at the whole setup instead; otherwise
    // its caption could not tell that something is unavailable.
    return unmet(step == OnboardingStep::ready ? std::span<const OnboardingRequirement>(kOnboardingRequirements)
                                               : advanceSet(step),
                 false);
}

std::vector<OnboardingStep> OnboardingFlow::steps() const {
    std::vector<OnboardingStep> steps(kOnboardingSteps.begin(), kOnboardingSteps.end());
    // Only this step can drop out, so the list is never empty and still ends with the ready step.
    // step() depends on that when it takes the last element.
    if (!host_.diagnosticsCanSend()) std::erase(steps, OnboardingStep::diagnostics);
    return steps;
}

// Maps a stored step that is no longer shown to one that is. With diagnostics left out but still
// stored, welcome comes before it and is passed over, so the model step is returned. The
// comparison needs the enum values to rise in the order of kOnboardingSteps.
OnboardingStep OnboardingFlow::step() const {
    const OnboardingStep stored = host_.step();
    const std::vector<OnboardingStep> shown = steps();
    // Steps keep their order, so the first shown one not before the stored
    // one stands in for it.
    for (OnboardingStep candidate : shown)
        if (static_cast<int>(candidate) >= static_cast<int>(stored)) return candidate;
    return shown.back();
}

std::optional<OnboardingStep> OnboardingFlow::previousStep() const {
    const std::vector<OnboardingStep> shown = steps();
    // step() returns a member of the same list, so the search finds it as long as the host's
    // answers do not change in between.
    const auto at = std::find(shown.begin(), shown.end(), step());
    if (at == shown.begin()) return std::nullopt;
    return *std::prev(at);
}

std::string OnboardingFlow::progressLabel() const {
    const std::vector<OnboardingStep> shown = steps();
    const auto at = std::find(shown.begin(), shown.end(), step());
    // The position counts from zero, hence the added one. The model step reads "Setup step 3 of 7"
    // with diagnostics and "Setup step 2 of 6" without.
    return "Setup step " + std::to_string(at - shown.begin() + 1) + " of " + std::to_string(shown.size());
}

bool OnboardingFlow::canAdvance() const {
    // The diagnostics step waits for an answer, whichever it is, and that is not a requirement
    // advanceBlockers() knows about. When the step is left out, step() does not return it and no
    // answer is demanded.
    if (step() == OnboardingStep::diagnostics && !host_.diagnosticsChoiceMade()) return false;
    return advanceBlockers().empty();
}

std::string OnboardingFlow::primaryActionTitle() const {
    const auto blockers = advanceBlockers();
    // True when something this step asks for is unmet and cannot be met in this session. It does
    // not disable anything; it only selects the copy-only captions.
    const bool degraded = !unavailableRequirements().empty();
    switch (step()) {
        case OnboardingStep::welcome: return "Get started";
        case OnboardingStep::diagnostics: return host_.diagnosticsChoiceMade() ? "Continue" : "Choose an answer first";
        case OnboardingStep::model:
            switch (host_.modelStatus()) {
                case OnboardingModelStatus::downloading: return "Downloading Parakeet\u2026";
                case OnboardingModelStatus::checking: return "Checking Parakeet\u2026";
                case OnboardingModelStatus::ready: return "Set up my shortcut";
                default: return "Download Parakeet first";
            }
        case OnboardingStep::shortcut:
            if (!blockers.empty()) return std::string(blockerTitle(blockers.front()));
            return "Try it now";
        case OnboardingStep::practice:
            // Names one blocker at a time, in the order of kOnboardingRequirements. With the
            // microphone and the transcript both missing, the caption is "Allow microphone first".
            if (!blockers.empty()) return std::string(blockerTitle(blockers.front()));
            return degraded ? "Continue with copy-only" : "Show me modes";
        case OnboardingStep::modes: return "Finish setup";
        case OnboardingStep::ready: {
            // The advance blockers are empty on this step, so the whole setup is checked here,
            // just as complete() does.
            const auto missing = setupBlockers();
            if (!missing.empty()) return std::string(blockerTitle(missing.front()));
            return degraded ? "Start with copy-only" : "Start using Vantoril";
        }
    }
    return "";
}

void OnboardingFlow::advance() {
    if (!canAdvance()) return;
    const std::vector<OnboardingStep> shown = steps();
    const auto at = std::find(shown.begin(), shown.end(), step());
    // Moves on from the derived step, not the stored one, so a step that was left out is not
    // entered. On the last step there is nothing to move to; complete() takes over there.
    if (at != shown.end() && std::next(at) != shown.end()) host_.setStep(*std::next(at));
}

void OnboardingFlow::retreat() {
    if (auto before = previousStep()) host_.setStep(*before);
}

bool OnboardingFlow::complete() {
    // Checked before anything is changed, so a refusal leaves the setup open and only puts up the
    // notice.
    const auto missing = setupBlockers();
    if (!missing.empty()) {
        host_.setNotice(std::string(title(missing.front())) + " is still required");
        return false;
    }
    host_.markComplete();
    // The setup is already marked complete here, so a launch-at-login failure below neither undoes
    // it nor changes the result.
    host_.applyInteractionPreferences();
    // A failed launch-at-login change has put up its own notice: it stays.
    if (host_.applyLaunchAtLogin(host_.launchAtLogin())) host_.setNotice("Vantoril is ready");
    return true;
}

std::string practiceInstruction(bool practiceComplete, CaptureActivationBehavior behavior,
                                std::string_view shortcutText) {
    if (practiceComplete) return "That was the real local capture and transcription path.";
    const std::string shortcut(shortcutText);
    if (behavior == CaptureActivationBehavior::toggle)
        return "Press " + shortcut + ", speak a sentence, then press it again.";
    return "Hold " + shortcut + ", speak a sentence, then release it.";
}

std::string modelRefreshToken(OnboardingStep step, bool practiceComplete) {
    // The token differs when the step or the practice result differs. A step with the value 4
    // gives "4:false" before the practice dictation and "4:true" after it.
    return std::to_string(static_cast<int>(step)) + (practiceComplete ? ":true" : ":false");
}

OnboardingModelAction modelAction(OnboardingModelStatus status) {
    switch (status) {
        case OnboardingModelStatus::downloading: return OnboardingModelAction::pause;
        case OnboardingModelStatus::failed: return OnboardingModelAction::retry;
        case OnboardingModelStatus::checking: return OnboardingModelAction::spinner;
        case OnboardingModelStatus::notInstalled: return OnboardingModelAction::download;
        case OnboardingModelStatus::configured:
        // Neither status offers a download or a retry, so both share one action.
        case OnboardingModelStatus::researchOnly: return OnboardingModelAction::unavailable;
        case OnboardingModelStatus::ready: return OnboardingModelAction::ready;
    }
    return OnboardingModelAction::spinner;
}

// The three flags are the recording colour, the live waveform and the processing waveform, in that
// order. Live and processing exclude each other, and both are off at rest and after a failure.
PracticePhaseLook practicePhaseLook(PracticePhase phase) {
    switch (phase) {
        case PracticePhase::idle: return {"Ready", "mic.fill", false, false, false};
        case PracticePhase::preparing: return {"Preparing model", "waveform", true, true, false};
        case PracticePhase::recording: return {"Listening", "waveform", true, true, false};
        case PracticePhase::finalizing: return {"Finishing", "waveform", true, false, true};
        case PracticePhase::transcribingFile: return {"Transcribing file", "waveform", true, false, true};
        case PracticePhase::failed: return {"Needs attention", "mic.fill", false, false, false};
    }
    return {"Ready", "mic.fill", false, false, false};
}

}  // namespace vantoril::app
