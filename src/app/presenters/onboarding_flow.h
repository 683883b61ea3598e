#pragma once
// The first-run steps and the requirements that hold each step back, over
// what the application tells them (`OnboardingHost`). Every value is derived
// on demand, so a view that asks again after a change shows the new state;
// all gating decisions live here and the pages only display them.
//
// A requirement the session cannot meet at all (the global shortcut and
// pasting need an X11 display) never locks the application in onboarding:
// the host names why, the requirement stops blocking, and the flow offers to
// continue with what works (dictation from the window, text on the clipboard).

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/global_shortcut.h"
#include "app/models/preference_types.h"

namespace vantoril::app {

inline constexpr std::array<OnboardingStep, 7> kOnboardingSteps = {
    OnboardingStep::welcome,  OnboardingStep::diagnostics, OnboardingStep::model, OnboardingStep::shortcut,
    OnboardingStep::practice, OnboardingStep::modes,       OnboardingStep::ready};

enum class OnboardingRequirement { localModel, shortcut, microphone, accessibility, transcript };
inline constexpr std::array<OnboardingRequirement, 5> kOnboardingRequirements = {
    OnboardingRequirement::localModel, OnboardingRequirement::shortcut, OnboardingRequirement::microphone,
    OnboardingRequirement::accessibility, OnboardingRequirement::transcript};
std::string_view rawValue(OnboardingRequirement requirement);
std::string_view title(OnboardingRequirement requirement);
std::string_view blockerTitle(OnboardingRequirement requirement);
// The requirements a step must meet before the primary button leaves it.
std::span<const OnboardingRequirement> advanceSet(OnboardingStep step);

struct OnboardingReadiness {
    bool localModelReady = false;
    bool shortcutVerified = false;
    bool microphoneGranted = false;
    bool accessibilityGranted = false;
    bool transcriptReady = false;

    bool met(OnboardingRequirement requirement) const;
    // The unmet ones, in the order given (repeats kept).
    std::vector<OnboardingRequirement> blockers(std::span<const OnboardingRequirement> requirements) const;
    bool isComplete() const;
};

// The runtime status of the recommended model, as onboarding sees it.
enum class OnboardingModelStatus { checking, notInstalled, configured, ready, researchOnly, downloading, failed };

// What onboarding reads of the application and asks it to do.
class OnboardingHost {
public:
    virtual ~OnboardingHost() = default;
    virtual OnboardingStep step() const = 0;
    virtual void setStep(OnboardingStep step) = 0;
    virtual bool diagnosticsChoiceMade() const = 0;
    // Whether this build has anywhere to send diagnostics; without, sharing
    // is never offered and the diagnostics step is left out.
    virtual bool diagnosticsCanSend() const = 0;
    virtual OnboardingModelStatus modelStatus() const = 0;
    virtual bool shortcutVerified() const = 0;
    virtual bool microphoneGranted() const = 0;
    virtual bool accessibilityGranted() const = 0;
    virtual bool practiceComplete() const = 0;
    // Why this session can never meet the requirement; none when it can.
    virtual std::optional<std::string> unavailableReason(OnboardingRequirement requirement) const = 0;
    virtual bool launchAtLogin() const = 0;
    virtual void markComplete() = 0;
    virtual void applyInteractionPreferences() = 0;
    // Applies the launch-at-login preference; false when that failed (the
    // host has then shown its own notice).
    virtual bool applyLaunchAtLogin(bool enabled) = 0;
    virtual void setNotice(std::string notice) = 0;
};

class OnboardingFlow {
public:
    explicit OnboardingFlow(OnboardingHost& host) : host_(host) {}

    // The steps this session goes through, in order.
    std::vector<OnboardingStep> steps() const;
    // The stored step, or the one after it when it is left out.
    OnboardingStep step() const;
    std::optional<OnboardingStep> previousStep() const;
    // "Setup step 3 of 7".
    std::string progressLabel() const;
    OnboardingReadiness readiness() const;
    // Requirements this session cannot meet, with the reason each names.
    std::optional<std::string> unavailableReason(OnboardingRequirement requirement) const {
        return host_.unavailableReason(requirement);
    }
    // Unmet requirements that could still be met, of the current step's
    // advance set.
    std::vector<OnboardingRequirement> advanceBlockers() const;
    // Unmet requirements of the whole setup that could still be met.
    std::vector<OnboardingRequirement> setupBlockers() const;
    // Unmet requirements of the current step the session cannot meet.
    std::vector<OnboardingRequirement> unavailableRequirements() const;
    bool canAdvance() const;
    // The ready step's button: everything met that can be.
    bool canComplete() const { return setupBlockers().empty(); }
    std::string primaryActionTitle() const;

    void advance();
    void retreat();
    // Finishes when every requirement that can be met is; otherwise names
    // the first missing one in the notice and returns false.
    bool complete();

private:
    std::vector<OnboardingRequirement> unmet(std::span<const OnboardingRequirement> requirements, bool meetable) const;

    OnboardingHost& host_;
};

// The practice page's instruction under its title.
std::string practiceInstruction(bool practiceComplete, CaptureActivationBehavior behavior,
                                std::string_view shortcutText);
// Changes whenever the model state should be looked at again.
std::string modelRefreshToken(OnboardingStep step, bool practiceComplete);

enum class OnboardingModelAction { pause, retry, spinner, download, unavailable, ready };
OnboardingModelAction modelAction(OnboardingModelStatus status);

// The practice page's card per capture phase.
enum class PracticePhase { idle, preparing, recording, finalizing, transcribingFile, failed };
struct PracticePhaseLook {
    std::string_view title;
    std::string_view symbol;
    bool usesRecordingColor;  // otherwise the accent colour
    bool waveformLive;        // otherwise at rest or processing
    bool waveformProcessing;
};
PracticePhaseLook practicePhaseLook(PracticePhase phase);

}  // namespace vantoril::app
