#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/delivery/clock_sleep.h"
#include "app/delivery/dictation_copy_reason.h"
#include "app/delivery/live_desktop.h"
#include "app/delivery/text_insertion_service.h"
#include "base/concurrency/manual_executor.h"
#include "base/time/manual_clock.h"

namespace vantoril::app {
namespace {

using namespace std::chrono_literals;
using Outcome = TextInsertionService::Outcome;

struct RecordingPasteboard : Pasteboard {
    std::vector<std::string> writes;
    void setString(const std::string& text) override { writes.push_back(text); }
};

// A desktop whose target comes to the front after a given number of polls
// (never when negative). Every call is written to a log, sleeps with their
// length, so the test reads the exact sequence the service went through.
struct FakeDesktop {
    bool trusted = true;
    bool alreadyFront = false;
    bool activationAccepted = true;
    int frontAfterPolls = -1;
    int modifierHeldPolls = 0;
    bool pasteAccepted = true;

    bool activated = false;
    int polls = 0;
    std::vector<std::string> log;

    std::optional<std::string> frontmost() {
        if (alreadyFront) return "org.example.Editor";
        if (!activated) return "org.example.Other";
        ++polls;
        if (frontAfterPolls >= 0 && polls >= frontAfterPolls) return "org.example.Editor";
        return "org.example.Other";
    }
};

base::Async<void> recordSleep(FakeDesktop* desktop, base::Clock::Duration duration) {
    desktop->log.push_back("sleep " +
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
    co_return;
}

TextInsertionEnvironment environmentOf(FakeDesktop& d) {
    return TextInsertionEnvironment{
        .isAccessibilityTrusted = [&d] { return d.trusted; },
        .frontmostBundleIdentifier = [&d] { return d.frontmost(); },
        .activateApplication =
            [&d](const std::string& id) {
                d.log.push_back("activate " + id);
                d.activated = d.activationAccepted;
                return d.activationAccepted;
            },
        .modifiersHeld = [&d] { return d.modifierHeldPolls-- > 0; },
        .postPasteShortcut =
            [&d](const std::string& id) {
                d.log.push_back("paste " + id);
                return d.pasteAccepted;
            },
        .sleep = [&d](base::Clock::Duration duration) { return recordSleep(&d, duration); },
    };
}

Outcome run(TextInsertionService& service, std::string text, std::optional<std::string> target,
            std::vector<Outcome>* delivered = nullptr) {
    base::ManualExecutor executor;
    auto flow = service.insert(std::move(text), std::move(target), [delivered](Outcome o) {
        if (delivered) delivered->push_back(o);
    });
    flow.start(executor);
    EXPECT_TRUE(executor.runUntil([&] { return flow.isDone(); }));
    return flow.result();
}

std::vector<std::string> sleeps(int count, int ms) {
    return std::vector<std::string>(count, "sleep " + std::to_string(ms));
}

TEST(TextInsertionService, ActivationTimingFollowsWhenTheTargetComesToTheFront) {
    struct Case {
        const char* name;
        bool alreadyFront;
        bool activationAccepted;
        int frontAfterPolls;
        Outcome outcome;
        std::vector<std::string> log;
    };
    std::vector<std::string> thirdPoll = {"activate org.example.Editor"};
    for (auto& s : sleeps(3, 50)) thirdPoll.push_back(s);
    thirdPoll.push_back("sleep 200");
    thirdPoll.push_back("paste org.example.Editor");
    std::vector<std::string> never = {"activate org.example.Editor"};
    for (auto& s : sleeps(15, 50)) never.push_back(s);
    const Case cases[] = {
        {"already in front: no activation, no settle", true, true, -1, Outcome::pasted, {"paste org.example.Editor"}},
        {"in front on the third poll, then 0.2 s settle", false, true, 3, Outcome::pasted, thirdPoll},
        {"never in front: exactly 15 polls", false, true, -1, Outcome::activationFailed, never},
        {"no running application: no polling",
         false,
         false,
         -1,
         Outcome::activationFailed,
         {"activate org.example.Editor"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop desktop;
        desktop.alreadyFront = c.alreadyFront;
        desktop.activationAccepted = c.activationAccepted;
        desktop.frontAfterPolls = c.frontAfterPolls;
        RecordingPasteboard pasteboard;
        TextInsertionService service(pasteboard, environmentOf(desktop));
        std::vector<Outcome> delivered;
        EXPECT_EQ(run(service, "hello there", std::string("  org.example.Editor\n"), &delivered), c.outcome);
        EXPECT_EQ(desktop.log, c.log);
        EXPECT_EQ(delivered, std::vector<Outcome>{c.outcome});
        EXPECT_EQ(pasteboard.writes, std::vector<std::string>{"hello there"});
    }
}

TEST(TextInsertionService, StopsBeforePastingAndKeepsTheTextOnTheClipboard) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> target;
        bool trusted;
        bool pasteAccepted;
        Outcome outcome;
        std::vector<std::string> clipboard;
    };
    const Case cases[] = {
        {"empty text leaves the clipboard alone",
         "",
         std::string("org.example.Editor"),
         true,
         true,
         Outcome::emptyTranscript,
         {}},
        {"white space is text", " ", std::string("org.example.Editor"), true, true, Outcome::pasted, {" "}},
        {"absent target", "hi", std::nullopt, true, true, Outcome::noTarget, {"hi"}},
        {"blank target", "hi", std::string(" \t\n"), true, true, Outcome::noTarget, {"hi"}},
        {"not trusted", "hi", std::string("org.example.Editor"), false, true, Outcome::accessibilityNotGranted, {"hi"}},
        {"chord not posted", "hi", std::string("org.example.Editor"), true, false, Outcome::pasteFailed, {"hi"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop desktop;
        desktop.alreadyFront = true;
        desktop.trusted = c.trusted;
        desktop.pasteAccepted = c.pasteAccepted;
        RecordingPasteboard pasteboard;
        TextInsertionService service(pasteboard, environmentOf(desktop));
        std::vector<Outcome> delivered;
        EXPECT_EQ(run(service, c.text, c.target, &delivered), c.outcome);
        EXPECT_EQ(delivered, std::vector<Outcome>{c.outcome});
        EXPECT_EQ(pasteboard.writes, c.clipboard);
    }
}

TEST(TextInsertionService, WaitsForHeldModifiersAndNeverPastesThroughThem) {
    FakeDesktop released;
    released.alreadyFront = true;
    released.modifierHeldPolls = 2;
    RecordingPasteboard pasteboard;
    TextInsertionService service(pasteboard, environmentOf(released));
    EXPECT_EQ(run(service, "hi", std::string("org.example.Editor")), Outcome::pasted);
    EXPECT_EQ(released.log, (std::vector<std::string>{"sleep 50", "sleep 50", "paste org.example.Editor"}));

    FakeDesktop held;
    held.alreadyFront = true;
    held.modifierHeldPolls = 1000;
    TextInsertionService stuck(pasteboard, environmentOf(held));
    EXPECT_EQ(run(stuck, "hi", std::string("org.example.Editor")), Outcome::pasteFailed);
    EXPECT_EQ(held.log, sleeps(10, 50));
}

// A clipboard that keeps the user's copy, is read by the target after a
// given number of polls (never when negative) and logs each step.
struct RestoringPasteboard : Pasteboard {
    FakeDesktop* desktop;
    bool canKeep = true;
    int takenAfterPolls = -1;
    mutable int polls = 0;
    explicit RestoringPasteboard(FakeDesktop* d) : desktop(d) {}
    void setString(const std::string& text) override { desktop->log.push_back("set " + text); }
    bool keepPreviousContents() override {
        desktop->log.push_back("keep");
        return canKeep;
    }
    bool textWasTaken() const override { return takenAfterPolls >= 0 && ++polls >= takenAfterPolls; }
    bool restorePreviousContents() override {
        desktop->log.push_back("restore");
        return true;
    }
};

TEST(TextInsertionService, GivesTheClipboardBackOnlyAfterThePastedTextWasRead) {
    struct Case {
        const char* name;
        bool canKeep;
        bool alreadyFront;
        int takenAfterPolls;
        Outcome outcome;
        std::vector<std::string> log;
    };
    std::vector<std::string> neverRead = {"keep", "set hi", "paste org.example.Editor"};
    for (auto& s : sleeps(40, 50)) neverRead.push_back(s);
    std::vector<std::string> notFront = {"keep", "set hi", "activate org.example.Editor"};
    for (auto& s : sleeps(15, 50)) notFront.push_back(s);
    const Case cases[] = {
        {"read on the second poll: one more interval, then restored",
         true,
         true,
         2,
         Outcome::pasted,
         {"keep", "set hi", "paste org.example.Editor", "sleep 50", "sleep 50", "sleep 50", "restore"}},
        {"never read: the dictation stays", true, true, -1, Outcome::pasted, neverRead},
        {"nothing kept: no wait", false, true, 1, Outcome::pasted, {"keep", "set hi", "paste org.example.Editor"}},
        {"not pasted: the dictation stays for the user", true, false, 1, Outcome::activationFailed, notFront},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop desktop;
        desktop.alreadyFront = c.alreadyFront;
        RestoringPasteboard pasteboard(&desktop);
        pasteboard.canKeep = c.canKeep;
        pasteboard.takenAfterPolls = c.takenAfterPolls;
        TextInsertionService service(pasteboard, environmentOf(desktop));
        std::vector<Outcome> delivered;
        EXPECT_EQ(run(service, "hi", std::string("org.example.Editor"), &delivered), c.outcome);
        EXPECT_EQ(desktop.log, c.log);
        EXPECT_EQ(delivered, std::vector<Outcome>{c.outcome});
    }
}

// A session without X11 (Wayland only) has no windows, keys or
// accessibility bus: nothing is trusted and the text is only copied.
TEST(TextInsertionService, WithoutADesktopTheTextIsOnlyCopied) {
    base::ManualClock clock;
    LiveDesktop none(nullptr, nullptr, nullptr, clock);
    RecordingPasteboard pasteboard;
    TextInsertionService service(pasteboard, none.textInsertionEnvironment());
    EXPECT_EQ(run(service, "hi", std::string("org.example.Editor")), Outcome::accessibilityNotGranted);
    EXPECT_EQ(pasteboard.writes, std::vector<std::string>{"hi"});
    EXPECT_FALSE(none.insertionEditEnvironment().isAccessibilityTrusted());
    EXPECT_FALSE(none.appContextEnvironment().isAccessibilityTrusted());
    EXPECT_EQ(none.captureFocusedField("org.example.Editor"), nullptr);
}

// The real sleep on a manual clock: the outcome only arrives once the clock
// has passed all 15 polls.
TEST(TextInsertionService, PollsOnTheClockWithoutBlockingTheExecutor) {
    base::ManualClock clock;
    base::ManualExecutor executor;
    FakeDesktop desktop;
    RecordingPasteboard pasteboard;
    TextInsertionEnvironment environment = environmentOf(desktop);
    environment.sleep = [&clock](base::Clock::Duration d) { return sleepQuietly(&clock, d); };
    TextInsertionService service(pasteboard, environment);
    auto flow = service.insert("hi", std::string("org.example.Editor"));
    flow.start(executor);
    for (int step = 0; step < 14; ++step) {
        executor.runUntilIdle();
        ASSERT_TRUE(clock.waitForPendingTimers(1));
        clock.advance(50ms);
    }
    executor.runUntilIdle();
    EXPECT_FALSE(flow.isDone());
    clock.advance(50ms);
    ASSERT_TRUE(executor.runUntil([&] { return flow.isDone(); }));
    EXPECT_EQ(flow.result(), Outcome::activationFailed);
    EXPECT_EQ(desktop.polls, 15);
}

TEST(DictationCopyReason, NoticesWithTheApplicationNameAbsentPresentAndEmpty) {
    struct Case {
        DictationCopyReason reason;
        const char* absent;
        const char* named;  // with "Notes"
        const char* empty;
        DiagnosticInsertionSkipReason diagnostic;
    };
    const Case cases[] = {
        {DictationCopyReason::emptyTranscript, "Copied to clipboard", "Copied to clipboard", "Copied to clipboard",
         DiagnosticInsertionSkipReason::emptyTranscript},
        {DictationCopyReason::noTarget, "Copied to clipboard; no app to paste into",
         "Copied to clipboard; no app to paste into", "Copied to clipboard; no app to paste into",
         DiagnosticInsertionSkipReason::noTarget},
        {DictationCopyReason::accessibilityNotGranted, "Copied to clipboard; pasting needs an X11 session",
         "Copied to clipboard; pasting needs an X11 session", "Copied to clipboard; pasting needs an X11 session",
         DiagnosticInsertionSkipReason::accessibilityNotGranted},
        {DictationCopyReason::activationFailed,
         "Copied to clipboard; couldn't switch back to the app you were dictating into",
         "Copied to clipboard; couldn't switch back to Notes", "Copied to clipboard; couldn't switch back to ",
         DiagnosticInsertionSkipReason::activationFailed},
        {DictationCopyReason::pasteFailed, "Copied to clipboard; couldn't send the paste shortcut",
         "Copied to clipboard; couldn't send the paste shortcut",
         "Copied to clipboard; couldn't send the paste shortcut", DiagnosticInsertionSkipReason::pasteFailed},
        {DictationCopyReason::meetingMode, "Copied to clipboard; Meeting mode doesn't paste",
         "Copied to clipboard; Meeting mode doesn't paste", "Copied to clipboard; Meeting mode doesn't paste",
         DiagnosticInsertionSkipReason::meetingMode},
        {DictationCopyReason::insertionOff, "Copied to clipboard", "Copied to clipboard", "Copied to clipboard",
         DiagnosticInsertionSkipReason::insertionOff},
        {DictationCopyReason::ruleInsertionOff, "Copied to clipboard; the rule for this app turns off insertion",
         "Copied to clipboard; the rule for Notes turns off insertion",
         "Copied to clipboard; the rule for  turns off insertion", DiagnosticInsertionSkipReason::ruleInsertionOff},
        {DictationCopyReason::frontmostChanged, "Copied to clipboard; the app you were dictating into changed",
         "Copied to clipboard; the app you were dictating into changed",
         "Copied to clipboard; the app you were dictating into changed",
         DiagnosticInsertionSkipReason::frontmostChanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reason));
        EXPECT_EQ(notice(c.reason, std::nullopt), c.absent);
        EXPECT_EQ(notice(c.reason, std::string("Notes")), c.named);
        EXPECT_EQ(notice(c.reason, std::string()), c.empty);
        EXPECT_EQ(diagnosticReason(c.reason), c.diagnostic);
    }
    // The first five reasons are the insertion outcomes of the same position.
    EXPECT_EQ(static_cast<int>(DictationCopyReason::pasteFailed), static_cast<int>(Outcome::pasteFailed));
}

}  // namespace
}  // namespace vantoril::app
