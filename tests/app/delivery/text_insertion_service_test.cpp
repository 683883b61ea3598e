/*
 * Checks how a dictated text reaches the clipboard and the target application, step by step,
 * without a real desktop. The service gets a fake clipboard and an environment of callbacks over a
 * fake desktop, which logs activations, sleeps and pastes in one list, so a test compares the
 * whole sequence and not just the outcome. A paste counts only once the clipboard's read count
 * rises after the chord, and the fake target raises that count after a chosen number of sleeps.
 * Further tests cover giving the user's clipboard back through a delayed follow-up, a session
 * without a desktop, and polling on a manual clock. The last ones pin the notices and reasons that
 * outcomes turn into.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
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

// Keeps the written texts in order. The read count changes only when a test or the fake target
// raises it, and the argument that could narrow the count is ignored.
struct RecordingPasteboard : Pasteboard {
    std::vector<std::string> writes;
    int reads = 0;
    void setString(const std::string& text) override { writes.push_back(text); }
    int readCount(std::optional<std::uint32_t>) const override { return reads; }
};

// A desktop whose target comes to the front after a given number of polls
// (never when negative). Every call is written to a log, sleeps with their
// length, so the test reads the exact sequence the service went through.
struct FakeDesktop {
    bool trusted = true;
    bool alreadyFront = false;
    bool activationAccepted = true;
    int frontAfterPolls = -1;
    // How many times the modifiers are reported as held before they count as released.
    int modifierHeldPolls = 0;
    bool pasteAccepted = true;
    bool hasPasteShortcut = true;
    // The target reads the clipboard this many sleeps after the chord
    // (never when negative), through this counter.
    int readAfterSleeps = 1;
    // Points at the pasteboard's counter; while it is null the fake target reads nothing.
    int* clipboardReads = nullptr;
    // Stays at -1 until a chord is accepted, so sleeps before the paste, such as the settle time,
    // do not bring the read closer.
    int sleepsSincePaste = -1;

    bool activated = false;
    int polls = 0;
    std::vector<std::string> log;

    // Only calls made after an accepted activation count as polls. With frontAfterPolls at 3, the
    // first two of them still name the other application and the third names the editor; the check
    // made before activating is not counted.
    std::optional<std::string> frontmost() {
        if (alreadyFront) return "org.example.Editor";
        if (!activated) return "org.example.Other";
        ++polls;
        if (frontAfterPolls >= 0 && polls >= frontAfterPolls) return "org.example.Editor";
        return "org.example.Other";
    }
};

// Finishes without any time passing and only logs the length in milliseconds, so the tests run at
// full speed.
base::Async<void> recordSleep(FakeDesktop* desktop, base::Clock::Duration duration) {
    desktop->log.push_back("sleep " +
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
    // With readAfterSleeps at 3 the counter goes 1, 2, 3 and the read happens on the third sleep.
    // The comparison is for equality, so later sleeps add no second read, and -1 is never reached.
    if (desktop->sleepsSincePaste >= 0 && ++desktop->sleepsSincePaste == desktop->readAfterSleeps &&
        desktop->clipboardReads) {
        ++*desktop->clipboardReads;
    }
    co_return;
}

// Each callback holds a reference to the desktop, so the desktop must outlive the environment and
// the service built from it. The follow-up callback is left unset; tests that need it add their
// own.
TextInsertionEnvironment environmentOf(FakeDesktop& d) {
    return TextInsertionEnvironment{
        .isAccessibilityTrusted = [&d] { return d.trusted; },
        .frontmostBundleIdentifier = [&d] { return d.frontmost(); },
        .activateApplication =
            [&d](const std::string& id) {
                d.log.push_back("activate " + id);
                // A refused activation leaves the desktop on the other application.
                d.activated = d.activationAccepted;
                return d.activationAccepted;
            },
        .modifiersHeld = [&d] { return d.modifierHeldPolls-- > 0; },
        .hasPasteShortcut = [&d](const std::string&) { return d.hasPasteShortcut; },
        .postPasteShortcut =
            [&d](const std::string& id) {
                // Logged before the answer is known, so a refused chord appears in the log too,
                // but only an accepted one starts the count towards the target's read.
                d.log.push_back("paste " + id);
                if (d.pasteAccepted) d.sleepsSincePaste = 0;
                return d.pasteAccepted;
            },
        .sleep = [&d](base::Clock::Duration duration) { return recordSleep(&d, duration); },
    };
}

// Runs one insertion to its end on an executor of its own and returns its result. The outcome also
// goes to the callback, which lets a test check that it was delivered exactly once.
Outcome run(TextInsertionService& service, std::string text, std::optional<std::string> target,
            std::vector<Outcome>* delivered = nullptr) {
    base::ManualExecutor executor;
    auto flow = service.insert(std::move(text), std::move(target), [delivered](Outcome o) {
        if (delivered) delivered->push_back(o);
    });
    flow.start(executor);
    // Returns as soon as the insertion is done; the result must not be asked for earlier.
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
    // Each poll comes after a sleep of 50 ms, so being in front on the third poll means three
    // sleeps. The settle of 200 ms follows, then the chord, and one more sleep of 50 ms in which
    // the target reads the clipboard.
    std::vector<std::string> thirdPoll = {"activate org.example.Editor"};
    for (auto& s : sleeps(3, 50)) thirdPoll.push_back(s);
    thirdPoll.push_back("sleep 200");
    thirdPoll.push_back("paste org.example.Editor");
    thirdPoll.push_back("sleep 50");
    // 15 polls of 50 ms make 0.75 s, after which the service gives up without a settle or a chord.
    std::vector<std::string> never = {"activate org.example.Editor"};
    for (auto& s : sleeps(15, 50)) never.push_back(s);
    const Case cases[] = {
        {"already in front: no activation, no settle",
         true,
         true,
         -1,
         Outcome::pasted,
         {"paste org.example.Editor", "sleep 50"}},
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
        desktop.clipboardReads = &pasteboard.reads;
        TextInsertionService service(pasteboard, environmentOf(desktop));
        std::vector<Outcome> delivered;
        // The blanks and the line break around the identifier have to be trimmed, as the expected
        // log holds the bare name.
        EXPECT_EQ(run(service, "hello there", std::string("  org.example.Editor\n"), &delivered), c.outcome);
        EXPECT_EQ(desktop.log, c.log);
        EXPECT_EQ(delivered, std::vector<Outcome>{c.outcome});
        // The text is written exactly once in all cases, also when the activation fails, so the
        // user can still paste it by hand.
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
        // These two have defaults, so only the cases about late reads or a missing shortcut spell
        // them out.
        int readAfterSleeps = 1;
        bool hasPasteShortcut = true;
    };
    // Only an empty text leaves the clipboard untouched; a single blank is still text. A target
    // made of white space counts as no target. The service watches for a read during 40 sleeps of
    // 50 ms, that is 2 s: a read on sleep 3 is a paste, while one on sleep 41 comes too late.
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
        {"read 0.15 s after the chord",
         "hi",
         std::string("org.example.Editor"),
         true,
         true,
         Outcome::pasted,
         {"hi"},
         3},
        {"read only after the 2 s wait: no evidence of a paste",
         "hi",
         std::string("org.example.Editor"),
         true,
         true,
         Outcome::pasteNotRead,
         {"hi"},
         41},
        {"never read", "hi", std::string("org.example.Editor"), true, true, Outcome::pasteNotRead, {"hi"}, -1},
        {"no key pastes in the target",
         "hi",
         std::string("org.example.Editor"),
         true,
         true,
         Outcome::noPasteShortcut,
         {"hi"},
         1,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop desktop;
        // The target is in front from the start, so no activation or polling mixes with the reason
        // under test.
        desktop.alreadyFront = true;
        desktop.trusted = c.trusted;
        desktop.pasteAccepted = c.pasteAccepted;
        desktop.readAfterSleeps = c.readAfterSleeps;
        desktop.hasPasteShortcut = c.hasPasteShortcut;
        RecordingPasteboard pasteboard;
        desktop.clipboardReads = &pasteboard.reads;
        TextInsertionService service(pasteboard, environmentOf(desktop));
        std::vector<Outcome> delivered;
        EXPECT_EQ(run(service, c.text, c.target, &delivered), c.outcome);
        EXPECT_EQ(delivered, std::vector<Outcome>{c.outcome});
        EXPECT_EQ(pasteboard.writes, c.clipboard);
        // A terminal without a paste key gets no keys at all.
        if (!c.hasPasteShortcut) EXPECT_EQ(desktop.log, std::vector<std::string>{});
    }
}

TEST(TextInsertionService, WaitsForHeldModifiersAndNeverPastesThroughThem) {
    FakeDesktop released;
    released.alreadyFront = true;
    // Two checks find the keys held, each followed by a sleep of 50 ms; the third finds them
    // released and the chord goes out.
    released.modifierHeldPolls = 2;
    RecordingPasteboard pasteboard;
    released.clipboardReads = &pasteboard.reads;
    TextInsertionService service(pasteboard, environmentOf(released));
    EXPECT_EQ(run(service, "hi", std::string("org.example.Editor")), Outcome::pasted);
    EXPECT_EQ(released.log, (std::vector<std::string>{"sleep 50", "sleep 50", "paste org.example.Editor", "sleep 50"}));

    // Still held after the wait: the user is told so, not that the chord failed.
    FakeDesktop held;
    held.alreadyFront = true;
    held.modifierHeldPolls = 1000;
    TextInsertionService stuck(pasteboard, environmentOf(held));
    EXPECT_EQ(run(stuck, "hi", std::string("org.example.Editor")), Outcome::modifiersHeld);
    // Ten sleeps of 50 ms, half a second in all, and no paste in the log: a chord sent now would
    // combine with the keys still held.
    EXPECT_EQ(held.log, sleeps(10, 50));
    EXPECT_EQ(notice(*copyReason(Outcome::modifiersHeld), std::nullopt),
              "Copied to clipboard; keys were still held down, so nothing was pasted");
}

// A clipboard that keeps the user's copy and logs each step; reads are
// counted in `reads` (the fake desktop's target, or a test's clipboard
// manager).
struct RestoringPasteboard : Pasteboard {
    // Shared with the environment's callbacks, so clipboard steps land in the same log as pastes
    // and sleeps and their order can be compared. The desktop must outlive the pasteboard.
    FakeDesktop* desktop;
    // Set to false to play a copy of the user's clipboard that could not be made; the attempt is
    // logged all the same.
    bool canKeep = true;
    int reads = 0;
    explicit RestoringPasteboard(FakeDesktop* d) : desktop(d) {}
    void setString(const std::string& text) override { desktop->log.push_back("set " + text); }
    int readCount(std::optional<std::uint32_t>) const override { return reads; }
    base::Async<bool> keepPreviousContents() override {
        desktop->log.push_back("keep");
        co_return canKeep;
    }
    bool restorePreviousContents() override {
        desktop->log.push_back("restore");
        return true;
    }
};

// Follow-ups the service asks for, run when the test says so.
struct Later {
    struct Call {
        base::Clock::Duration delay;
        std::function<void()> call;
        // Weak, so that the test can see whether the service still holds its side: letting go of
        // the handle is how a follow-up is cancelled.
        std::weak_ptr<int> handle;
    };
    std::vector<Call> calls;
    std::function<std::shared_ptr<void>(base::Clock::Duration, std::function<void()>)> function() {
        // Captures this object by address, so it must stay where it is for as long as the service
        // may ask for follow-ups.
        return [this](base::Clock::Duration delay, std::function<void()> call) {
            auto handle = std::make_shared<int>(0);
            calls.push_back({delay, std::move(call), handle});
            // Once this returns, the caller holds the only strong reference; if it drops the
            // handle, the stored one expires and the call will not run.
            return handle;
        };
    }
    // Runs the calls whose handle the service still holds; how many ran.
    int runLive() {
        int ran = 0;
        // The list is moved out first, so a follow-up that asks for another one adds to the fresh
        // list and does not disturb this loop. Each call runs at most once.
        std::vector<Call> due = std::move(calls);
        calls.clear();
        for (Call& c : due) {
            if (c.handle.expired()) continue;
            c.call();
            ++ran;
        }
        return ran;
    }
};

// The target already in front, a clipboard of the given kind that keeps the
// user's copy, and follow-ups run when the test says so.
template <class Clipboard>
struct FrontTarget {
    // The order of the members matters: the pasteboard takes the desktop's address, and the
    // service, built last, uses all three before it.
    FakeDesktop desktop;
    Clipboard pasteboard{&desktop};
    Later later;
    // The lambda runs while the service is being initialised, so the desktop is already in front,
    // and its reads already counted, when the environment is made.
    TextInsertionService service{pasteboard, [this] {
                                     desktop.alreadyFront = true;
                                     desktop.clipboardReads = &pasteboard.reads;
                                     TextInsertionEnvironment environment = environmentOf(desktop);
                                     // Handed over before the service is built, as the service
                                     // gets its environment in the constructor.
                                     environment.later = later.function();
                                     return environment;
                                 }()};
};

TEST(TextInsertionService, GivesTheClipboardBackOnlyAfterTheTargetReadItAndNeverBeforeTheDictationEnds) {
    struct Case {
        const char* name;
        bool canKeep;
        bool alreadyFront;
        bool managerReadsAtOnce;  // a clipboard manager reads as soon as the text is set
        int targetReadsAfterSleeps;
        Outcome outcome;
        std::vector<std::string> log;
        // Whether a follow-up that gives the clipboard back must be waiting once the dictation has
        // ended.
        bool handBack;
    };
    // In each sequence the user's copy is kept before the text is set; the other way round the
    // copy would hold the dictation. A read by the target on sleep 3 ends the wait there, while
    // without one all 40 sleeps pass.
    std::vector<std::string> lateRead = {"keep", "set hi", "paste org.example.Editor"};
    for (auto& s : sleeps(3, 50)) lateRead.push_back(s);
    std::vector<std::string> neverRead = {"keep", "set hi", "paste org.example.Editor"};
    for (auto& s : sleeps(40, 50)) neverRead.push_back(s);
    std::vector<std::string> notFront = {"keep", "set hi", "activate org.example.Editor"};
    for (auto& s : sleeps(15, 50)) notFront.push_back(s);
    const Case cases[] = {
        {"a manager reads at once, the target 0.15 s late: the dictation stays until the target's paste", true, true,
         true, 3, Outcome::pasted, lateRead, true},
        {"only a manager reads: no paste, the dictation stays", true, true, true, -1, Outcome::pasteNotRead, neverRead,
         false},
        {"nothing kept: nothing to give back",
         false,
         true,
         false,
         1,
         Outcome::pasted,
         {"keep", "set hi", "paste org.example.Editor", "sleep 50"},
         false},
        {"not pasted: the dictation stays for the user", true, false, false, 1, Outcome::activationFailed, notFront,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop desktop;
        desktop.alreadyFront = c.alreadyFront;
        desktop.readAfterSleeps = c.targetReadsAfterSleeps;
        RestoringPasteboard pasteboard(&desktop);
        pasteboard.canKeep = c.canKeep;
        desktop.clipboardReads = &pasteboard.reads;
        // The count already stands at 1 before the run, so a check for any read at all would take
        // the manager for the target. Only a rise after the chord may count, which is why the
        // second case ends as not read.
        if (c.managerReadsAtOnce) ++pasteboard.reads;
        Later later;
        TextInsertionEnvironment environment = environmentOf(desktop);
        environment.later = later.function();
        TextInsertionService service(pasteboard, environment);
        std::vector<Outcome> delivered;
        EXPECT_EQ(run(service, "hi", std::string("org.example.Editor"), &delivered), c.outcome);
        EXPECT_EQ(delivered, std::vector<Outcome>{c.outcome});
        // The dictation ended without waiting for the hand-back.
        EXPECT_EQ(desktop.log, c.log);
        // A hand-back needs both a kept copy and a paste that was read. If either is missing, no
        // follow-up is asked for and the dictation stays on the clipboard.
        EXPECT_EQ(service.handBackPending(), c.handBack);
        ASSERT_EQ(later.calls.size(), c.handBack ? 1u : 0u);
        if (!c.handBack) continue;
        EXPECT_EQ(later.calls[0].delay, 2s);
        // A result of 1 also shows that the service still held the handle, since an expired one
        // would have been passed over.
        EXPECT_EQ(later.runLive(), 1);
        EXPECT_EQ(desktop.log.back(), "restore");
        // Running the follow-up clears the pending state, so the clipboard is not given back
        // twice.
        EXPECT_FALSE(service.handBackPending());
    }
}

// Reading the user's clipboard takes the owner's time, on a worker: the
// dictation replaces it only once the copy is complete, and a copy that
// failed gives nothing back.
TEST(TextInsertionService, TheDictationReplacesTheUsersClipboardOnlyOnceItsCopyIsComplete) {
    struct SlowPasteboard : RestoringPasteboard {
        using RestoringPasteboard::RestoringPasteboard;
        // The test decides through this when the copy ends and whether it succeeded. A promise
        // takes one value, so each pasteboard serves a single dictation.
        std::promise<bool> copied;
        base::Async<bool> keepPreviousContents() override {
            desktop->log.push_back("keep");
            // The wait blocks inside the task and not on the executor. On the executor it would
            // hang the test, because the value is set only after runUntilIdle has returned.
            base::Task<bool> copy([this] { return copied.get_future().get(); });
            bool kept = co_await std::move(copy);
            desktop->log.push_back(kept ? "kept" : "not kept");
            co_return kept;
        }
    };
    for (bool copies : {true, false}) {
        SCOPED_TRACE(copies ? "copied" : "copy failed");
        FrontTarget<SlowPasteboard> front;
        // The names refer to the members of the fixture and copy nothing, so the addresses held by
        // the service stay valid.
        auto& [desktop, pasteboard, later, service] = front;
        base::ManualExecutor executor;
        auto flow = service.insert("hi", std::string("org.example.Editor"));
        flow.start(executor);
        executor.runUntilIdle();
        // The insertion waits for the copy: "keep" is logged but no "set hi" yet, so the user's
        // contents are still on the clipboard.
        EXPECT_FALSE(flow.isDone());
        EXPECT_EQ(desktop.log, std::vector<std::string>{"keep"});
        pasteboard.copied.set_value(copies);
        // The task finishes in its own time, so the executor is run until the insertion is done
        // and not just until it is idle.
        ASSERT_TRUE(executor.runUntil([&] { return flow.isDone(); }));
        EXPECT_EQ(flow.result(), Outcome::pasted);
        EXPECT_EQ(desktop.log, (std::vector<std::string>{"keep", copies ? "kept" : "not kept", "set hi",
                                                         "paste org.example.Editor", "sleep 50"}));
        // A failed copy does not stop the paste; it only means that nothing is given back.
        EXPECT_EQ(service.handBackPending(), copies);
    }
}

// A second dictation while the first one's hand-back waits: the user's own
// clipboard is what comes back after the second, never the first dictation.
TEST(TextInsertionService, ASecondDictationKeepsTheUsersClipboardOfTheFirst) {
    FrontTarget<RestoringPasteboard> front;
    auto& [desktop, pasteboard, later, service] = front;
    ASSERT_EQ(run(service, "one", std::string("org.example.Editor")), Outcome::pasted);
    desktop.sleepsSincePaste = -1;
    ASSERT_EQ(run(service, "two", std::string("org.example.Editor")), Outcome::pasted);
    // "keep" appears once. By the second dictation the clipboard holds "one", and keeping again
    // would replace the user's copy with it.
    EXPECT_EQ(desktop.log, (std::vector<std::string>{"keep", "set one", "paste org.example.Editor", "sleep 50",
                                                     "set two", "paste org.example.Editor", "sleep 50"}));
    // The first hand-back was cancelled; only the second one runs.
    EXPECT_EQ(later.runLive(), 1);
    EXPECT_EQ(desktop.log.back(), "restore");
}

// A session without X11 (Wayland only) has no windows, keys or
// accessibility bus: nothing is trusted and the text is only copied.
TEST(TextInsertionService, WithoutADesktopTheTextIsOnlyCopied) {
    base::ManualClock clock;
    // The three null pointers make a desktop with nothing behind it; its environments must still
    // be usable and answer that nothing is trusted.
    LiveDesktop none(nullptr, nullptr, nullptr, clock);
    RecordingPasteboard pasteboard;
    TextInsertionService service(pasteboard, none.textInsertionEnvironment());
    EXPECT_EQ(run(service, "hi", std::string("org.example.Editor")), Outcome::accessibilityNotGranted);
    // The text is copied before the lack of access ends the insertion, so the user still gets it.
    EXPECT_EQ(pasteboard.writes, std::vector<std::string>{"hi"});
    EXPECT_FALSE(none.insertionEditEnvironment().isAccessibilityTrusted());
    EXPECT_FALSE(none.appContextEnvironment().isAccessibilityTrusted());
    // Without a desktop there is no field to capture, and the answer is null.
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
    // Only the sleep is replaced. The remaining callbacks stay with the fake desktop, which
    // accepts the activation but never comes to the front.
    environment.sleep = [&clock](base::Clock::Duration d) { return sleepQuietly(&clock, d); };
    TextInsertionService service(pasteboard, environment);
    auto flow = service.insert("hi", std::string("org.example.Editor"));
    flow.start(executor);
    // 14 rounds bring the clock to 700 ms. Each one first waits until the sleep has registered its
    // timer, because a timer set after the advance would count from the later time and the rounds
    // would no longer match the polls.
    for (int step = 0; step < 14; ++step) {
        executor.runUntilIdle();
        ASSERT_TRUE(clock.waitForPendingTimers(1));
        clock.advance(50ms);
    }
    executor.runUntilIdle();
    // After 14 of the 15 sleeps the insertion is still open, and runUntilIdle has returned, so the
    // wait does not hold the executor.
    EXPECT_FALSE(flow.isDone());
    // The last 50 ms reach 750 ms, and the fifteenth poll ends the wait.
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
    // An absent name and an empty one are different cases: without a name the notice speaks of the
    // app in general, while an empty name is put in as it is, hence the trailing blank and the
    // double blank below. In this table only the activation and rule notices depend on the name.
    const Case cases[] = {
        {DictationCopyReason::emptyTranscript, "Copied to clipboard", "Copied to clipboard", "Copied to clipboard",
         DiagnosticInsertionSkipReason::emptyTranscript},
        {DictationCopyReason::noTarget, "Copied to clipboard; no app to paste into",
         "Copied to clipboard; no app to paste into", "Copied to clipboard; no app to paste into",
         DiagnosticInsertionSkipReason::noTarget},
        {DictationCopyReason::accessibilityNotGranted, "Copied to clipboard; this desktop doesn't let Vantoril paste",
         "Copied to clipboard; this desktop doesn't let Vantoril paste",
         "Copied to clipboard; this desktop doesn't let Vantoril paste",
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
        // The reason recorded for diagnostics is checked along with the wording, so the two cannot
        // drift apart for the reasons listed here.
        EXPECT_EQ(diagnosticReason(c.reason), c.diagnostic);
    }
}

TEST(DictationCopyReason, EveryOutcomeButAPasteHasItsOwnReason) {
    struct Case {
        Outcome outcome;
        // Empty for a paste, as there is then no copy to explain; a caller must check it before
        // using the value.
        std::optional<DictationCopyReason> reason;
    };
    // Each failed outcome maps to the reason of the same name. Meeting mode, switched-off
    // insertion and a changed front application have no entry, as they are not outcomes of an
    // insertion in this table.
    const Case cases[] = {
        {Outcome::emptyTranscript, DictationCopyReason::emptyTranscript},
        {Outcome::noTarget, DictationCopyReason::noTarget},
        {Outcome::accessibilityNotGranted, DictationCopyReason::accessibilityNotGranted},
        {Outcome::activationFailed, DictationCopyReason::activationFailed},
        {Outcome::pasteFailed, DictationCopyReason::pasteFailed},
        {Outcome::modifiersHeld, DictationCopyReason::modifiersHeld},
        {Outcome::noPasteShortcut, DictationCopyReason::noPasteShortcut},
        {Outcome::pasteNotRead, DictationCopyReason::pasteNotRead},
        {Outcome::pasted, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.outcome));
        EXPECT_EQ(copyReason(c.outcome), c.reason);
    }
    // These two reasons are not in the table of notices above; both put the application's name
    // into the text.
    EXPECT_EQ(notice(DictationCopyReason::noPasteShortcut, std::string("XTerm")),
              "Copied to clipboard; XTerm has no paste shortcut to send");
    EXPECT_EQ(notice(DictationCopyReason::pasteNotRead, std::string("Notes")),
              "Copied to clipboard; Notes didn't take the paste");
    EXPECT_EQ(diagnosticReason(DictationCopyReason::pasteNotRead), DiagnosticInsertionSkipReason::pasteNotRead);
}

}  // namespace
}  // namespace vantoril::app
