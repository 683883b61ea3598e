/*
 * Exercises the first-run setup: which step comes next, what holds it back, what finishing
 * applies, and the texts shown on the way. The flow keeps its position in the host and asks it for
 * every condition, so a test sets the host's fields, calls the flow and reads the results back
 * from the host. Because the answers are asked for afresh, the host may be changed after the flow
 * is built. Leaving a step and finishing have separate gates, and a requirement the session cannot
 * meet stops blocking either one.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/presenters/onboarding_flow.h"

namespace vantoril::app {
namespace {

// A host whose every answer the test sets, recording what the flow asks.
class RecordingOnboardingHost : public OnboardingHost {
public:
    // The defaults describe a fresh start: no requirement is met and the model is still being
    // checked, but diagnostics could be sent and launch at login is wanted.
    OnboardingStep currentStep = OnboardingStep::welcome;
    bool choiceMade = false;
    bool canSend = true;
    OnboardingModelStatus model = OnboardingModelStatus::checking;
    bool shortcut = false, microphone = false, accessibility = false, practice = false;
    // An entry means the session can never meet that requirement, with the reason as its text. A
    // requirement that is merely unmet has no entry and goes on blocking.
    std::map<OnboardingRequirement, std::string> unavailable;
    bool launch = true;
    bool launchSucceeds = true;
    bool completed = false;
    int interactionApplied = 0;
    // Empty until the flow applies the setting, which keeps "never asked" apart from "asked to
    // turn it off".
    std::optional<bool> launchApplied;
    std::vector<std::string> notices;

    // Meets the five requirements only. The step and the diagnostics choice are left alone, so a
    // test can still set those separately.
    void meetAll() {
        model = OnboardingModelStatus::ready;
        shortcut = microphone = accessibility = practice = true;
    }

    OnboardingStep step() const override { return currentStep; }
    void setStep(OnboardingStep step) override { currentStep = step; }
    bool diagnosticsChoiceMade() const override { return choiceMade; }
    bool diagnosticsCanSend() const override { return canSend; }
    OnboardingModelStatus modelStatus() const override { return model; }
    bool shortcutVerified() const override { return shortcut; }
    bool microphoneGranted() const override { return microphone; }
    bool accessibilityGranted() const override { return accessibility; }
    bool practiceComplete() const override { return practice; }
    std::optional<std::string> unavailableReason(OnboardingRequirement requirement) const override {
        // find() is used because operator[] would insert an empty reason for a missing key, and is
        // not available on a const map.
        auto found = unavailable.find(requirement);
        if (found == unavailable.end()) return std::nullopt;
        return found->second;
    }
    bool launchAtLogin() const override { return launch; }
    void markComplete() override { completed = true; }
    void applyInteractionPreferences() override { ++interactionApplied; }
    bool applyLaunchAtLogin(bool enabled) override {
        launchApplied = enabled;
        // The host reports the failure itself, so the order of the notices shows whether the flow
        // adds its own after it.
        if (!launchSucceeds) notices.push_back("Launch at login could not be updated");
        return launchSucceeds;
    }
    void setNotice(std::string notice) override { notices.push_back(std::move(notice)); }
};

TEST(OnboardingReadiness, BlockersKeepTheirInputOrderAndRepeats) {
    OnboardingReadiness readiness;
    readiness.microphoneGranted = true;
    using R = OnboardingRequirement;
    // Only the microphone is granted, so it alone drops out. The transcript is asked for twice and
    // is reported twice, since nothing is sorted or merged.
    const std::vector<R> asked = {R::transcript, R::microphone, R::localModel, R::transcript};
    EXPECT_EQ(readiness.blockers(asked), (std::vector<R>{R::transcript, R::localModel, R::transcript}));
    // Asking about nothing gives no blockers even while the readiness as a whole is incomplete.
    EXPECT_TRUE(readiness.blockers({}).empty());
    EXPECT_FALSE(readiness.isComplete());
    readiness = {true, true, true, true, true};
    EXPECT_TRUE(readiness.isComplete());
}

TEST(OnboardingFlow, PrimaryTitleAndGatePerStepAndState) {
    using M = OnboardingModelStatus;
    struct Case {
        const char* name;
        OnboardingStep step;
        // Changes a new host before the flow is asked, so a row lists only what differs from the
        // defaults and no row affects the next.
        std::function<void(RecordingOnboardingHost&)> setUp;
        std::string_view title;
        bool canAdvance;
    };
    const Case cases[] = {
        {"fresh welcome", OnboardingStep::welcome, [](auto&) {}, "Get started", true},
        {"no choice", OnboardingStep::diagnostics, [](auto&) {}, "Choose an answer first", false},
        {"choice", OnboardingStep::diagnostics, [](auto& h) { h.choiceMade = true; }, "Continue", true},
        {"model unknown", OnboardingStep::model, [](auto&) {}, "Checking Parakeet\u2026", false},
        {"model downloading", OnboardingStep::model, [](auto& h) { h.model = M::downloading; },
         "Downloading Parakeet\u2026", false},
        {"model failed", OnboardingStep::model, [](auto& h) { h.model = M::failed; }, "Download Parakeet first", false},
        {"model research only", OnboardingStep::model, [](auto& h) { h.model = M::researchOnly; },
         "Download Parakeet first", false},
        {"model ready", OnboardingStep::model, [](auto& h) { h.model = M::ready; }, "Set up my shortcut", true},
        {"shortcut without microphone", OnboardingStep::shortcut, [](auto&) {}, "Allow microphone first", false},
        {"shortcut with microphone only", OnboardingStep::shortcut, [](auto& h) { h.microphone = true; }, "Try it now",
         true},
        {"practice missing accessibility first", OnboardingStep::practice,
         [](auto& h) {
             // Accessibility and practice are both still missing here. The title names
             // accessibility, so that one ranks before practice.
             h.model = M::ready;
             h.shortcut = h.microphone = true;
         },
         "Needs an X11 session first", false},
        {"practice done", OnboardingStep::practice, [](auto& h) { h.meetAll(); }, "Show me modes", true},
        {"modes", OnboardingStep::modes, [](auto&) {}, "Finish setup", true},
        {"ready with model removed", OnboardingStep::ready,
         [](auto& h) {
             // The model goes away after everything was met. The title then points to the model,
             // yet canAdvance() stays true: this last step is guarded by complete(), which checks
             // the requirements itself.
             h.meetAll();
             h.model = M::notInstalled;
         },
         "Check local model first", true},
        {"ready", OnboardingStep::ready, [](auto& h) { h.meetAll(); }, "Start using Vantoril", true},
    };
    for (const auto& c : cases) {
        RecordingOnboardingHost host;
        host.currentStep = c.step;
        c.setUp(host);
        OnboardingFlow flow(host);
        EXPECT_EQ(flow.primaryActionTitle(), c.title) << c.name;
        EXPECT_EQ(flow.canAdvance(), c.canAdvance) << c.name;
    }
}

TEST(OnboardingFlow, AdvanceIsGatedAndRetreatIsNot) {
    RecordingOnboardingHost host;
    OnboardingFlow flow(host);
    // There is no step before welcome, so going back leaves the host where it is.
    flow.retreat();
    EXPECT_EQ(host.currentStep, OnboardingStep::welcome);
    flow.advance();
    EXPECT_EQ(host.currentStep, OnboardingStep::diagnostics);
    // No answer has been given yet, so this second call must not move.
    flow.advance();
    EXPECT_EQ(host.currentStep, OnboardingStep::diagnostics);
    host.choiceMade = true;
    flow.advance();
    EXPECT_EQ(host.currentStep, OnboardingStep::model);
    // Going back works although the model is still being checked and the way forward is closed.
    flow.retreat();
    EXPECT_EQ(host.currentStep, OnboardingStep::diagnostics);
    // Writing the host's step moves the flow as well, since it keeps no step of its own.
    host.currentStep = OnboardingStep::ready;
    host.meetAll();
    // This is the last step, so advancing stays here even with everything met. Setup ends through
    // complete().
    flow.advance();
    EXPECT_EQ(host.currentStep, OnboardingStep::ready);
}

// A build with nowhere to send diagnostics never asks about sharing them:
// the step is left out of the way forward and back and of the count.
TEST(OnboardingFlow, TheDiagnosticsStepIsLeftOutWhenNothingCanBeSent) {
    for (bool canSend : {true, false}) {
        SCOPED_TRACE(canSend);
        RecordingOnboardingHost host;
        host.canSend = canSend;
        // Answered in advance, so that the diagnostics gate does not stop the run in which that
        // step is shown.
        host.choiceMade = true;
        OnboardingFlow flow(host);
        EXPECT_EQ(flow.progressLabel(), canSend ? "Setup step 1 of 7" : "Setup step 1 of 6");
        flow.advance();
        EXPECT_EQ(host.currentStep, canSend ? OnboardingStep::diagnostics : OnboardingStep::model);
        // With diagnostics shown, the model step is one call further on. Both runs stand on it
        // afterwards, as step 3 of 7 or step 2 of 6.
        if (canSend) flow.advance();
        EXPECT_EQ(flow.progressLabel(), canSend ? "Setup step 3 of 7" : "Setup step 2 of 6");
        EXPECT_EQ(flow.previousStep(), canSend ? OnboardingStep::diagnostics : OnboardingStep::welcome);
        flow.retreat();
        EXPECT_EQ(host.currentStep, canSend ? OnboardingStep::diagnostics : OnboardingStep::welcome);
    }
    // A step stored by a build that could send stands for the next one.
    RecordingOnboardingHost host;
    // The host still holds the diagnostics step, but the flow reports the model step in its place.
    // The gate and the title must follow the reported step: an unanswered diagnostics question
    // would ask for an answer, not for a download.
    host.canSend = false;
    host.currentStep = OnboardingStep::diagnostics;
    host.model = OnboardingModelStatus::notInstalled;
    OnboardingFlow flow(host);
    EXPECT_EQ(flow.step(), OnboardingStep::model);
    EXPECT_FALSE(flow.canAdvance()) << "the model step still waits for its model";
    EXPECT_EQ(flow.primaryActionTitle(), "Download Parakeet first");
}

TEST(OnboardingFlow, CompleteNamesTheFirstMissingRequirementAndChangesNothing) {
    RecordingOnboardingHost host;
    host.currentStep = OnboardingStep::ready;
    host.meetAll();
    // Two requirements are missing, but only one notice is expected, for accessibility, which
    // comes before practice.
    host.accessibility = false;
    host.practice = false;
    OnboardingFlow flow(host);
    EXPECT_FALSE(flow.complete());
    EXPECT_EQ(host.notices, std::vector<std::string>{"Desktop access is still required"});
    EXPECT_FALSE(host.completed);
    // The refusal has to come before any preference is applied, or a failed attempt would leave
    // setup half applied.
    EXPECT_EQ(host.interactionApplied, 0);
    EXPECT_FALSE(host.launchApplied);
}

TEST(OnboardingFlow, CompleteAppliesInOrderAndKeepsALaunchFailureNotice) {
    for (bool launchWorks : {true, false}) {
        RecordingOnboardingHost host;
        host.currentStep = OnboardingStep::ready;
        host.meetAll();
        // Turned off on purpose: the setting must be passed on when it is false too, not skipped.
        host.launch = false;
        host.launchSucceeds = launchWorks;
        OnboardingFlow flow(host);
        EXPECT_TRUE(flow.complete());
        EXPECT_TRUE(host.completed);
        EXPECT_EQ(host.interactionApplied, 1);
        // An empty optional is not equal to false, so this passes only if the host was really
        // called with false.
        EXPECT_EQ(host.launchApplied, false);
        // The ready notice is added only when the launch setting was applied. Otherwise the host's
        // failure notice stays last, though complete() still returns true.
        EXPECT_EQ(host.notices.back(), launchWorks ? "Vantoril is ready" : "Launch at login could not be updated");
        EXPECT_EQ(host.currentStep, OnboardingStep::ready);
    }
}

TEST(OnboardingFlow, RequirementsTheSessionCannotMeetNeverLockTheFlow) {
    RecordingOnboardingHost host;
    host.model = OnboardingModelStatus::ready;
    host.microphone = true;
    host.practice = true;
    // Neither the shortcut nor accessibility is ever met in this test. These entries alone keep
    // them from blocking.
    host.unavailable[OnboardingRequirement::shortcut] = "No X11 display";
    host.unavailable[OnboardingRequirement::accessibility] = "No X11 display";
    OnboardingFlow flow(host);

    host.currentStep = OnboardingStep::practice;
    EXPECT_TRUE(flow.canAdvance());
    // The step opens, but the title says that the user goes on with less than the full setup.
    EXPECT_EQ(flow.primaryActionTitle(), "Continue with copy-only");
    EXPECT_EQ(
        flow.unavailableRequirements(),
        (std::vector<OnboardingRequirement>{OnboardingRequirement::shortcut, OnboardingRequirement::accessibility}));

    host.currentStep = OnboardingStep::ready;
    EXPECT_TRUE(flow.canComplete());
    EXPECT_EQ(flow.primaryActionTitle(), "Start with copy-only");
    EXPECT_TRUE(flow.complete());

    // What can still be met keeps blocking.
    RecordingOnboardingHost partial = host;
    partial.completed = false;
    partial.practice = false;
    OnboardingFlow partialFlow(partial);
    partial.currentStep = OnboardingStep::practice;
    // Practice can be met in this session but has not been, so it blocks and is named, while the
    // unavailable shortcut and accessibility are passed over.
    EXPECT_EQ(partialFlow.primaryActionTitle(), "Complete a dictation first");
    EXPECT_FALSE(partialFlow.canAdvance());
}

TEST(OnboardingTexts, InstructionProgressAndToken) {
    EXPECT_EQ(practiceInstruction(false, CaptureActivationBehavior::hold, "Ctrl+Alt+Space"),
              "Hold Ctrl+Alt+Space, speak a sentence, then release it.");
    EXPECT_EQ(practiceInstruction(false, CaptureActivationBehavior::toggle, "Ctrl+Alt+K"),
              "Press Ctrl+Alt+K, speak a sentence, then press it again.");
    // Once practice is done, the shortcut and its behaviour no longer appear in the text.
    EXPECT_EQ(practiceInstruction(true, CaptureActivationBehavior::toggle, "x"),
              "That was the real local capture and transcription path.");
    // The token joins the step's position, counted from zero with diagnostics included, to the
    // flag. A change in either gives a different token: the model step is 2, the shortcut step 3.
    EXPECT_EQ(modelRefreshToken(OnboardingStep::model, false), "2:false");
    EXPECT_EQ(modelRefreshToken(OnboardingStep::shortcut, true), "3:true");
}

TEST(OnboardingTexts, ModelActionPerStatus) {
    using M = OnboardingModelStatus;
    using A = OnboardingModelAction;
    // A failed download offers a retry while a model that was never installed offers a download.
    // Configured and research-only models offer neither.
    const std::pair<M, A> cases[] = {{M::downloading, A::pause},
                                     {M::failed, A::retry},
                                     {M::checking, A::spinner},
                                     {M::notInstalled, A::download},
                                     {M::configured, A::unavailable},
                                     {M::researchOnly, A::unavailable},
                                     {M::ready, A::ready}};
    for (const auto& [status, action] : cases) EXPECT_EQ(modelAction(status), action);
}

}  // namespace
}  // namespace vantoril::app
