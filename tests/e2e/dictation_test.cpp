// Dictation with the vantoril executable on a private desktop, as a user
// does it: the shortcut held through XTEST, a sentence spoken into the
// microphone, the shortcut released; then the target window's text field
// (read through the accessibility bus), the clipboard, the metrics file,
// history.json and the capsule window are looked at from outside the
// application. The variants change one thing each.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "support/common/poll.h"
#include "support/common/temp_dir.h"
#include "support/common/unwritable_folder.h"
#include "support/desktop/dictation_desktop.h"
#include "support/pulse/pulse_daemon.h"
#include "support/vantoril_desktop/vantoril_on_desktop.h"

namespace {

namespace fs = std::filesystem;
using test_support::pollUntil;
using vantoril::e2e::DictationPreferences;
using vantoril::e2e::VantorilOnDesktop;

constexpr const char* kTranscript = VantorilOnDesktop::kTranscript;
// What the user had copied before dictating.
constexpr const char* kUserCopy = "texto copiado antes";
constexpr auto kStep = std::chrono::milliseconds(20);
constexpr auto kBound = test_support::kMachineBound;

class DesktopDictationTest : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string missing = test_support::missingDesktopTools(); !missing.empty())
            GTEST_SKIP() << "the desktop dictation test needs programs this machine lacks: " << missing;
        desktop_ = std::make_unique<test_support::DictationDesktop>();
        sentence_ = test_support::spokenSentence("hola mundo, esto es un dictado", scratch_.path(), "es");
        ASSERT_GT(sentence_.size(), 48000u) << "espeak-ng and sox made no sentence";
        app_ = std::make_unique<VantorilOnDesktop>(*desktop_, scratch_.path());
    }

    void TearDown() override {
        // What the application did tells a capture that ended early (the
        // microphone no longer read) from one still waiting.
        if (HasFailure() && app_) std::cerr << "The application's day log:\n" << app_->diagnosticEvents();
        if (app_) EXPECT_EQ(app_->quit(), 0) << "the application did not quit cleanly";
        target_.reset();
        app_.reset();
        desktop_.reset();
    }

    // Starts the application, then opens the target, which takes the focus,
    // and copies something there.
    void startWithTarget(const DictationPreferences& preferences, int windows = 1,
                         vantoril::e2e::ModelSetInstall install = vantoril::e2e::ModelSetInstall::beforeStart) {
        ASSERT_NO_THROW(app_->start(preferences, install));
        ASSERT_NO_THROW(target_ = desktop_->openTarget("TargetApp", windows));
        target_->copy(kUserCopy);
        ASSERT_EQ(desktop_->clipboardText(), kUserCopy);
    }

    // Presses the shortcut (and lets it go again in toggle mode), then waits
    // until the capsule shows and the microphone records.
    void beginCapture(bool toggle) {
        desktop_->press(VantorilOnDesktop::kShortcut);
        if (toggle) desktop_->release(VantorilOnDesktop::kShortcut);
        EXPECT_TRUE(pollUntil([&] { return app_->capsuleShown(); }, kBound, kStep))
            << "the capsule was not mapped during the capture";
        ASSERT_TRUE(pollUntil([&] { return app_->microphoneInUse(); }, kBound, kStep))
            << "the application did not start recording";
    }

    void endCapture(bool toggle) {
        if (toggle) desktop_->press(VantorilOnDesktop::kShortcut);
        desktop_->release(VantorilOnDesktop::kShortcut);
    }

    std::optional<std::string> fieldText(int window) {
        return desktop_->accessibleTexts(target_->name()).window(target_->title(window));
    }

    // Waits for the field to hold `text`; returns what it last held.
    std::optional<std::string> waitForField(int window, const std::string& text) {
        std::optional<std::string> last;
        pollUntil(
            [&] {
                last = fieldText(window);
                return last == text;
            },
            kBound, std::chrono::milliseconds(100));
        return last;
    }

    // Holds the shortcut, speaks the sentence and lets go.
    void holdAndSpeakTheSentence() {
        ASSERT_NO_FATAL_FAILURE(beginCapture(false));
        desktop_->speak(sentence_);
        endCapture(false);
    }

    std::optional<vantoril::e2e::DeliveredDictation> waitForDictation() {
        pollUntil([&] { return app_->lastDictation().has_value(); }, kBound, kStep);
        return app_->lastDictation();
    }

    test_support::TempDir scratch_;
    std::unique_ptr<test_support::DictationDesktop> desktop_;
    std::vector<std::int16_t> sentence_;
    std::unique_ptr<VantorilOnDesktop> app_;
    std::unique_ptr<test_support::TargetApplication> target_;
};

TEST_F(DesktopDictationTest, AHeldShortcutDictatesASentenceIntoTheFocusedField) {
    ASSERT_NO_FATAL_FAILURE(startWithTarget({}));
    ASSERT_NO_FATAL_FAILURE(holdAndSpeakTheSentence());

    const auto dictation = waitForDictation();
    ASSERT_TRUE(dictation) << "no dictation finished";
    EXPECT_EQ(dictation->outcome, "inserted");
    EXPECT_EQ(waitForField(1, kTranscript), kTranscript);
    // The paste went through the clipboard, which then holds the user's copy again.
    EXPECT_TRUE(
        pollUntil([&] { return desktop_->clipboardText() == kUserCopy; }, kBound, std::chrono::milliseconds(100)))
        << "the clipboard holds " << desktop_->clipboardText().value_or("no text");
    const auto history = app_->history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].text, kTranscript);
    EXPECT_FALSE(history[0].recordingPath) << "recordings are not kept by default";
    EXPECT_TRUE(pollUntil([&] { return !app_->capsuleShown(); }, kBound, kStep))
        << "the capsule stayed mapped after the dictation";
}

// A Recordings folder that refuses writing (as a read-only one does): the
// words are still inserted, the main window names the folder and says the
// recording was not kept; once the folder is writable again the next
// dictation keeps its recording, the warning goes, and a quit and a new
// start find both entries as they were.
TEST_F(DesktopDictationTest, AReadOnlyRecordingsFolderStillInsertsTheWordsAndSaysTheRecordingWasNotKept) {
    const fs::path folder = app_->qaRoot() / "Recordings";
    fs::create_directories(folder);
    test_support::UnwritableFolder locked(folder);
    if (!locked.refuses()) GTEST_SKIP() << locked.whyNot();
    ASSERT_NO_FATAL_FAILURE(startWithTarget({.keepRecordings = true}));
    ASSERT_NO_FATAL_FAILURE(holdAndSpeakTheSentence());

    const auto dictation = waitForDictation();
    ASSERT_TRUE(dictation) << "no dictation finished";
    EXPECT_EQ(dictation->outcome, "inserted");
    EXPECT_EQ(waitForField(1, kTranscript), kTranscript);
    const std::string warning = "Vantoril cannot write to the Recordings folder " + folder.string() +
                                ": permission denied, so the recording of this dictation was not kept; make the "
                                "folder writable";
    auto warned = [&] { return desktop_->accessibleTexts("Vantoril").hasLabelStartingWith(warning); };
    EXPECT_TRUE(pollUntil(warned, kBound, std::chrono::milliseconds(100))) << "the main window does not say why";
    EXPECT_FALSE(desktop_->accessibleTexts("Vantoril").hasLabelStartingWith("The audio file could not be opened"));
    auto history = app_->history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].text, kTranscript);
    EXPECT_FALSE(history[0].recordingPath);

    locked.unlock();
    ASSERT_NO_FATAL_FAILURE(holdAndSpeakTheSentence());
    ASSERT_TRUE(pollUntil([&] { return app_->history().size() == 2; }, kBound, kStep)) << "no second dictation";
    auto keptOne = [&] {
        const auto entries = app_->history();
        return std::count_if(entries.begin(), entries.end(), [](const auto& entry) {
            return entry.recordingPath && fs::is_regular_file(*entry.recordingPath);
        });
    };
    EXPECT_EQ(keptOne(), 1);
    EXPECT_TRUE(pollUntil([&] { return !warned(); }, kBound, std::chrono::milliseconds(100)))
        << "the warning stayed after a recording was kept";

    EXPECT_EQ(app_->quit(), 0);
    ASSERT_NO_THROW(app_->start({.keepRecordings = true}));
    EXPECT_EQ(app_->history().size(), 2u) << "nothing is adopted or lost at the next start";
    EXPECT_EQ(keptOne(), 1);
}

// One variant of the dictation: what the user does differently and what
// then must be seen.
struct DictationVariant {
    const char* name = "";
    DictationPreferences preferences = {};
    int windows = 1;
    // Between the start of the capture and the shortcut that ends it.
    std::function<void(test_support::DictationDesktop&, test_support::TargetApplication&,
                       const std::vector<std::int16_t>& sentence)>
        duringCapture = {};
    std::optional<std::string> outcome = {};  // nothing: no dictation finishes
    std::string firstField = {};              // the first window's text field afterwards
    std::string secondField = {};             // the second window's, when there is one
    std::size_t historyEntries = 0;
    bool recordingKept = false;
    std::string noticePrefix = {};  // a label of the application that must start so
    // The model set is installed only once the application runs, so its
    // first preparation starts at the press, and its loading is held until
    // the application has taken the release: the shortcut is let go while
    // the model is certainly not ready. Otherwise the set is ready at once.
    bool modelHeldUntilRelease = false;
};

void PrintTo(const DictationVariant& variant, std::ostream* out) { *out << variant.name; }

const std::vector<DictationVariant>& dictationVariants() {
    using Desktop = test_support::DictationDesktop;
    using Target = test_support::TargetApplication;
    using Sentence = std::vector<std::int16_t>;
    static const std::vector<DictationVariant> variants = {
        {.name = "ReleaseBeforeTheModelIsReadyDeliversOnceItIs",
         .duringCapture =
             [](Desktop& desktop, Target&, const Sentence& sentence) {
                 // The capture waits for the model in the phase the status names.
                 EXPECT_TRUE(pollUntil(
                     [&] { return desktop.accessibleTexts("Vantoril").hasLabelStartingWith("Preparing model"); },
                     kBound, std::chrono::milliseconds(100)))
                     << "the status did not say the model is being prepared";
                 desktop.speak(Sentence(sentence.begin(), sentence.begin() + sentence.size() / 2));
             },
         .outcome = "inserted",
         .firstField = kTranscript,
         .historyEntries = 1,
         .modelHeldUntilRelease = true},
        {.name = "EscapeWhileRecordingCancels",
         .duringCapture =
             [](Desktop& desktop, Target&, const Sentence& sentence) {
                 desktop.speak(Sentence(sentence.begin(), sentence.begin() + sentence.size() / 2));
                 desktop.tap(XK_Escape);
             }},
        {.name = "SilenceDeliversNothing",
         .duringCapture = [](Desktop& desktop, Target&, const Sentence&) { desktop.speakSilence(2.0); },
         .outcome = "noSpeech",
         .noticePrefix = "No speech detected"},
        {.name = "TargetClosedBeforeThePasteIsCopied",
         .duringCapture =
             [](Desktop& desktop, Target& target, const Sentence& sentence) {
                 desktop.speak(sentence);
                 target.destroy(1);
             },
         .outcome = "copied",
         .historyEntries = 1,
         .noticePrefix = "Copied to clipboard"},
        {.name = "FocusMovedToAnotherWindowOfTheAppLandsInTheFirst",
         .windows = 2,
         .duringCapture =
             [](Desktop& desktop, Target& target, const Sentence& sentence) {
                 desktop.speak(sentence);
                 target.focus(2);
             },
         .outcome = "inserted",
         .firstField = kTranscript,
         .historyEntries = 1},
        {.name = "KeptRecordingStaysWithTheEntry",
         .preferences = {.keepRecordings = true},
         .duringCapture = [](Desktop& desktop, Target&, const Sentence& sentence) { desktop.speak(sentence); },
         .outcome = "inserted",
         .firstField = kTranscript,
         .historyEntries = 1,
         .recordingKept = true},
        {.name = "ToggleStartsAndStopsOnPresses",
         .preferences = {.toggle = true},
         .duringCapture = [](Desktop& desktop, Target&, const Sentence& sentence) { desktop.speak(sentence); },
         .outcome = "inserted",
         .firstField = kTranscript,
         .historyEntries = 1},
    };
    return variants;
}

class DesktopDictationVariantTest : public DesktopDictationTest,
                                    public testing::WithParamInterface<DictationVariant> {};

TEST_P(DesktopDictationVariantTest, EndsAsTheUserExpects) {
    const DictationVariant& variant = GetParam();
    std::unique_ptr<vantoril::e2e::FileOpenGate> modelGate;
    if (variant.modelHeldUntilRelease) {
        ASSERT_NO_FATAL_FAILURE(
            startWithTarget(variant.preferences, variant.windows, vantoril::e2e::ModelSetInstall::byTheTest));
        ASSERT_NO_THROW(app_->installModelSet());
        ASSERT_NO_THROW(modelGate = app_->holdModelLoading());
    } else {
        ASSERT_NO_FATAL_FAILURE(startWithTarget(variant.preferences, variant.windows));
    }
    ASSERT_NO_FATAL_FAILURE(beginCapture(variant.preferences.toggle));
    variant.duringCapture(*desktop_, *target_, sentence_);
    if (modelGate) {
        EXPECT_TRUE(pollUntil([&] { return modelGate->reached(); }, kBound, kStep))
            << "the application did not begin to load the model for the capture";
    }
    endCapture(variant.preferences.toggle);
    if (modelGate) {
        // The model stays held until the application has taken the release:
        // the capture leaves its preparation only then, and it must end it.
        std::vector<std::string> moves;
        const auto leftPreparation = [&] {
            moves = app_->phaseMoves();
            return std::any_of(moves.begin(), moves.end(),
                               [](const std::string& move) { return move.starts_with("preparing>"); });
        };
        EXPECT_TRUE(pollUntil(leftPreparation, kBound, std::chrono::milliseconds(100)))
            << "the release did not end a capture whose model was held";
        modelGate->letGo();
        EXPECT_NE(std::find(moves.begin(), moves.end(), "preparing>finalizing"), moves.end())
            << "the release did not end a capture whose model was held (the kernel holds each of its files for at most "
            << vantoril::e2e::FileOpenGate::breakTime().count() << " s)";
        EXPECT_EQ(std::find(moves.begin(), moves.end(), "preparing>recording"), moves.end());
    }

    // The capsule goes in every case, and what finished is now on disk.
    EXPECT_TRUE(pollUntil([&] { return !app_->capsuleShown(); }, kBound, kStep))
        << "the capsule stayed mapped after the capture";
    if (variant.outcome) {
        const auto dictation = waitForDictation();
        ASSERT_TRUE(dictation) << "no dictation finished";
        EXPECT_EQ(dictation->outcome, *variant.outcome);
    } else {
        EXPECT_TRUE(pollUntil([&] { return !app_->microphoneInUse(); }, kBound, kStep))
            << "the application kept recording after the capture ended";
        EXPECT_FALSE(app_->lastDictation()) << "a cancelled capture finished a dictation";
    }

    if (!variant.firstField.empty()) EXPECT_EQ(waitForField(1, variant.firstField), variant.firstField);
    if (variant.windows > 1) EXPECT_EQ(fieldText(2), variant.secondField);
    if (variant.firstField.empty() && variant.outcome != "copied") EXPECT_EQ(fieldText(1), "");
    // Copied: the text waits on the clipboard; else the user's copy is there.
    const std::string clipboard = variant.outcome == "copied" ? kTranscript : kUserCopy;
    EXPECT_TRUE(
        pollUntil([&] { return desktop_->clipboardText() == clipboard; }, kBound, std::chrono::milliseconds(100)))
        << "the clipboard holds " << desktop_->clipboardText().value_or("no text");

    const auto history = app_->history();
    ASSERT_EQ(history.size(), variant.historyEntries);
    if (!history.empty()) {
        EXPECT_EQ(history[0].text, kTranscript);
        EXPECT_EQ(history[0].recordingPath.has_value(), variant.recordingKept);
        if (history[0].recordingPath) EXPECT_TRUE(fs::is_regular_file(*history[0].recordingPath));
    }
    if (!variant.noticePrefix.empty()) {
        EXPECT_TRUE(
            pollUntil([&] { return desktop_->accessibleTexts("Vantoril").hasLabelStartingWith(variant.noticePrefix); },
                      kBound, std::chrono::milliseconds(100)))
            << "no notice starting with \"" << variant.noticePrefix << "\"";
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, DesktopDictationVariantTest, testing::ValuesIn(dictationVariants()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
