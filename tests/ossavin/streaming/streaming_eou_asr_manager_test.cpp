// The end-of-utterance streaming recogniser over tiny model sets
// (streaming_fixture.h): window geometry, text and token times, the
// debounced end of utterance, the fused layout and the stream's lifecycle.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "base/json/parse.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/eou/streaming_eou_asr_manager.h"
#include "streaming_fixture.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

class EouStreaming : public ::testing::Test {
protected:
    // Writes a model set whose shapes fit the chunk size, then returns a manager with that set
    // loaded. The environment is passed in as a map, so a variable set on the machine running the
    // tests cannot change which decoder is picked.
    std::unique_ptr<StreamingEouAsrManager> make(StreamingChunkSize size, std::int64_t debounceMs = 1280,
                                                 std::map<std::string, std::string> environment = {},
                                                 bool debugFeatures = false) {
        // The arguments are mel frames, encoder frames, mel frames per encoder frame, pre-cache
        // size and valid output length. For 160 ms the 3 encoder frames use 12 of the 17 mel
        // frames, and only the first 2 count as valid because the next window covers the third
        // again.
        testing::EouFixtureOptions options = size == StreamingChunkSize::ms160 ? testing::eouOptions(17, 3, 4, 16, 2)
                                             : size == StreamingChunkSize::ms320
                                                 ? testing::eouOptions(64, 5, 8, 9, 4)
                                                 : testing::eouOptions(129, 16, 8, 16, 16);
        // The fused folder is present in each set, so whether it is used depends on the
        // environment alone.
        options.fused = true;
        // A fresh folder per call lets one test hold several managers without overwriting the
        // models of an earlier one.
        auto folder = dir_.path() / ("set" + std::to_string(++sets_));
        testing::writeEouModelSet(folder, options);
        auto manager =
            std::make_unique<StreamingEouAsrManager>(mlrt::ModelConfiguration{}, size, debounceMs, debugFeatures,
                                                     base::fs::Environment::fromMap(std::move(environment)));
        manager->loadModels(folder);
        return manager;
    }
    // Feeds the audio in pieces and decodes after each, as a live source would. The default of
    // 1000 samples does not divide the window shifts, so windows begin and end in the middle of
    // pieces.
    static void stream(StreamingEouAsrManager& manager, const std::vector<float>& audio, std::size_t step = 1000) {
        for (std::size_t at = 0; at < audio.size(); at += step) {
            manager.appendSamples(std::span(audio).subspan(at, std::min(step, audio.size() - at)));
            manager.processBufferedAudio();
        }
    }
    mlrt::testing::TempDir dir_;
    int sets_ = 0;
};

TEST_F(EouStreaming, WindowsAdvanceByTheirShift) {
    auto small = make(StreamingChunkSize::ms160);
    small->appendSamples(std::vector<float>(5000, 0.0f));
    small->processBufferedAudio();
    EXPECT_EQ(small->processedChunks(), 2) << "windows at 0 and 1280";
    // Two shifts of 1280 are consumed: 5000 - 2560 = 2440, too short for a third window.
    EXPECT_EQ(small->pendingSampleCount(), 2440u);
    // The short rest is still decoded as one last window, and nothing stays pending.
    small->finish();
    EXPECT_EQ(small->processedChunks(), 3);
    EXPECT_EQ(small->pendingSampleCount(), 0u);

    auto medium = make(StreamingChunkSize::ms320);
    // The name gives the window length, not the shift: 10080 samples at 16 per millisecond are 630
    // ms.
    EXPECT_EQ(medium->displayName(), "Parakeet EOU 120M (630ms)");
    medium->appendSamples(std::vector<float>(15200, 0.0f));
    medium->processBufferedAudio();
    EXPECT_EQ(medium->processedChunks(), 2) << "the second window is 5120 to 15200";
    // 15200 samples are just enough for the second window, which ends at 5120 + 10080. What
    // remains is 15200 - 2 * 5120 = 4960.
    EXPECT_EQ(medium->pendingSampleCount(), 4960u);
}

TEST_F(EouStreaming, FinishDecodesEveryCompleteWindowFirst) {
    auto manager = make(StreamingChunkSize::ms160);
    auto audio = testing::toneBursts(0.05, {{0.3, 0.0}});
    // Cuts the tone short, leaving 800 silent samples and 4200 of tone. Since the audio ends
    // inside the tone, the word starts but never ends, hence "w" below.
    audio.resize(5000, 0.0f);
    manager->appendSamples(audio);
    // Called without processBufferedAudio, so finish itself has to decode the two complete windows
    // and then the rest.
    EXPECT_EQ(manager->finish(), "w");
    EXPECT_EQ(manager->processedChunks(), 3);
}

TEST_F(EouStreaming, WordsTimesAndADebouncedEndOfUtterance) {
    for (StreamingChunkSize size : {StreamingChunkSize::ms160, StreamingChunkSize::ms320, StreamingChunkSize::ms1280}) {
        SCOPED_TRACE(static_cast<int>(size));
        auto manager = make(size);
        std::vector<std::string> partials, ends;
        manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
        manager->setEouCallback([&](const std::string& text) { ends.push_back(text); });
        // A word that spans many windows: only the handed-over cache keeps
        // it one word.
        stream(*manager, testing::toneBursts(0.2, {{0.5, 0.6}, {0.4, 4.0}}));
        EXPECT_EQ(manager->getPartialTranscript(), "word word");
        // A 1280 ms window holds a whole word.
        if (size == StreamingChunkSize::ms1280)
            EXPECT_EQ(partials, (std::vector<std::string>{"word", "word word"}));
        else
            EXPECT_EQ(partials, (std::vector<std::string>{"w", "word", "word w", "word word"}));
        auto times = manager->getTokenTimestampsMs();
        ASSERT_EQ(times.size(), 4u);
        EXPECT_GE(times[0], 200);
        // One frame for the delay built into the test encoder and one for the frame in which the
        // tone begins.
        EXPECT_LE(times[0], 200 + 2 * geometry(size).frameMs);
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
        EXPECT_EQ(manager->getRawTokenStrings(), (std::vector<std::string>{"\u2581w", "ord", "\u2581w", "ord"}));
        // The 0.6 s gap between the words is shorter than the 1280 ms debounce, so only the 4 s of
        // silence at the end can confirm an end.
        ASSERT_EQ(ends, std::vector<std::string>{"word word"}) << "one end, after the second word";
        auto eou = manager->getEouTimestampsMs();
        ASSERT_EQ(eou.size(), 1u);
        // 16 samples make a millisecond at 16 kHz.
        const std::int64_t shiftMs = geometry(size).shiftSamples / 16;
        // Reported in the first text-free window after "ord", confirmed
        // 1280 ms of windows later.
        EXPECT_GE(eou[0] - times[3], 1280);
        EXPECT_LE(eou[0] - times[3], 1280 + 2 * shiftMs);
        EXPECT_TRUE(manager->eouDetected());

        EXPECT_EQ(manager->finish(), "word word");
        // finish hands over the text and clears the stream, so the times have to be read before
        // it.
        EXPECT_TRUE(manager->getEouTimestampsMs().empty());
        EXPECT_EQ(manager->finish(), "") << "a second finish has nothing left";
    }
}

TEST_F(EouStreaming, DebounceZeroConfirmsAtOnceAndOnlyOncePerStream) {
    auto manager = make(StreamingChunkSize::ms160, 0);
    stream(*manager, testing::toneBursts(0.2, {{0.3, 0.5}, {0.3, 0.5}}));
    auto eou = manager->getEouTimestampsMs();
    auto times = manager->getTokenTimestampsMs();
    ASSERT_EQ(eou.size(), 1u) << "ignored after the first until reset";
    ASSERT_EQ(times.size(), 4u);
    EXPECT_GE(eou[0] - times[1], 0);
    // With no debounce the end follows "ord" within two window shifts of 80 ms.
    EXPECT_LE(eou[0] - times[1], 160);
    manager->reset();
    EXPECT_FALSE(manager->eouDetected());
    stream(*manager, testing::toneBursts(0.2, {{0.3, 0.5}}));
    EXPECT_EQ(manager->getEouTimestampsMs().size(), 1u);
    EXPECT_EQ(manager->getTokenTimestampsMs().front(), times.front()) << "times restart with the stream";
}

TEST_F(EouStreaming, TheFusedNetworkOnlyWhenAskedExactly) {
    struct Case {
        std::map<std::string, std::string> environment;
        bool fused;
    };
    // Only the exact value "1" selects the fused network; "true" and an unset variable both keep
    // the separate pair.
    for (const Case& c :
         std::vector<Case>{{{{"OSSA_EOU_FUSED", "1"}}, true}, {{{"OSSA_EOU_FUSED", "true"}}, false}, {{}, false}}) {
        auto manager = make(StreamingChunkSize::ms160, 1280, c.environment);
        EXPECT_EQ(manager->usesFusedDecoder(), c.fused);
        stream(*manager, testing::toneBursts(0.2, {{0.3, 0.4}}));
        if (c.fused) {
            // The fused network's word start has no piece in vocab.json.
            EXPECT_EQ(manager->getRawTokenStrings(), (std::vector<std::string>{"<id:3>", "ord"}));
            // A token without a piece shows up as a placeholder in the raw list but is left out of
            // the text.
            EXPECT_EQ(manager->getPartialTranscript(), "ord");
        } else {
            EXPECT_EQ(manager->getPartialTranscript(), "word");
        }
    }
}

TEST_F(EouStreaming, InjectedSilenceIsBounded) {
    auto manager = make(StreamingChunkSize::ms160);
    manager->injectSilence(1.5);
    // 1.5 s * 16000 = 24000 samples.
    EXPECT_EQ(manager->pendingSampleCount(), 24000u);
    for (double ignored : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        manager->injectSilence(ignored);
        EXPECT_EQ(manager->pendingSampleCount(), 24000u) << ignored;
    }
    manager->injectSilence(1e9);
    EXPECT_EQ(manager->pendingSampleCount(), 24000u + 960000u) << "one call adds at most 60 s";
    // Pending audio is bounded at 600 s.
    manager->reset();
    // Ten calls of 60 s reach the bound exactly: 10 * 960000 = 9600000 samples, which is still
    // accepted.
    for (int i = 0; i < 10; ++i) manager->injectSilence(60);
    EXPECT_EQ(manager->pendingSampleCount(), StreamingEouAsrManager::maximumPendingSamples);
    // 16 samples of silence or a single appended one are already too many, and a refused call must
    // leave the pending audio as it was.
    EXPECT_THROW(manager->injectSilence(0.001), ASRError);
    EXPECT_THROW(manager->appendSamples(std::vector<float>(1, 0.0f)), ASRError);
    EXPECT_EQ(manager->pendingSampleCount(), StreamingEouAsrManager::maximumPendingSamples);
}

TEST_F(EouStreaming, ResetDuringAWindowKeepsTheOldStreamOutOfTheNewOne) {
    auto options = testing::eouOptions(17, 3, 4, 16, 2);
    // Makes the encoder run long enough for the reset to land inside it.
    options.slowEncoder = true;
    testing::writeEouModelSet(dir_.path() / "slow", options);
    StreamingEouAsrManager manager(mlrt::ModelConfiguration{}, StreamingChunkSize::ms160, 0);
    manager.loadModels(dir_.path() / "slow");
    // A window whose decoded frames hold the end of a word and silence.
    auto audio = testing::toneBursts(0.0, {{0.05, 0.2}});
    // Exactly one window: 800 samples of tone, then silence. With a debounce of 0, tokens that
    // leaked into the new stream would show at once.
    audio.resize(2560, 0.0f);
    manager.appendSamples(audio);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        manager.processBufferedAudio();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Guards the timing the test depends on: the window must still be running when reset is called
    // from this thread.
    EXPECT_FALSE(done) << "the encoder finished before the reset; the test proves nothing";
    manager.reset();
    worker.join();
    // The window finished after the reset, so neither its count nor its tokens may be added to the
    // new stream.
    EXPECT_EQ(manager.processedChunks(), 0);
    EXPECT_TRUE(manager.getTokenTimestampsMs().empty());
    EXPECT_EQ(manager.getPartialTranscript(), "");
    EXPECT_EQ(manager.pendingSampleCount(), 0u);
}

TEST_F(EouStreaming, LifecycleAndDebugFeatures) {
    StreamingEouAsrManager bare(mlrt::ModelConfiguration{}, StreamingChunkSize::ms160);
    // Audio may be buffered without models. 3000 samples hold a complete window, so processing
    // really needs them.
    bare.appendSamples(std::vector<float>(3000, 0.0f));
    EXPECT_THROW(bare.processBufferedAudio(), ASRError);
    EXPECT_THROW(bare.finish(), ASRError);
    // Drops the pending audio, which is what made finish throw.
    bare.reset();
    EXPECT_EQ(bare.finish(), "") << "nothing pending and no tokenizer: nothing to say";

    auto manager = make(StreamingChunkSize::ms160, 1280, {}, true);
    stream(*manager, testing::toneBursts(0.1, {{0.2, 0.2}}));
    const auto windows = manager->processedChunks();
    auto file = dir_.path() / "features.json";
    manager->saveDebugFeatures(file);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto json = base::json::parse(text);
    // Each window adds its full 128 by 17 mel matrix, overlapping frames included.
    EXPECT_EQ(static_cast<std::int64_t>(json.find("count")->asDouble()), windows * 128 * 17);
    EXPECT_EQ(json.find("mel_features")->size(), static_cast<std::size_t>(windows * 128 * 17));

    manager->cleanup();
    // After cleanup audio is still accepted, and the missing models are reported only when a
    // window has to be decoded.
    manager->appendSamples(std::vector<float>(3000, 0.0f));
    try {
        manager->processBufferedAudio();
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
    }
}

}  // namespace
}  // namespace ossavin
