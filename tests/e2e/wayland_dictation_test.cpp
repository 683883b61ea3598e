// Dictation with the vantoril executable on a headless sway, as a user of a
// wlroots desktop does it: the shortcut held on the seat's keyboard, which
// sway's binding turns into `vantoril --dictation press` (and `release`), a
// sentence spoken into the microphone; then the target window's text, the
// clipboard and history.json are looked at from outside the application.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "app/presenters/capsule_presentation.h"
#include "support/common/poll.h"
#include "support/common/temp_dir.h"
#include "support/vantoril_desktop/encoder_work.h"
#include "support/vantoril_desktop/sway_dictation_desktop.h"
#include "support/vantoril_desktop/vantoril_on_desktop.h"

namespace {

namespace fs = std::filesystem;
using test_support::pollUntil;
using vantoril::e2e::SwayDictationDesktop;
using vantoril::e2e::VantorilOnDesktop;
using vantoril::testing::fileText;

constexpr const char* kTranscript = VantorilOnDesktop::kTranscript;
constexpr const char* kUserCopy = "texto copiado antes";
constexpr auto kStep = std::chrono::milliseconds(20);
constexpr auto kBound = test_support::kMachineBound;
// How soon a reload of sway's configuration ends a hold.
constexpr auto kReloadEndsTheHoldWithin = std::chrono::seconds(5);
// The window in front, whose text field receives the dictation.
constexpr const char* kTarget = "vantoril.test.qt";
constexpr const char* kGtkTarget = "vantoril.test.gtk";

struct PasteTarget {
    const char* name;
    std::function<fs::path(SwayDictationDesktop&)> open;
    const char* appID;
    // Reloads of sway's configuration after the application started.
    int reloads = 0;
};

void PrintTo(const PasteTarget& target, std::ostream* out) { *out << target.name; }

std::size_t countContaining(const std::vector<std::string>& commands, const std::string& part) {
    return std::count_if(commands.begin(), commands.end(),
                         [&](const std::string& command) { return command.find(part) != std::string::npos; });
}

class SwayDictationFixture : public testing::Test {
protected:
    void SetUp() override {
        desktop_ = std::make_unique<SwayDictationDesktop>(scratch_.path());
        if (desktop_->unavailableReason()) GTEST_SKIP() << *desktop_->unavailableReason();
        sentence_ = test_support::spokenSentence("hola mundo, esto es un dictado", words_.path(), "es");
        ASSERT_GT(sentence_.size(), 48000u) << "espeak-ng and sox made no sentence";
        app_ = std::make_unique<VantorilOnDesktop>(*desktop_, scratch_.path());
    }

    // Opens the Qt target window, which takes the keyboard, and logs sway's
    // binding commands from then on; returns the file its text is kept in.
    fs::path openTarget() {
        fs::path text = desktop_->openQtTarget(kTarget);
        desktop_->logBindings();
        return text;
    }

    // Waits for the capture a press of the shortcut starts.
    void awaitCapture() {
        ASSERT_TRUE(pollUntil([&] { return app_->microphoneInUse(); }, kBound, kStep))
            << "the press did not start a capture\n"
            << desktop_->sway().log();
    }

    // Presses Escape until sway runs the binding the application adds once
    // the capture can be cancelled; the capture then stops.
    void cancelWithEscape() {
        ASSERT_TRUE(pollUntil(
            [&] {
                desktop_->pressEscape();
                return countContaining(desktop_->boundCommands(), "--dictation cancel") > 0;
            },
            kBound, std::chrono::milliseconds(200)))
            << desktop_->sway().log();
        EXPECT_TRUE(pollUntil([&] { return !app_->microphoneInUse(); }, kBound, kStep)) << "Escape did not cancel";
    }

    // Holds the shortcut through sway's bindings `holds` times, speaking
    // each time: each hold records while the key is down, stops when it is
    // let go and makes a history entry.
    void eachHoldRecordsUntilLetGo(std::size_t holds) {
        const std::vector<std::int16_t> words(sentence_.begin(),
                                              sentence_.begin() + std::min<std::size_t>(sentence_.size(), 72000));
        for (std::size_t hold = 1; hold <= holds; ++hold) {
            SCOPED_TRACE("hold " + std::to_string(hold));
            const std::size_t entries = app_->history().size();
            desktop_->pressShortcut();
            ASSERT_NO_FATAL_FAILURE(awaitCapture());
            desktop_->speak(words);
            // A press taken for a quick tap would have ended the capture.
            ASSERT_TRUE(app_->microphoneInUse()) << "the capture ended while the key was down";
            desktop_->releaseShortcut();
            ASSERT_TRUE(pollUntil([&] { return !app_->microphoneInUse(); }, kBound, kStep))
                << "the microphone stayed on after the release";
            ASSERT_TRUE(pollUntil([&] { return app_->history().size() == entries + 1; }, kBound, kStep))
                << "history holds " << app_->history().size() << " entries";
        }
        for (const auto& entry : app_->history()) EXPECT_EQ(entry.text, kTranscript);
    }

    void TearDown() override {
        if (app_) EXPECT_EQ(app_->quit(), 0) << "the application did not quit cleanly";
        app_.reset();
        desktop_.reset();
    }

    test_support::TempDir scratch_;
    test_support::TempDir words_;
    std::unique_ptr<SwayDictationDesktop> desktop_;
    std::vector<std::int16_t> sentence_;
    std::unique_ptr<VantorilOnDesktop> app_;
};

class WaylandDictationTest : public SwayDictationFixture, public testing::WithParamInterface<PasteTarget> {};

// sway repeats a held key's binding (its default repeat is on): ten holds
// of 1.5 s each run our press once, end their capture when let go, and
// make one entry each; the target keeps the keyboard while the capsule shows.
TEST_F(SwayDictationFixture, EachHeldShortcutEndsItsCaptureWhenLetGo) {
    ASSERT_NO_THROW(app_->start({}));
    ASSERT_NO_THROW(openTarget());
    const std::vector<std::int16_t> words(sentence_.begin(),
                                          sentence_.begin() + std::min<std::size_t>(sentence_.size(), 72000));
    for (std::size_t hold = 1; hold <= 10; ++hold) {
        SCOPED_TRACE("hold " + std::to_string(hold));
        desktop_->pressShortcut();
        ASSERT_NO_FATAL_FAILURE(awaitCapture());
        ASSERT_TRUE(pollUntil([&] { return app_->capsuleShown(); }, kBound, kStep));
        EXPECT_EQ(desktop_->keyboardFocus(), kTarget) << "the capsule took the keyboard";
        desktop_->speak(words);
        desktop_->releaseShortcut();
        ASSERT_TRUE(pollUntil([&] { return !app_->microphoneInUse(); }, kBound, kStep))
            << "the microphone stayed on after the release";
        ASSERT_TRUE(pollUntil([&] { return app_->history().size() == hold; }, kBound, kStep))
            << "history holds " << app_->history().size() << " entries";
        // A press arriving late would open the microphone again.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_FALSE(app_->microphoneInUse()) << "a capture started after the release";
        EXPECT_EQ(countContaining(desktop_->boundCommands(), "--dictation press"), hold)
            << "sway ran the press binding more than once per hold";
    }
    EXPECT_EQ(app_->history().size(), 10u);
}

// A press heard while no keyboard of the seat is in use (a short-lived
// keyboard typed last and left) takes no keyboard grab, which would crash
// sway 1.7: sway stays up and the release command ends the hold.
TEST_F(SwayDictationFixture, APressAfterAShortLivedKeyboardLeftIsEndedByTheReleaseCommand) {
    ASSERT_NO_THROW(app_->start({}));
    ASSERT_NO_THROW(openTarget());
    if (!desktop_->typeOnAShortLivedKeyboard()) GTEST_SKIP() << "wtype is not installed";
    ASSERT_NO_THROW(desktop_->runDictationCommand("press"));
    ASSERT_NO_FATAL_FAILURE(awaitCapture());
    desktop_->speak(sentence_);
    EXPECT_EQ(desktop_->keyboardFocus(), kTarget) << "sway is gone or the target lost the keyboard\n"
                                                  << desktop_->sway().log();
    ASSERT_NO_THROW(desktop_->runDictationCommand("release"));
    ASSERT_TRUE(pollUntil([&] { return !app_->microphoneInUse(); }, kBound, kStep))
        << "the release command did not end the hold";
    EXPECT_TRUE(pollUntil([&] { return app_->history().size() == 1; }, kBound, kStep))
        << "history holds " << app_->history().size() << " entries";
}

// Stop Recording in the main window's menu during a hold ends the capture
// while the key is still down; sway then runs the release binding, a
// release with no press in force (each binding runs in a shell of its own).
// Every later hold records until it is let go.
TEST_F(SwayDictationFixture, AfterStopRecordingDuringAHoldEachLaterHoldRecordsUntilLetGo) {
    ASSERT_NO_THROW(desktop_->addPointer());
    ASSERT_NO_THROW(app_->start({}));
    ASSERT_NO_THROW(openTarget());
    desktop_->pressShortcut();
    ASSERT_NO_FATAL_FAILURE(awaitCapture());
    desktop_->speak({sentence_.begin(), sentence_.begin() + 72000});
    bool stopped = false;
    ASSERT_NO_THROW(stopped = desktop_->clickMainWindowMenuCommand({"Vantoril", "File"}, "Stop Recording",
                                                                   [&] { return !app_->microphoneInUse(); }));
    ASSERT_TRUE(stopped) << "Stop Recording did not end the capture";
    desktop_->releaseShortcut();
    ASSERT_TRUE(pollUntil([&] { return app_->history().size() == 1; }, kBound, kStep))
        << "the stopped dictation made no entry";
    ASSERT_TRUE(pollUntil([&] { return countContaining(desktop_->boundCommands(), "--dictation release") == 1; },
                          kBound, kStep))
        << "sway did not run the release binding";
    // The next press follows the release at once, as a person's may, but
    // only once the release reached the application: one still on its way
    // could come after that press and end it. sway reports the binding as
    // it starts the command's shell, which then takes a moment to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(pollUntil([&] { return !desktop_->dictationCommandsRunning(); }, kBound, kStep));
    // The click gave the main window the keyboard.
    ASSERT_NO_THROW(desktop_->focus(kTarget));
    eachHoldRecordsUntilLetGo(2);
}

// The capsule's pill, clicked with the seat's pointer, stops a capture the
// shortcut started, as Stop Recording does: the words reach the window in
// front. sway tells the application nothing of where the pointer or its
// windows are, only where the pointer is on a window of its own. The next
// capsule shows under the pointer left on the pill; it is clicked again,
// and the shortcut still starts and stops a capture afterwards.
TEST_F(SwayDictationFixture, AClickOnTheCapsulesPillStopsTheRecordingAndDeliversTheWords) {
    ASSERT_NO_THROW(desktop_->addPointer());
    ASSERT_NO_THROW(app_->start({.toggle = true}));
    fs::path text;
    ASSERT_NO_THROW(text = openTarget());
    const std::vector<std::int16_t> words(sentence_.begin(), sentence_.begin() + 72000);
    std::string delivered;
    for (std::size_t dictation = 1; dictation <= 2; ++dictation) {
        SCOPED_TRACE("dictation " + std::to_string(dictation));
        desktop_->pressShortcut();
        desktop_->releaseShortcut();
        ASSERT_NO_FATAL_FAILURE(awaitCapture());
        ASSERT_TRUE(pollUntil([&] { return desktop_->capsuleContent().has_value(); }, kBound, kStep))
            << "sway shows no capsule";
        desktop_->speak(words);
        const auto capsule = desktop_->capsuleContent();
        ASSERT_TRUE(capsule.has_value());
        // The window covers the recording pill alone: its centre.
        desktop_->clickAt(capsule->x + capsule->width / 2, capsule->y + capsule->height / 2);
        ASSERT_TRUE(pollUntil([&] { return !app_->microphoneInUse(); }, kBound, kStep))
            << "the click on the pill did not stop the recording";
        ASSERT_TRUE(pollUntil([&] { return app_->history().size() == dictation; }, kBound, kStep))
            << "history holds " << app_->history().size() << " entries";
        delivered += kTranscript;
        EXPECT_TRUE(pollUntil([&] { return fileText(text) == delivered; }, kBound, kStep))
            << "the window holds \"" << fileText(text) << "\"";
        // The click on the capsule leaves the keyboard with the window in front.
        EXPECT_EQ(desktop_->keyboardFocus(), kTarget);
        ASSERT_TRUE(pollUntil([&] { return !app_->capsuleShown(); }, kBound, kStep));
    }
    desktop_->pressShortcut();
    desktop_->releaseShortcut();
    ASSERT_NO_FATAL_FAILURE(awaitCapture());
    desktop_->speak(words);
    desktop_->pressShortcut();
    desktop_->releaseShortcut();
    ASSERT_TRUE(pollUntil([&] { return app_->history().size() == 3; }, kBound, kStep))
        << "history holds " << app_->history().size() << " entries";
    delivered += kTranscript;
    EXPECT_TRUE(pollUntil([&] { return fileText(text) == delivered; }, kBound, kStep))
        << "the window holds \"" << fileText(text) << "\"";
}

// A release typed in a terminal, with nothing held, changes nothing for
// the holds that follow it through sway's bindings.
TEST_F(SwayDictationFixture, AfterAReleaseFromATerminalEachLaterHoldRecordsUntilLetGo) {
    ASSERT_NO_THROW(app_->start({}));
    ASSERT_NO_THROW(openTarget());
    ASSERT_TRUE(desktop_->runDictationCommandInATerminal("release"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(app_->microphoneInUse()) << "the release started a capture";
    eachHoldRecordsUntilLetGo(2);
}

// Whether the application can take its keyboard grab during a hold: where
// another input method (a language's) holds the seat it cannot, and has
// only the binding commands and their order to go by.
struct KeyboardGrab {
    const char* name;
    bool anotherInputMethod;
};

void PrintTo(const KeyboardGrab& grab, std::ostream* out) { *out << grab.name; }

const KeyboardGrab kWithTheGrab{"WithTheGrab", false};
const KeyboardGrab kAnotherInputMethod{"AnotherInputMethod", true};

// The two halves of a quick tap: which command reaches the application
// first, and how the other one is late.
struct TapArrival {
    const char* name;
    const char* first;
    // Unset: each command's process starts with its key, and waits at a
    // gate the test opens, the first one's first. Set: the first runs as
    // the lines write it, and the other's binding waits this long after the
    // key before it starts its command's process.
    std::optional<std::chrono::milliseconds> otherBindingWaits;
};

void PrintTo(const TapArrival& arrival, std::ostream* out) { *out << arrival.name; }

class TapDuringAStrayHoldTest : public SwayDictationFixture,
                                public testing::WithParamInterface<std::tuple<KeyboardGrab, TapArrival>> {};

// A tap's press that starts its command more than a second after the
// release's (a press binding that waits, a stall on a busy computer) cannot
// be told from a new hold: it records with the key up. The way out is a
// quick tap of the shortcut, whose two halves sway hands to its bindings
// alone, so a keyboard grab sees neither, in either order. The tap ends
// that recording, which is delivered once, and starts nothing: the
// microphone stays off, the window in front gets the letter typed next,
// and the next hold records until let go.
TEST_P(TapDuringAStrayHoldTest, AQuickTapEndsTheRecordingAndStartsNothing) {
    const auto& [grab, arrival] = GetParam();
    const std::string first = arrival.first;
    const std::string other = first == "press" ? "release" : "press";
    if (grab.anotherInputMethod) ASSERT_NO_THROW(desktop_->holdTheInputMethod());
    // A new user's preferences show the capsule at rest.
    ASSERT_NO_THROW(app_->start({.capsuleAtRest = true}));
    fs::path text;
    ASSERT_NO_THROW(text = openTarget());

    fs::path latePress, release;
    ASSERT_NO_THROW(latePress = desktop_->stallBinding("press", true));
    ASSERT_NO_THROW(release = desktop_->stallBinding("release", false));
    desktop_->pressShortcut();
    desktop_->releaseShortcut();
    ASSERT_TRUE(desktop_->openGate(release)) << "the release command did not end";
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_TRUE(desktop_->openGate(latePress)) << "the press command did not end";
    ASSERT_NO_FATAL_FAILURE(awaitCapture());
    desktop_->speak({sentence_.begin(), sentence_.begin() + 72000});
    ASSERT_TRUE(app_->microphoneInUse()) << "the recording with the key up ended by itself";
    // Its stream, told from one a command of the tap might open.
    const std::vector<unsigned> stray = app_->microphoneStreams();
    auto strayRecording = [&] {
        const std::vector<unsigned> open = app_->microphoneStreams();
        return std::find_first_of(open.begin(), open.end(), stray.begin(), stray.end()) != open.end();
    };

    fs::path firstHalf, otherHalf;
    if (arrival.otherBindingWaits) {
        ASSERT_NO_THROW(desktop_->restoreBinding(first));
        ASSERT_NO_THROW(otherHalf = desktop_->stallBinding(other, true));
    } else {
        ASSERT_NO_THROW(firstHalf = desktop_->stallBinding(first, false));
        ASSERT_NO_THROW(otherHalf = desktop_->stallBinding(other, false));
    }
    desktop_->pressShortcut();
    desktop_->releaseShortcut();
    const auto tapped = std::chrono::steady_clock::now();
    if (arrival.otherBindingWaits) {
        std::this_thread::sleep_until(tapped + *arrival.otherBindingWaits);
    } else {
        ASSERT_TRUE(desktop_->openGate(firstHalf)) << "the tap's " << first << " command did not end";
        ASSERT_TRUE(pollUntil([&] { return !strayRecording(); }, kBound, kStep))
            << "the tap's " << first << " did not end the recording";
    }
    ASSERT_TRUE(desktop_->openGate(otherHalf)) << "the tap's " << other << " command did not end";
    ASSERT_TRUE(pollUntil([&] { return !strayRecording(); }, kBound, kStep)) << "the tap did not end the recording";
    for (int look = 0; look < 10; ++look) {
        ASSERT_FALSE(app_->microphoneInUse()) << "the tap started a recording";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(pollUntil([&] { return fileText(text) == kTranscript; }, kBound, kStep))
        << "the window holds \"" << fileText(text) << "\"";
    ASSERT_TRUE(pollUntil([&] { return app_->history().size() == 1; }, kBound, kStep))
        << "history holds " << app_->history().size() << " entries";
    // No keyboard grab is left: the letter reaches the window in front,
    // right after the one delivery.
    desktop_->pressOtherKey();
    desktop_->releaseOtherKey();
    EXPECT_TRUE(pollUntil([&] { return fileText(text) == std::string(kTranscript) + "a"; }, kBound, kStep))
        << "the window holds \"" << fileText(text) << "\"";
    EXPECT_FALSE(app_->microphoneInUse());
    EXPECT_EQ(app_->history().size(), 1u);

    ASSERT_NO_THROW(desktop_->restoreBinding("press"));
    ASSERT_NO_THROW(desktop_->restoreBinding("release"));
    eachHoldRecordsUntilLetGo(1);
}

INSTANTIATE_TEST_SUITE_P(
    Taps, TapDuringAStrayHoldTest,
    testing::Combine(testing::Values(kWithTheGrab, kAnotherInputMethod),
                     testing::Values(TapArrival{"ReleaseFirst", "release", std::nullopt},
                                     TapArrival{"PressFirst", "press", std::nullopt},
                                     TapArrival{"PressBindingWaits", "release", std::chrono::milliseconds(600)})),
    [](const auto& info) { return std::string(std::get<1>(info.param).name) + "_" + std::get<0>(info.param).name; });

class HoldChainTest : public SwayDictationFixture,
                      public testing::WithParamInterface<std::tuple<KeyboardGrab, std::chrono::milliseconds>> {
protected:
    // Waits for a capture the streams in `seen` are not of, and adds its
    // stream: one still open from the last hold is no capture of this one.
    void awaitNewCapture(std::set<unsigned>& seen) {
        std::optional<unsigned> opened;
        ASSERT_TRUE(pollUntil(
            [&] {
                for (unsigned stream : app_->microphoneStreams())
                    if (!seen.count(stream)) opened = stream;
                return opened.has_value();
            },
            kBound, kStep))
            << "the press started no capture; sway ran\n"
            << describe(desktop_->boundCommands()) << "the application logged\n"
            << app_->diagnosticEvents();
        seen.insert(*opened);
        current_ = *opened;
    }

    bool currentCaptureOn() {
        const std::vector<unsigned> streams = app_->microphoneStreams();
        return std::find(streams.begin(), streams.end(), current_) != streams.end();
    }

    static std::string describe(const std::vector<std::string>& commands) {
        std::string lines;
        for (const std::string& command : commands) lines += "  " + command + "\n";
        return lines;
    }

    unsigned current_ = 0;
};

// Sentence after sentence: three holds of 1.2 s with speech, each pressed
// soon after the last one was let go. Each records while its key is down,
// and each is pasted into the window in front and kept in history once.
// The gap is the person's, between the keys on the seat: the next press
// waits neither for the last hold's commands nor for its delivery, and a
// busy machine only brings the commands closer together or further apart.
TEST_P(HoldChainTest, EachHoldOfAQuickChainRecordsAndIsDeliveredOnce) {
    const auto& [grab, gap] = GetParam();
    constexpr std::size_t kHolds = 3;
    if (grab.anotherInputMethod) ASSERT_NO_THROW(desktop_->holdTheInputMethod());
    // A new user's preferences show the capsule at rest.
    ASSERT_NO_THROW(app_->start({.capsuleAtRest = true}));
    fs::path text;
    ASSERT_NO_THROW(text = openTarget());
    // 1.2 s of the sentence, from where its speech begins.
    const auto speech = sentence_.begin() + 14400;
    const std::vector<std::int16_t> words(speech, speech + 57600);
    std::set<unsigned> streams;
    for (std::size_t hold = 1; hold <= kHolds; ++hold) {
        SCOPED_TRACE("hold " + std::to_string(hold));
        desktop_->pressShortcut();
        ASSERT_NO_FATAL_FAILURE(awaitNewCapture(streams));
        desktop_->speak(words);
        ASSERT_TRUE(currentCaptureOn()) << "the capture ended while the key was down";
        desktop_->releaseShortcut();
        if (hold < kHolds) std::this_thread::sleep_for(gap);
    }
    ASSERT_TRUE(pollUntil([&] { return !app_->microphoneInUse(); }, kBound, kStep))
        << "the microphone stayed on after the last release";
    std::string delivered;
    for (std::size_t hold = 0; hold < kHolds; ++hold) delivered += kTranscript;
    EXPECT_TRUE(pollUntil([&] { return fileText(text) == delivered; }, kBound, kStep))
        << "the window holds \"" << fileText(text) << "\"";
    ASSERT_TRUE(pollUntil([&] { return app_->history().size() == kHolds; }, kBound, kStep))
        << "history holds " << app_->history().size() << " entries";
    for (const auto& entry : app_->history()) EXPECT_EQ(entry.text, kTranscript);
    // Nothing more comes: no late press opens the microphone again, and
    // no dictation is pasted twice.
    EXPECT_EQ(vantoril::testing::settledFileText(text), delivered);
    EXPECT_FALSE(app_->microphoneInUse()) << "a capture started after the last release";
    EXPECT_EQ(app_->history().size(), kHolds);
    const std::vector<std::string> bound = desktop_->boundCommandsOfPostedKeys();
    EXPECT_EQ(countContaining(bound, "--dictation press"), kHolds);
    EXPECT_EQ(countContaining(bound, "--dictation release"), kHolds);
}

std::string chainName(const testing::TestParamInfo<HoldChainTest::ParamType>& info) {
    return std::to_string(std::get<1>(info.param).count()) + "msApart_" + std::get<0>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Chains, HoldChainTest,
                         testing::Combine(testing::Values(kWithTheGrab, kAnotherInputMethod),
                                          testing::Values(std::chrono::milliseconds(300),
                                                          std::chrono::milliseconds(700))),
                         chainName);

// Holds well over a second apart are each a hold of their own also from
// the commands alone.
INSTANTIATE_TEST_SUITE_P(WellApart, HoldChainTest,
                         testing::Values(std::make_tuple(kAnotherInputMethod, std::chrono::milliseconds(1500))),
                         chainName);

struct Interruption {
    const char* name;
    // The other key goes down before the application heard the press
    // (the command takes a few tenths of a second to reach it).
    bool beforeThePressArrives;
    // The other key is let go before the shortcut; otherwise after it.
    bool otherKeyUpFirst;
};

void PrintTo(const Interruption& interruption, std::ostream* out) { *out << interruption.name; }

class InterruptedHoldTest : public SwayDictationFixture, public testing::WithParamInterface<Interruption> {};

// Another key pressed during the hold makes sway drop the shortcut's
// release binding; the capture still ends when the shortcut is let go, and
// the window in front keeps the keyboard: the sentence is pasted into it,
// and afterwards it gets the keys typed, with none left held.
TEST_P(InterruptedHoldTest, AHoldEndsWhenTheShortcutIsLetGoWhateverElseWasPressed) {
    const Interruption& interruption = GetParam();
    ASSERT_NO_THROW(app_->start({}));
    fs::path text;
    ASSERT_NO_THROW(text = openTarget());

    desktop_->pressShortcut();
    if (interruption.beforeThePressArrives) {
        desktop_->pressOtherKey();
        desktop_->releaseOtherKey();
    }
    ASSERT_NO_FATAL_FAILURE(awaitCapture());
    desktop_->speak(sentence_);
    if (interruption.beforeThePressArrives) {
        desktop_->releaseShortcut();
    } else {
        desktop_->pressOtherKey();
        EXPECT_EQ(desktop_->keyboardFocus(), kTarget);
        if (interruption.otherKeyUpFirst) desktop_->releaseOtherKey();
        desktop_->releaseShortcut();
        if (!interruption.otherKeyUpFirst) desktop_->releaseOtherKey();
    }

    ASSERT_TRUE(pollUntil([&] { return !app_->microphoneInUse(); }, kBound, kStep))
        << "the microphone stayed on after the shortcut was let go";
    ASSERT_TRUE(pollUntil([&] { return app_->history().size() == 1; }, kBound, kStep))
        << "history holds " << app_->history().size() << " entries";
    EXPECT_EQ(desktop_->keyboardFocus(), kTarget) << "the window in front lost the keyboard";
    EXPECT_TRUE(pollUntil([&] { return fileText(text) == kTranscript; }, kBound, kStep))
        << "the window holds \"" << fileText(text) << "\"";
    // The window has the keyboard back, with no key held: a letter typed
    // now is a letter (a Control left down would make it select all).
    desktop_->pressOtherKey();
    desktop_->releaseOtherKey();
    EXPECT_TRUE(pollUntil([&] { return fileText(text) == std::string(kTranscript) + "a"; }, kBound, kStep))
        << "the window holds \"" << fileText(text) << "\"";
    EXPECT_FALSE(app_->microphoneInUse()) << "a capture started after the release";
    // sway dropped the release binding: the hold ended without it.
    EXPECT_EQ(countContaining(desktop_->boundCommands(), "--dictation release"), 0u);
    EXPECT_EQ(countContaining(desktop_->boundCommands(), "--dictation press"), 1u);
}

INSTANTIATE_TEST_SUITE_P(OtherKeys, InterruptedHoldTest,
                         testing::Values(Interruption{"LetGoBeforeTheShortcut", false, true},
                                         Interruption{"LetGoAfterTheShortcut", false, false},
                                         Interruption{"TappedBeforeThePressArrived", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class EscapeTest : public SwayDictationFixture, public testing::WithParamInterface<int> {};

// Escape is sway's only while a capture can be cancelled: it cancels the
// capture (no entry, nothing pasted), also after reloads of sway's
// configuration during the capture (which drop the binding added for it),
// and afterwards sway binds it no more.
TEST_P(EscapeTest, EscapeCancelsACaptureAndIsLeftToOtherApplicationsAfterwards) {
    ASSERT_NO_THROW(app_->start({.toggle = true}));
    fs::path text;
    ASSERT_NO_THROW(text = openTarget());
    desktop_->pressShortcut();
    desktop_->releaseShortcut();
    ASSERT_NO_FATAL_FAILURE(awaitCapture());
    for (int reload = 0; reload < GetParam(); ++reload) ASSERT_NO_THROW(desktop_->reloadSway());
    ASSERT_NO_FATAL_FAILURE(cancelWithEscape());
    EXPECT_TRUE(pollUntil([&] { return !app_->capsuleShown(); }, kBound, kStep));
    // Whether a press of Escape runs the cancel binding, counted once the
    // log holds the bindings of every press so far (those of the presses
    // that cancelled come late on a busy machine).
    auto escapeRunsCancel = [&] {
        const std::size_t before = countContaining(desktop_->boundCommandsOfPostedKeys(), "--dictation cancel");
        desktop_->pressEscape();
        return countContaining(desktop_->boundCommandsOfPostedKeys(), "--dictation cancel") > before;
    };
    // The capture's end has the application unbind Escape; until that
    // reaches sway a press still runs the binding, and the application
    // refuses the cancel with no capture to cancel.
    EXPECT_TRUE(pollUntil([&] { return !escapeRunsCancel(); }, kBound, kStep))
        << "Escape stayed bound after the capture";
    EXPECT_FALSE(escapeRunsCancel()) << "Escape was bound again after the capture";
    EXPECT_TRUE(app_->history().empty());
    EXPECT_FALSE(app_->lastDictation().has_value());
    EXPECT_EQ(fileText(text), "");
}

INSTANTIATE_TEST_SUITE_P(Reloads, EscapeTest, testing::Values(0, 2),
                         [](const auto& info) { return std::to_string(info.param) + "Reloads"; });

// Escape during a hold cancels it: its release, which reaches the
// application's keyboard grab, is not taken for the shortcut's.
TEST_F(SwayDictationFixture, EscapeDuringAHoldCancelsIt) {
    ASSERT_NO_THROW(app_->start({}));
    fs::path text;
    ASSERT_NO_THROW(text = openTarget());
    desktop_->pressShortcut();
    ASSERT_NO_FATAL_FAILURE(awaitCapture());
    desktop_->speak(sentence_);
    ASSERT_NO_FATAL_FAILURE(cancelWithEscape());
    desktop_->releaseShortcut();
    EXPECT_TRUE(pollUntil([&] { return !app_->capsuleShown(); }, kBound, kStep));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(app_->history().empty());
    EXPECT_FALSE(app_->lastDictation().has_value());
    EXPECT_EQ(fileText(text), "");
    EXPECT_EQ(desktop_->keyboardFocus(), kTarget);
}

// A reload of sway's configuration during a hold ends it at once (sway 1.7
// keeps the release binding the reload freed, and at the key's release runs
// something else in its place or crashes): what was said so far is
// transcribed and pasted, and the window in front has the keyboard. sway
// ends before the key is let go.
TEST_F(SwayDictationFixture, AReloadDuringAHoldEndsItAndDeliversWhatWasSaid) {
    ASSERT_NO_THROW(app_->start({}));
    fs::path text;
    ASSERT_NO_THROW(text = openTarget());
    desktop_->pressShortcut();
    ASSERT_NO_FATAL_FAILURE(awaitCapture());
    desktop_->speak(sentence_);
    ASSERT_NO_THROW(desktop_->reloadSway());
    // sway reports its reload at once: the hold ends within seconds, also
    // on a loaded machine, not whenever the machine bound runs out.
    EXPECT_TRUE(pollUntil([&] { return !app_->microphoneInUse(); }, kReloadEndsTheHoldWithin, kStep))
        << "the microphone stayed on after the reload";
    ASSERT_TRUE(pollUntil([&] { return !app_->microphoneInUse(); }, kBound, kStep))
        << "the microphone stayed on after the reload";
    ASSERT_TRUE(pollUntil([&] { return app_->lastDictation().has_value(); }, kBound, kStep))
        << "no dictation finished; the application logged\n"
        << app_->diagnosticEvents();
    EXPECT_EQ(app_->lastDictation()->outcome, "inserted");
    EXPECT_TRUE(pollUntil([&] { return fileText(text) == kTranscript; }, kBound, kStep))
        << "the window holds \"" << fileText(text) << "\"";
    EXPECT_TRUE(pollUntil([&] { return app_->history().size() == 1; }, kBound, kStep))
        << "history holds " << app_->history().size() << " entries";
    EXPECT_EQ(desktop_->keyboardFocus(), kTarget);
    EXPECT_EQ(app_->quit(), 0) << "the application did not quit cleanly";
    app_.reset();
    desktop_->endSway();
}

// The shortcut pressed again while the last dictation is on its way starts
// nothing, and the keyboard grab of that press never takes the dictation's
// paste keys: the text reaches the window in front. The dictation waits for
// its model, installed just before the first press and loaded from then on:
// a model with most of a real encoder's blocks outlasts a short hold and the
// second press's arrival by seconds, and on a loaded machine (a minute at a
// load of 40) stays well within the application's wait for a model (90 s).
TEST_F(SwayDictationFixture, APressDuringTheDeliveryLeavesThePasteKeysToTheWindow) {
    app_ = std::make_unique<VantorilOnDesktop>(
        *desktop_, scratch_.path(),
        [](mlrt::testing::WeightBlobWriter& weights) { return vantoril::e2e::fastConformerEncoderWork(weights, 20); });
    ASSERT_NO_THROW(app_->start({}, vantoril::e2e::ModelSetInstall::byTheTest));
    fs::path text;
    ASSERT_NO_THROW(text = openTarget());
    ASSERT_NO_THROW(app_->installModelSet());
    desktop_->pressShortcut();
    ASSERT_NO_FATAL_FAILURE(awaitCapture());
    desktop_->speak({sentence_.begin(), sentence_.begin() + 72000});
    desktop_->releaseShortcut();
    ASSERT_TRUE(pollUntil([&] { return !app_->microphoneInUse(); }, kBound, kStep));
    desktop_->pressShortcut();
    ASSERT_TRUE(pollUntil([&] { return app_->lastDictation().has_value(); }, kBound, kStep))
        << "no dictation finished; the application logged\n"
        << app_->diagnosticEvents();
    EXPECT_TRUE(pollUntil([&] { return fileText(text) == kTranscript; }, kBound, kStep))
        << "the window holds \"" << fileText(text) << "\"";
    EXPECT_EQ(app_->lastDictation()->outcome, "inserted");
    desktop_->releaseShortcut();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(app_->microphoneInUse()) << "the press during the delivery started a capture";
    EXPECT_TRUE(pollUntil([&] { return app_->history().size() == 1; }, kBound, kStep))
        << "history holds " << app_->history().size() << " entries";
    EXPECT_EQ(countContaining(desktop_->boundCommands(), "--dictation press"), 2u);
}

// After any number of reloads of sway's configuration, which drop what the
// application added over IPC and put sway's keymap on every keyboard, the
// capsule still leaves the keyboard to the target and the paste keys still
// read as such.
TEST_P(WaylandDictationTest, AHeldShortcutDictatesASentenceIntoTheWindowInFront) {
    ASSERT_NO_THROW(app_->start({}));
    for (int reload = 0; reload < GetParam().reloads; ++reload) ASSERT_NO_THROW(desktop_->reloadSway());
    fs::path text;
    ASSERT_NO_THROW(text = GetParam().open(*desktop_));
    desktop_->sway().launch({"wl-copy", kUserCopy});
    ASSERT_TRUE(pollUntil([&] { return desktop_->sway().clipboard() == kUserCopy; }, kBound, kStep));

    desktop_->pressShortcut();
    EXPECT_TRUE(pollUntil([&] { return app_->capsuleShown(); }, kBound, kStep))
        << "the capsule was not mapped during the capture";
    ASSERT_TRUE(pollUntil([&] { return app_->microphoneInUse(); }, kBound, kStep))
        << "the binding's press did not start a capture\n"
        << desktop_->sway().log();
    EXPECT_EQ(desktop_->keyboardFocus(), GetParam().appID) << "the capsule took the keyboard";
    desktop_->speak(sentence_);
    desktop_->releaseShortcut();

    ASSERT_TRUE(pollUntil([&] { return app_->lastDictation().has_value(); }, kBound, kStep))
        << "no dictation finished; the application logged\n"
        << app_->diagnosticEvents() << desktop_->sway().log();
    EXPECT_EQ(app_->lastDictation()->outcome, "inserted");
    // Once: a window repeats paste keys it sees held.
    EXPECT_EQ(vantoril::testing::settledFileText(text), kTranscript);
    // The paste went through the clipboard, which then holds the user's copy again.
    EXPECT_TRUE(pollUntil([&] { return desktop_->sway().clipboard() == kUserCopy; }, kBound, kStep))
        << "the clipboard holds \"" << desktop_->sway().clipboard() << "\"";
    const auto history = app_->history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].text, kTranscript);
    EXPECT_TRUE(pollUntil([&] { return !app_->capsuleShown(); }, kBound, kStep))
        << "the capsule stayed mapped after the dictation";
}

INSTANTIATE_TEST_SUITE_P(
    Targets, WaylandDictationTest,
    testing::Values(PasteTarget{"QtWindow", [](SwayDictationDesktop& d) { return d.openQtTarget(kTarget); }, kTarget},
                    PasteTarget{"Foot", [](SwayDictationDesktop& d) { return d.openFootTarget(); }, "foot"},
                    PasteTarget{"QtWindowAfterReloads", [](SwayDictationDesktop& d) { return d.openQtTarget(kTarget); },
                                kTarget, 2},
                    PasteTarget{"GtkWindowAfterReloads",
                                [](SwayDictationDesktop& d) { return d.openGtkTarget(kGtkTarget); }, kGtkTarget, 2}),
    [](const auto& info) { return std::string(info.param.name); });

class StalledPasteKeysTest : public SwayDictationFixture, public testing::WithParamInterface<PasteTarget> {};

// With a new user's preferences (the shortcut held, the capsule at rest)
// a dictation pastes once into the window in front, also when each answer
// sway gives the application's virtual keyboard comes a second late, as
// on a busy machine: a window repeats the paste keys it sees held past its
// repeat delay (here 300 ms, as many set it), which a stall between their
// press and release would overstep many times.
TEST_P(StalledPasteKeysTest, OneDictationPastesOnceHoweverLateSwayAnswersThePasteKeys) {
    ASSERT_NO_THROW(desktop_->setKeyRepeatDelay(std::chrono::milliseconds(300)));
    ASSERT_NO_THROW(desktop_->relayTheApplication());
    ASSERT_NO_THROW(app_->start({.capsuleAtRest = true}));
    fs::path text;
    ASSERT_NO_THROW(text = GetParam().open(*desktop_));
    // Within the application's limit for an answer (2 s).
    desktop_->delayVirtualKeyboardAnswers(std::chrono::seconds(1));

    desktop_->pressShortcut();
    ASSERT_NO_FATAL_FAILURE(awaitCapture());
    desktop_->speak({sentence_.begin(), sentence_.begin() + 72000});
    desktop_->releaseShortcut();
    ASSERT_TRUE(pollUntil([&] { return app_->lastDictation().has_value(); }, kBound, kStep))
        << "no dictation finished; the application logged\n"
        << app_->diagnosticEvents();
    EXPECT_EQ(vantoril::testing::settledFileText(text), kTranscript);
    EXPECT_EQ(app_->history().size(), 1u);
    EXPECT_EQ(desktop_->keyboardFocus(), GetParam().appID);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, StalledPasteKeysTest,
    testing::Values(PasteTarget{"QtWindow", [](SwayDictationDesktop& d) { return d.openQtTarget(kTarget); }, kTarget},
                    PasteTarget{"Foot", [](SwayDictationDesktop& d) { return d.openFootTarget(); }, "foot"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The capsule at rest, as a new user has it (the default preference), on
// sway: its window covers only the capsule as drawn and stands at its snap
// point; a click beside it reaches the window in front, whose keyboard the
// next key reaches too.

using vantoril::app::QuickAccessPresentation;
using vantoril::app::QuickAccessSnapPoint;
using vantoril::testing::HeadlessSway;
using Area = SwayDictationDesktop::Area;

// How far beside the capsule the pointer clicks: inside the 240 x 160
// canvas around it, which a window of the canvas's size would cover.
constexpr int kBeside = 40;

// Where the capsule of this look stands in sway's layout (y downwards) at
// the snap point of the one output: the snap grid's canvas, the capsule in
// it, and the whole pixels it covers.
Area expectedCapsule(QuickAccessPresentation look, const QuickAccessSnapPoint& point) {
    using namespace vantoril::app;
    const ScreenRect canvas = QuickAccessSnapGrid::panelFrame({0, 0, HeadlessSway::kWidth, HeadlessSway::kHeight},
                                                              {kCapsuleCanvasWidth, kCapsuleCanvasHeight}, point);
    const CapsuleShape shape = capsuleShape(look);
    const ScreenRect capsule = capsuleFrame(canvas, {shape.width, shape.height}, point.row);
    const int left = static_cast<int>(std::floor(capsule.minX()));
    const int right = static_cast<int>(std::ceil(capsule.maxX()));
    const int top = static_cast<int>(std::floor(HeadlessSway::kHeight - capsule.maxY()));
    const int bottom = static_cast<int>(std::ceil(HeadlessSway::kHeight - capsule.minY()));
    return {left, top, right - left, bottom - top};
}

std::string describe(const std::optional<Area>& area) {
    if (!area) return "no capsule";
    return std::to_string(area->width) + " x " + std::to_string(area->height) + " at " + std::to_string(area->x) +
           ", " + std::to_string(area->y);
}

bool same(const std::optional<Area>& a, const Area& b) {
    return a && a->x == b.x && a->y == b.y && a->width == b.width && a->height == b.height;
}

bool covers(const Area& area, int x, int y) {
    return x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height;
}

struct CapsulePlace {
    const char* name;
    QuickAccessSnapPoint point;
};

void PrintTo(const CapsulePlace& place, std::ostream* out) { *out << place.name; }

class RestingCapsuleFixture : public SwayDictationFixture {
protected:
    // Starts the application with the capsule at rest at this point and
    // opens the window in front; returns its text file.
    fs::path startWithTheCapsuleAt(const QuickAccessSnapPoint& point) {
        desktop_->addPointer();
        // Away from the middle of the output, where sway maps a window
        // before the application's place for it comes.
        desktop_->movePointerTo(5, 5);
        app_->start({.toggle = true,
                     .capsuleAtRest = true,
                     .capsulePlacement = vantoril::app::QuickAccessPlacement{std::nullopt, point}});
        // The window in front alone on a workspace of its own, beside no
        // main window: the capsule is there too, on every workspace.
        desktop_->sway().run("workspace 2");
        return openTarget();
    }

    // Waits until sway shows the capsule at its place, at rest or with its
    // controls open (the application may have taken the pointer for on the
    // capsule before sway put it there, which the pointer's next visit
    // puts right), then passes the pointer over it and away: at rest.
    void awaitCapsuleAtRest(const QuickAccessSnapPoint& point) {
        awaitCapsuleAtRestOrOpen(point);
        const Area rest = expectedCapsule(QuickAccessPresentation::idle, point);
        desktop_->movePointerTo(rest.x + rest.width / 2, rest.y + rest.height / 2);
        ASSERT_NO_FATAL_FAILURE(awaitCapsule(QuickAccessPresentation::hovered, point));
        moveThePointerOff(point);
        ASSERT_NO_FATAL_FAILURE(awaitCapsule(QuickAccessPresentation::idle, point));
    }

    // Waits until sway shows the capsule at its place, at rest or with its
    // controls open.
    void awaitCapsuleAtRestOrOpen(const QuickAccessSnapPoint& point) {
        const Area rest = expectedCapsule(QuickAccessPresentation::idle, point);
        const Area hovered = expectedCapsule(QuickAccessPresentation::hovered, point);
        EXPECT_TRUE(pollUntil(
            [&] {
                const std::optional<Area> shown = desktop_->capsuleContent();
                return same(shown, rest) || same(shown, hovered);
            },
            kBound, kStep))
            << "sway shows " << describe(desktop_->capsuleContent()) << " where the capsule takes " << describe(rest);
    }

    // Moves the pointer beside the open controls, below them where the
    // layout has room.
    void moveThePointerOff(const QuickAccessSnapPoint& point) {
        const Area hovered = expectedCapsule(QuickAccessPresentation::hovered, point);
        desktop_->movePointerTo(hovered.x + hovered.width / 2,
                                hovered.y + hovered.height + kBeside < static_cast<int>(HeadlessSway::kHeight)
                                    ? hovered.y + hovered.height + kBeside
                                    : hovered.y - kBeside);
    }

    // Waits until sway shows the capsule in this look at its place.
    void awaitCapsule(QuickAccessPresentation look, const QuickAccessSnapPoint& point) {
        const Area expected = expectedCapsule(look, point);
        ASSERT_TRUE(pollUntil([&] { return same(desktop_->capsuleContent(), expected); }, kBound, kStep))
            << "sway shows " << describe(desktop_->capsuleContent()) << " where the capsule takes "
            << describe(expected);
    }

    // Clicks beside the capsule's area on each side that lies in the
    // layout, then types a letter: the window in front keeps the keyboard
    // and gets each letter.
    void clickBesideAndType(const Area& capsule, const fs::path& text) {
        const int midX = capsule.x + capsule.width / 2, midY = capsule.y + capsule.height / 2;
        const std::vector<std::pair<int, int>> points = {{capsule.x - kBeside, midY},
                                                         {capsule.x + capsule.width + kBeside, midY},
                                                         {midX, capsule.y - kBeside},
                                                         {midX, capsule.y + capsule.height + kBeside}};
        for (const auto& [x, y] : points) {
            if (x < 0 || y < 0 || x >= static_cast<int>(HeadlessSway::kWidth) ||
                y >= static_cast<int>(HeadlessSway::kHeight))
                continue;
            SCOPED_TRACE("a click at " + std::to_string(x) + ", " + std::to_string(y));
            desktop_->clickAt(x, y);
            desktop_->pressOtherKey();
            desktop_->releaseOtherKey();
            typed_ += "a";
            EXPECT_TRUE(pollUntil([&] { return fileText(text) == typed_; }, kBound, kStep))
                << "the window holds \"" << fileText(text) << "\"";
            EXPECT_EQ(desktop_->keyboardFocus(), kTarget) << "the click beside the capsule moved the keyboard";
        }
    }

    // Starts a toggle recording with the shortcut and speaks into it; the
    // recording pill shows at the capsule's place.
    void recordWithTheShortcut(const QuickAccessSnapPoint& point) {
        desktop_->pressShortcut();
        desktop_->releaseShortcut();
        ASSERT_NO_FATAL_FAILURE(awaitCapture());
        ASSERT_NO_FATAL_FAILURE(awaitCapsule(QuickAccessPresentation::active, point));
        desktop_->speak({sentence_.begin(), sentence_.begin() + 72000});
    }

    // Clicks the recording pill there: the recording stops and its words
    // go into the window in front, after what it held.
    void clickThePillAndAwaitTheWords(int x, int y, const fs::path& text) {
        desktop_->clickAt(x, y);
        ASSERT_TRUE(pollUntil([&] { return !app_->microphoneInUse(); }, kBound, kStep))
            << "the click on the pill did not stop the recording";
        typed_ += kTranscript;
        EXPECT_TRUE(pollUntil([&] { return fileText(text) == typed_; }, kBound, kStep))
            << "the window holds \"" << fileText(text) << "\"";
    }

    // Makes the window in front a small floating one at the top of the
    // layout, away from the capsule's places: beside it the pointer is on
    // no window, where sway moves the keyboard nowhere.
    void floatTheTarget() {
        desktop_->sway().run(std::string("[app_id=\"") + kTarget + "\"] floating enable, resize set " +
                             std::to_string(kFloatingTarget.width) + " " + std::to_string(kFloatingTarget.height) +
                             ", move absolute position " + std::to_string(kFloatingTarget.x) + " " +
                             std::to_string(kFloatingTarget.y));
        ASSERT_TRUE(pollUntil([&] { return desktop_->keyboardFocus() == kTarget; }, kBound, kStep))
            << "the floating window in front lost the keyboard";
    }

    // Types a letter: the window in front gets it after what it held.
    void typeALetter(const fs::path& text) {
        desktop_->pressOtherKey();
        desktop_->releaseOtherKey();
        typed_ += "a";
        EXPECT_TRUE(pollUntil([&] { return fileText(text) == typed_; }, kBound, kStep))
            << "the window holds \"" << fileText(text) << "\", the keyboard is on " << desktop_->keyboardFocus();
    }

    // With the button down, moves the pointer up a little at a time (past
    // 200 pixels to and fro by one) until sway shows the capsule above its
    // open look: it follows once the application saw the drag, later on a
    // busy machine.
    void dragUpUntilTheCapsuleFollows(int x, int& y, const Area& hovered) {
        const int start = y;
        ASSERT_TRUE(pollUntil(
            [&] {
                y -= start - y < 200 ? 2 : (start - y == 200 ? 1 : -1);
                desktop_->movePointerTo(x, y);
                const std::optional<Area> shown = desktop_->capsuleContent();
                return shown && shown->y < hovered.y;
            },
            kBound, std::chrono::milliseconds(100)))
            << "the capsule did not follow the pointer: sway shows " << describe(desktop_->capsuleContent());
    }

    // With the button down, moves the pointer there and waits until sway
    // shows the capsule under it. Let go then, the pointer is still on the
    // capsule's window: sway tells it nothing but the release (let go while
    // the window lags behind, sway's leave that follows would tell it too).
    void dragTo(int x, int y) {
        desktop_->movePointerTo(x, y);
        ASSERT_TRUE(pollUntil(
            [&] {
                const std::optional<Area> shown = desktop_->capsuleContent();
                return shown && covers(*shown, x, y);
            },
            kBound, kStep))
            << "the capsule did not follow the pointer to " << x << ", " << y << ": sway shows "
            << describe(desktop_->capsuleContent());
    }

    // Where the floating window in front stands.
    static constexpr Area kFloatingTarget{440, 40, 400, 200};

    // What the window in front should hold.
    std::string typed_;
};

class RestingCapsuleTest : public RestingCapsuleFixture, public testing::WithParamInterface<CapsulePlace> {};

// At rest and while recording the capsule stands at its snap point on
// every workspace, and clicks beside it reach the window in front; a click
// on the recording pill stops the recording and the words go into the
// window in front, after the letters typed.
TEST_P(RestingCapsuleTest, TheCapsuleStandsAtItsSnapPointAndClicksBesideItReachTheWindowInFront) {
    const QuickAccessSnapPoint point = GetParam().point;
    fs::path text;
    ASSERT_NO_THROW(text = startWithTheCapsuleAt(point));
    ASSERT_NO_FATAL_FAILURE(awaitCapsuleAtRest(point));
    EXPECT_TRUE(desktop_->capsuleOnEveryWorkspace());
    clickBesideAndType(expectedCapsule(QuickAccessPresentation::idle, point), text);

    ASSERT_NO_FATAL_FAILURE(recordWithTheShortcut(point));
    const Area pill = expectedCapsule(QuickAccessPresentation::active, point);
    clickBesideAndType(pill, text);
    ASSERT_TRUE(app_->microphoneInUse()) << "a click beside the capsule stopped the recording";

    // At the pill's corner, outside its rounded outline: still the pill's.
    const int pillX = pill.x, pillY = pill.y;
    ASSERT_NO_FATAL_FAILURE(clickThePillAndAwaitTheWords(pillX, pillY, text));
    // The pointer stays where the recording pill was. In the middle rows
    // that is on the thin pill too, whose controls it opens; they close
    // once it leaves, and the window in front has the keyboard again.
    const Area rest = expectedCapsule(QuickAccessPresentation::idle, point);
    const bool onThePill =
        pillX >= rest.x && pillX < rest.x + rest.width && pillY >= rest.y && pillY < rest.y + rest.height;
    ASSERT_NO_FATAL_FAILURE(
        awaitCapsule(onThePill ? QuickAccessPresentation::hovered : QuickAccessPresentation::idle, point));
    moveThePointerOff(point);
    ASSERT_NO_FATAL_FAILURE(awaitCapsule(QuickAccessPresentation::idle, point));
    EXPECT_TRUE(pollUntil([&] { return desktop_->keyboardFocus() == kTarget; }, kBound, kStep))
        << "the window in front did not get the keyboard back";
    clickBesideAndType(rest, text);
}

INSTANTIATE_TEST_SUITE_P(Places, RestingCapsuleTest,
                         testing::Values(CapsulePlace{"BottomCentre", {2, 0}}, CapsulePlace{"LeftMiddle", {0, 2}},
                                         CapsulePlace{"RightLowerMiddle", {4, 1}}, CapsulePlace{"TopRight", {4, 4}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The pointer resting on the pill opens the controls, which close once it
// leaves, giving the window in front the keyboard back; the record control
// starts a recording, and a click on the pill stops it and delivers into
// the window in front.
TEST_F(RestingCapsuleFixture, ThePointerOnThePillOpensTheControlsAndTheRecordControlStartsADictation) {
    const QuickAccessSnapPoint point{2, 0};
    fs::path text;
    ASSERT_NO_THROW(text = startWithTheCapsuleAt(point));
    ASSERT_NO_FATAL_FAILURE(awaitCapsuleAtRest(point));
    const Area rest = expectedCapsule(QuickAccessPresentation::idle, point);
    const Area hovered = expectedCapsule(QuickAccessPresentation::hovered, point);
    for (int visit = 1; visit <= 2; ++visit) {
        SCOPED_TRACE("visit " + std::to_string(visit));
        desktop_->movePointerTo(rest.x + rest.width / 2, rest.y + rest.height / 2);
        ASSERT_NO_FATAL_FAILURE(awaitCapsule(QuickAccessPresentation::hovered, point));
        desktop_->movePointerTo(hovered.x + hovered.width / 2, hovered.y - kBeside);
        ASSERT_NO_FATAL_FAILURE(awaitCapsule(QuickAccessPresentation::idle, point));
        EXPECT_TRUE(pollUntil([&] { return desktop_->keyboardFocus() == kTarget; }, kBound, kStep))
            << "the window in front did not get the keyboard back";
        desktop_->pressOtherKey();
        desktop_->releaseOtherKey();
        typed_ += "a";
        EXPECT_TRUE(pollUntil([&] { return fileText(text) == typed_; }, kBound, kStep))
            << "the window holds \"" << fileText(text) << "\"";
    }

    desktop_->movePointerTo(rest.x + rest.width / 2, rest.y + rest.height / 2);
    ASSERT_NO_FATAL_FAILURE(awaitCapsule(QuickAccessPresentation::hovered, point));
    // The record control is the middle of the three.
    desktop_->clickAt(hovered.x + hovered.width / 2, hovered.y + hovered.height / 2);
    ASSERT_NO_FATAL_FAILURE(awaitCapture());
    desktop_->speak({sentence_.begin(), sentence_.begin() + 72000});
    const Area pill = expectedCapsule(QuickAccessPresentation::active, point);
    ASSERT_NO_FATAL_FAILURE(awaitCapsule(QuickAccessPresentation::active, point));
    ASSERT_NO_FATAL_FAILURE(clickThePillAndAwaitTheWords(pill.x + pill.width / 2, pill.y + pill.height / 2, text));
    EXPECT_EQ(desktop_->keyboardFocus(), kTarget);
}

// sway maps a new window in the middle of the output, where the pointer
// rests here, before the capsule's place reaches it: the pointer was on
// the capsule only there, and the capsule stands at rest at its place.
TEST_F(RestingCapsuleFixture, ThePointerWhereTheCapsuleFirstAppearedLeavesItAtRest) {
    const QuickAccessSnapPoint point{2, 0};
    desktop_->addPointer();
    desktop_->movePointerTo(HeadlessSway::kWidth / 2, HeadlessSway::kHeight / 2);
    ASSERT_NO_THROW(app_->start({.toggle = true, .capsuleAtRest = true}));
    ASSERT_NO_FATAL_FAILURE(awaitCapsule(QuickAccessPresentation::idle, point));
    // It stays so: nothing moves the pointer.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(same(desktop_->capsuleContent(), expectedCapsule(QuickAccessPresentation::idle, point)))
        << "sway shows " << describe(desktop_->capsuleContent());
}

// The pill dragged across the screen: the capsule follows the pointer, it
// settles at the snap point nearest where the button was let go, the
// window in front gets the keyboard back, a recording's pill stands there,
// and the capsule stands there again after the application starts anew.
TEST_F(RestingCapsuleFixture, DraggedToAnotherPlaceTheCapsuleSettlesThereAndStaysAfterARestart) {
    const QuickAccessSnapPoint from{2, 0}, to{4, 4};
    fs::path text;
    ASSERT_NO_THROW(text = startWithTheCapsuleAt(from));
    ASSERT_NO_FATAL_FAILURE(awaitCapsuleAtRest(from));
    const Area rest = expectedCapsule(QuickAccessPresentation::idle, from);
    const Area hovered = expectedCapsule(QuickAccessPresentation::hovered, from);
    int x = rest.x + rest.width / 2, y = rest.y + rest.height / 2;
    desktop_->movePointerTo(x, y);
    ASSERT_NO_FATAL_FAILURE(awaitCapsule(QuickAccessPresentation::hovered, from));
    desktop_->setPointerButton(true);
    ASSERT_NO_FATAL_FAILURE(dragUpUntilTheCapsuleFollows(x, y, hovered));
    // Let go over the new place's pill: that snap point is the nearest.
    const Area there = expectedCapsule(QuickAccessPresentation::idle, to);
    desktop_->movePointerTo((x + there.x) / 2, (y + there.y) / 2);
    desktop_->movePointerTo(there.x + there.width / 2, there.y + there.height / 2);
    desktop_->setPointerButton(false);
    // The hand moves on a little, as hands do.
    desktop_->movePointerTo(there.x + there.width / 2 - 3, there.y + there.height / 2);
    awaitCapsuleAtRestOrOpen(to);
    moveThePointerOff(to);
    ASSERT_NO_FATAL_FAILURE(awaitCapsule(QuickAccessPresentation::idle, to));
    EXPECT_TRUE(pollUntil([&] { return desktop_->keyboardFocus() == kTarget; }, kBound, kStep))
        << "the window in front did not get the keyboard back";
    clickBesideAndType(there, text);

    // A recording shows its pill at the new place, and a click on it stops
    // the recording and delivers into the window in front.
    ASSERT_NO_FATAL_FAILURE(recordWithTheShortcut(to));
    const Area pill = expectedCapsule(QuickAccessPresentation::active, to);
    ASSERT_NO_FATAL_FAILURE(clickThePillAndAwaitTheWords(pill.x + pill.width / 2, pill.y + pill.height / 2, text));

    ASSERT_EQ(app_->quit(), 0) << "the application did not quit cleanly";
    desktop_->movePointerTo(5, 5);
    ASSERT_NO_THROW(app_->start({.toggle = true, .capsuleAtRest = true}));
    ASSERT_NO_FATAL_FAILURE(awaitCapsuleAtRest(to));
}

// sway gives the capsule the keyboard while the pointer is on it (focus
// follows the mouse). The pointer passing from the floating window in front
// over the pill onto the desktop beside it, where no window takes the
// keyboard, leaves the keyboard with the window in front: each letter typed
// afterwards arrives there, whichever way the pointer left.
TEST_F(RestingCapsuleFixture, ThePointerPassingOverThePillOntoTheDesktopLeavesTheKeyboardWithTheWindowInFront) {
    const QuickAccessSnapPoint point{2, 0};
    fs::path text;
    ASSERT_NO_THROW(text = startWithTheCapsuleAt(point));
    ASSERT_NO_FATAL_FAILURE(awaitCapsuleAtRest(point));
    ASSERT_NO_FATAL_FAILURE(floatTheTarget());
    const Area rest = expectedCapsule(QuickAccessPresentation::idle, point);
    const Area hovered = expectedCapsule(QuickAccessPresentation::hovered, point);
    const int midX = hovered.x + hovered.width / 2, midY = hovered.y + hovered.height / 2;
    const std::vector<std::pair<int, int>> desktop = {
        {hovered.x + hovered.width + 200, midY}, {hovered.x - 200, midY}, {midX, hovered.y - 150}};
    for (const auto& [x, y] : desktop) {
        SCOPED_TRACE("onto the desktop at " + std::to_string(x) + ", " + std::to_string(y));
        desktop_->movePointerTo(kFloatingTarget.x + kFloatingTarget.width / 2,
                                kFloatingTarget.y + kFloatingTarget.height / 2);
        desktop_->movePointerTo(rest.x + rest.width / 2, rest.y + rest.height / 2);
        ASSERT_NO_FATAL_FAILURE(awaitCapsule(QuickAccessPresentation::hovered, point));
        desktop_->movePointerTo(x, y);
        ASSERT_NO_FATAL_FAILURE(awaitCapsule(QuickAccessPresentation::idle, point));
        typeALetter(text);
        EXPECT_EQ(desktop_->keyboardFocus(), kTarget);
    }
}

// The same after a click on the recording pill: the recording stops, its
// words go into the window it was dictated for, and once the pointer left
// onto the desktop the next letter goes there too.
TEST_F(RestingCapsuleFixture, AfterAClickOnTheRecordingPillThePointerLeavingOntoTheDesktopLeavesTheKeyboardThere) {
    const QuickAccessSnapPoint point{2, 0};
    fs::path text;
    ASSERT_NO_THROW(text = startWithTheCapsuleAt(point));
    ASSERT_NO_FATAL_FAILURE(awaitCapsuleAtRest(point));
    ASSERT_NO_FATAL_FAILURE(floatTheTarget());
    for (int recording = 1; recording <= 2; ++recording) {
        SCOPED_TRACE("recording " + std::to_string(recording));
        ASSERT_NO_FATAL_FAILURE(recordWithTheShortcut(point));
        const Area pill = expectedCapsule(QuickAccessPresentation::active, point);
        desktop_->movePointerTo(kFloatingTarget.x + kFloatingTarget.width / 2,
                                kFloatingTarget.y + kFloatingTarget.height / 2);
        desktop_->movePointerTo(pill.x + pill.width / 2, pill.y + pill.height / 2);
        ASSERT_NO_FATAL_FAILURE(clickThePillAndAwaitTheWords(pill.x + pill.width / 2, pill.y + pill.height / 2, text));
        desktop_->movePointerTo(pill.x + pill.width + 200, pill.y - 100);
        ASSERT_NO_FATAL_FAILURE(awaitCapsule(QuickAccessPresentation::idle, point));
        typeALetter(text);
        EXPECT_EQ(desktop_->keyboardFocus(), kTarget);
    }
}

// Drags begun or made quickly: the first move with the button down leaves
// the open capsule's window at once (a 40 px flick, then on a little at a
// time, or one jump to the new place). Let go over the desktop beside the
// floating window in front, off the centre of the new place's pill but
// nearer it than any other, with no move after, the capsule comes to rest
// at that snap point, stores it, gives the keyboard back to the window in
// front, and stands there after a restart.
struct QuickDrag {
    const char* name;
    // Whether the pointer goes on a little at a time after the flick, until
    // the capsule is seen to follow; else it jumps to the new place.
    bool onALittleAtATime;
};

void PrintTo(const QuickDrag& drag, std::ostream* out) { *out << drag.name; }

class QuickDragTest : public RestingCapsuleFixture, public testing::WithParamInterface<QuickDrag> {};

TEST_P(QuickDragTest, TheCapsuleSettlesAtThePlaceNearestTheDropAndGivesTheKeyboardBack) {
    // The nearest snap points to `to` are the ones above and below it in
    // its column; all others lie at least a column away.
    const QuickAccessSnapPoint from{2, 0}, to{0, 2}, above{0, 3};
    constexpr int kFlick = 40;
    fs::path text;
    ASSERT_NO_THROW(text = startWithTheCapsuleAt(from));
    ASSERT_NO_FATAL_FAILURE(awaitCapsuleAtRest(from));
    ASSERT_NO_FATAL_FAILURE(floatTheTarget());
    const Area rest = expectedCapsule(QuickAccessPresentation::idle, from);
    const Area hovered = expectedCapsule(QuickAccessPresentation::hovered, from);
    int x = rest.x + rest.width / 2, y = rest.y + rest.height / 2;
    desktop_->movePointerTo(x, y);
    ASSERT_NO_FATAL_FAILURE(awaitCapsule(QuickAccessPresentation::hovered, from));
    desktop_->setPointerButton(true);
    if (GetParam().onALittleAtATime) {
        y -= kFlick;
        ASSERT_LT(y, hovered.y) << "the flick stays on the capsule";
        desktop_->movePointerTo(x, y);
        ASSERT_NO_FATAL_FAILURE(dragUpUntilTheCapsuleFollows(x, y, hovered));
    }
    // Let go on no window, up from the new place's pill 3/5 of the way to
    // the midpoint with the place above: the new place is still the
    // nearest, and its capsule, at rest or open, is not under the pointer.
    const Area there = expectedCapsule(QuickAccessPresentation::idle, to);
    const Area neighbour = expectedCapsule(QuickAccessPresentation::idle, above);
    const int centreY = there.y + there.height / 2;
    const int dropX = there.x + there.width / 2;
    const int dropY = centreY + (neighbour.y + neighbour.height / 2 - centreY) * 3 / 10;
    const Area open = expectedCapsule(QuickAccessPresentation::hovered, to);
    ASSERT_FALSE(covers(open, dropX, dropY)) << "the drop is on the settled capsule";
    ASSERT_FALSE(covers(kFloatingTarget, dropX, dropY)) << "the drop is on the window in front";
    ASSERT_NO_FATAL_FAILURE(dragTo(dropX, dropY));
    desktop_->setPointerButton(false);
    // Letting go is enough: with the pointer still where it let go, the
    // capsule rests at the new place, which is stored, and the window in
    // front has the keyboard.
    ASSERT_NO_FATAL_FAILURE(awaitCapsule(QuickAccessPresentation::idle, to));
    std::optional<vantoril::app::QuickAccessPlacement> stored;
    ASSERT_TRUE(pollUntil(
        [&] {
            stored = app_->storedCapsulePlacement();
            return stored && stored->snapPoint == to;
        },
        kBound, kStep))
        << "the stored place is " << (stored ? vantoril::app::snapPointID(stored->snapPoint) : std::string("missing"));
    EXPECT_TRUE(pollUntil([&] { return desktop_->keyboardFocus() == kTarget; }, kBound, kStep))
        << "the window in front did not get the keyboard back: it is on " << desktop_->keyboardFocus();
    typeALetter(text);

    ASSERT_EQ(app_->quit(), 0) << "the application did not quit cleanly";
    desktop_->movePointerTo(5, 5);
    ASSERT_NO_THROW(app_->start({.toggle = true, .capsuleAtRest = true}));
    ASSERT_NO_FATAL_FAILURE(awaitCapsuleAtRest(to));
}

INSTANTIATE_TEST_SUITE_P(Drags, QuickDragTest,
                         testing::Values(QuickDrag{"AFlickThenOnALittleAtATime", true},
                                         QuickDrag{"OneJumpToTheNewPlace", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
