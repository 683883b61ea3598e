// Dictation with the vantoril executable on a headless sway, as a user of a
// wlroots desktop does it: the shortcut held on the seat's keyboard, which
// sway's binding turns into `vantoril --dictation press` (and `release`), a
// sentence spoken into the microphone; then the target window's text, the
// clipboard and history.json are looked at from outside the application.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/common/poll.h"
#include "support/common/temp_dir.h"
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
// A bound for a loaded machine, not a measure.
constexpr auto kBound = std::chrono::seconds(60);

struct PasteTarget {
    const char* name;
    std::function<fs::path(SwayDictationDesktop&)> open;
};

void PrintTo(const PasteTarget& target, std::ostream* out) { *out << target.name; }

class WaylandDictationTest : public testing::TestWithParam<PasteTarget> {
protected:
    void SetUp() override {
        desktop_ = std::make_unique<SwayDictationDesktop>(scratch_.path());
        if (desktop_->unavailableReason()) GTEST_SKIP() << *desktop_->unavailableReason();
        sentence_ = test_support::spokenSentence("hola mundo, esto es un dictado", words_.path(), "es");
        ASSERT_GT(sentence_.size(), 48000u) << "espeak-ng and sox made no sentence";
        app_ = std::make_unique<VantorilOnDesktop>(*desktop_, scratch_.path());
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

TEST_P(WaylandDictationTest, AHeldShortcutDictatesASentenceIntoTheWindowInFront) {
    ASSERT_NO_THROW(app_->start({}));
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
    desktop_->speak(sentence_);
    desktop_->releaseShortcut();

    ASSERT_TRUE(pollUntil([&] { return app_->lastDictation().has_value(); }, kBound, kStep))
        << "no dictation finished; the capture moved " << testing::PrintToString(app_->phaseMoves()) << "\n"
        << desktop_->sway().log();
    EXPECT_EQ(app_->lastDictation()->outcome, "inserted");
    EXPECT_TRUE(pollUntil([&] { return fileText(text) == kTranscript; }, kBound, kStep))
        << "the window holds \"" << fileText(text) << "\"";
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
    testing::Values(PasteTarget{"QtWindow", [](SwayDictationDesktop& d) { return d.openQtTarget("vantoril.test.qt"); }},
                    PasteTarget{"Foot", [](SwayDictationDesktop& d) { return d.openFootTarget(); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
