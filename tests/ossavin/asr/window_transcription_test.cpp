// Window transcription across overlapping windows, driven the way the
// sliding-window recogniser drives it: each window hears part of the previous
// one again, gets everything committed so far with its global frames, and the
// caller retracts and appends what the window returns.

#include <gtest/gtest.h>

#include <cmath>

#include "ossavin/asr/parakeet/asr_manager.h"
#include "support/mlrt/model_folder.h"
#include "tdt_fixture.h"

namespace ossavin {
namespace {

using testing::kTdtBlank;
using testing::kTdtDot;
using testing::ScriptedEncoder;
using testing::TdtFixtureOptions;

// Ids far from any frame number, so that mixing ids and frames cannot pass.
constexpr int kFarHello = 3001, kFarWorld = 3002, kFarAgain = 3003;
constexpr int kFrame = 1280;

TdtFixtureOptions windowOptions() {
    TdtFixtureOptions o;
    o.tokenIds = {kFarHello, kFarWorld, kFarAgain, kTdtDot, kTdtBlank};
    o.blankId = kTdtBlank;
    o.encoderHidden = 1024;  // the v3 width
    return o;
}

const std::map<int, std::string>& farPieces() {
    static const std::map<int, std::string> p{
        {kFarHello, "\u2581hello"}, {kFarWorld, "\u2581world"}, {kFarAgain, "\u2581again"}, {kTdtDot, "."}};
    return p;
}

// Window-local speech script. "hello world." at frames 2, 5 and 8 for the
// seam test; a burst of "hello" at 20..23 and bursts of "again" (four frames
// long) at 59..62, 116..119 and 159..162 for the window-end test. Every frame
// the audio leaves silent decodes as blank, so one script serves all windows.
ScriptedEncoder script() {
    const TdtFixtureOptions o = windowOptions();
    ScriptedEncoder speech(o, 188);
    speech.set(2, kTdtBlank, kFarHello, 2).set(5, kFarHello, kFarWorld, 2).set(8, kFarWorld, kTdtDot, 1);
    for (int f = 20; f < 24; ++f) speech.set(f, kTdtBlank, kFarHello, 2);
    for (int start : {59, 116, 159}) {
        for (int f = start; f < start + 4; ++f) speech.set(f, kTdtBlank, kFarAgain, 4).set(f, kFarHello, kFarAgain, 4);
    }
    return speech;
}

// Silence with a 0.1-amplitude tone over the given global frame ranges [from, to).
std::vector<float> stream(int frames, const std::vector<std::pair<int, int>>& speech) {
    std::vector<float> s(static_cast<std::size_t>(frames) * kFrame, 0.0f);
    for (auto [from, to] : speech) {
        for (std::size_t i = static_cast<std::size_t>(from) * kFrame; i < static_cast<std::size_t>(to) * kFrame; ++i)
            s[i] = 0.1f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
    }
    return s;
}

class WindowTranscription : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new mlrt::testing::TempDir();
        testing::writeModelSet(dir_->path() / "set", windowOptions(), script(), farPieces());
        models_ = new AsrModels(AsrModels::loadLocal(dir_->path() / "set", AsrModelVersion::v3));
    }
    static void TearDownTestSuite() {
        delete models_;
        delete dir_;
    }

    static mlrt::testing::TempDir* dir_;
    static AsrModels* models_;
};
mlrt::testing::TempDir* WindowTranscription::dir_ = nullptr;
AsrModels* WindowTranscription::models_ = nullptr;

TEST_F(WindowTranscription, SeamComparesTheWindowsTokenFramesWithTheCommittedFrames) {
    // The committed "hello world" was heard at global frames offset + 2 and
    // offset + 5; this window, starting at `offset`, hears "hello world." again.
    auto m = AsrManager::create({}, *models_);
    const auto audio = stream(125, {{0, 13}});
    for (int offset : {0, 100}) {
        SCOPED_TRACE(offset);
        auto state = TdtDecoderState::make(2);
        auto r = m->transcribeChunk(audio, state, {kFarHello, kFarWorld}, std::vector<int>{offset + 2, offset + 5},
                                    offset, true);
        EXPECT_EQ(r.tokens, (std::vector<int>{kTdtDot}));
        EXPECT_EQ(r.timestamps, (std::vector<int>{8}));
        EXPECT_EQ(r.droppedPreviousTokens, 0);
    }
}

TEST_F(WindowTranscription, WordReachingAWindowsEndIsTranscribedOnceByTheWindowsAfterIt) {
    // Two windows as the sliding-window recogniser lays them out: the first
    // holds global frames 0..162, the last (a tail window) 100..219, so
    // frames 100..162 are heard twice.
    struct Window {
        int start, frames;
    };
    const Window windows[] = {{0, 163}, {100, 120}};
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> speech;  // global frame ranges
        std::vector<int> firstWindowTokens;
        std::string text;
        int againFrame;  // global frame of "again" in the transcript
    };
    const Case cases[] = {
        // "again" at 159 would run four frames, past the first window's end:
        // that window leaves it out, the next one decodes it.
        {"after another word", {{20, 24}, {159, 163}}, {kFarHello}, "hello again", 159},
        {"the first window's only word", {{159, 163}}, {}, "again", 159},
        // At the end of the last window the flush takes it, at the last frame.
        {"at the end of the last window", {{216, 220}}, {}, "again", 219},
    };
    auto m = AsrManager::create({}, *models_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> audio = stream(220, c.speech);
        std::vector<int> tokens;
        std::vector<int> frames;
        auto state = TdtDecoderState::make(2);
        for (std::size_t w = 0; w < std::size(windows); ++w) {
            const Window& window = windows[w];
            std::vector<float> samples(audio.begin() + window.start * kFrame,
                                       audio.begin() + (window.start + window.frames) * kFrame);
            const bool last = w + 1 == std::size(windows);
            auto r = m->transcribeChunk(std::move(samples), state, tokens, frames, window.start, last);
            if (w == 0) {
                EXPECT_EQ(r.tokens, c.firstWindowTokens);
            }
            const auto keep = tokens.size() - static_cast<std::size_t>(r.droppedPreviousTokens);
            tokens.resize(keep);
            frames.resize(keep);
            tokens.insert(tokens.end(), r.tokens.begin(), r.tokens.end());
            for (int t : r.timestamps) frames.push_back(t + window.start);
        }
        EXPECT_EQ(m->convertTokensToText(tokens), c.text);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back(), c.againFrame);
    }
}

}  // namespace
}  // namespace ossavin
