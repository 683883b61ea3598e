// The seven-stage pipeline over scripted stage programs in a local
// repository folder: values flow from each stage to the next, durations are
// rounded, clamped and capped, and every error is raised where it belongs.

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <stop_token>

#include "base/concurrency/cancellation.h"

#include "kokoro_fixture.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_manager.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_synthesizer.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"
#include "model_folder_links.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using testing::KokoroScript;

// A models folder holding a complete English repository; offline, so any
// attempt to reach the network fails.
struct LocalKokoro : testing::KokoroCache {
    // The base KokoroCache is constructed before this initializer runs, so repoOf can be called
    // here, and the path is set before the constructor body writes into it.
    fs::path repo = repoOf(RoveruZedVariant::english);

    // The repository is on disk before any store can be asked for, because a store reads the
    // bundles when it loads. Changing the script afterwards has no effect on the files already
    // written, so each test fills in its script first.
    explicit LocalKokoro(const KokoroScript& script = {}) { testing::writeKokoroRepository(repo, script); }

    // Kept apart from store() so that a test can build a store whose load is expected to fail and
    // still hold the object to examine it afterwards.
    RoveruZedModelStoreOptions storeOptions() const {
        RoveruZedModelStoreOptions options;
        options.directory = models;
        options.context = testing::offlineContext(dir.path());
        return options;
    }
    // Each call builds a new store and loads it from the files as they are at that moment. A
    // failing load throws out of this method, which the link test relies on when it calls it again
    // after changing the repository.
    std::shared_ptr<RoveruZedModelStore> store() const {
        auto store = std::make_shared<RoveruZedModelStore>(storeOptions());
        store->loadIfNeeded();
        return store;
    }
};

std::vector<float> constant(std::size_t n, float value) { return std::vector<float>(n, value); }

// Runs the callable and returns the kind of the RoveruZedError it throws. Without a throw it
// records a test failure and returns a kind that no caller here expects, so the caller's
// comparison fails as well. Exceptions of other types pass through to the test.
template <class F>
RoveruZedError::Kind kindOf(F&& f) {
    try {
        f();
    } catch (const RoveruZedError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no RoveruZedError";
    return RoveruZedError::Kind::audioConversionFailed;
}

TEST(RoveruZedPipeline, EachStageReceivesTheValuesOfTheStageBefore) {
    KokoroScript script;
    // Durations are indexed by token id, not by position in the text. Id 0, the boundary token, is
    // left at the script's default of 2 frames.
    script.durations[1] = 3.0f;  // "a"
    script.durations[2] = 1.0f;  // "b"
    script.durations[8] = 4.4f;  // "h", rounded to 4
    script.samplesPerFrame = 5;
    LocalKokoro kokoro(script);
    auto store = kokoro.store();
    const auto vocab = store->vocabulary();
    const auto pack = store->voicePack("af_heart");
    const std::string phonemes = "abh";
    const auto ids = vocab->encode(phonemes);
    // Three phonemes become five ids, since encoding puts the boundary id 0 at both ends. The
    // scripted durations above rest on these ids, so the test stops here if they differ.
    ASSERT_EQ(ids, (std::vector<std::int32_t>{0, 1, 2, 8, 0}));
    // The style is chosen by the number of phonemes, 3, and not by the five ids. That is the row
    // the sample check below expects as index 2.
    const auto style = pack->slice(RoveruZedVocab::phonemeLength(phonemes));

    const auto result = RoveruZedSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, 1.0f, *store);

    // The 4.4 of "h" rounds to 4 and both boundaries take 2, so the total is 2 + 3 + 1 + 4 + 2 =
    // 12 frames, each giving the 5 samples set in the script.
    EXPECT_EQ(result.predictedDurations, (std::vector<std::int32_t>{2, 3, 1, 4, 2}));
    EXPECT_EQ(result.acousticFrames, 12);
    EXPECT_EQ(result.encoderTokens, 5u);
    EXPECT_EQ(result.inputIds, ids);
    ASSERT_EQ(result.samples.size(), 12u * 5u);
    // Frame by frame: the token of the frame, with the style row of 3 phonemes.
    std::vector<int> tokenOfFrame;
    // Repeats each id for as many frames as it lasts, giving 0 0 1 1 1 2 8 8 8 8 0 0. This is the
    // alignment the pipeline should have built from the durations.
    for (std::size_t t = 0; t < ids.size(); ++t)
        tokenOfFrame.insert(tokenOfFrame.end(), result.predictedDurations[t], ids[t]);
    // Integer division maps a sample to its frame: sample 10 lies in frame 2, which belongs to id
    // 1. A token shifted by a single frame would therefore show up as a wrong value at a definite
    // sample.
    for (std::size_t i = 0; i < result.samples.size(); ++i)
        ASSERT_NEAR(result.samples[i], testing::expectedFrameValue(tokenOfFrame[i / 5], 2, 0.01f), 2e-3) << i;
    EXPECT_EQ(result.sampleRate, 24000);
    EXPECT_DOUBLE_EQ(result.durationSeconds(), 60.0 / 24000.0);
    // The total must cover all seven stages; a stage left out of the sum would show here.
    EXPECT_DOUBLE_EQ(result.timings.totalMs(), result.timings.albert + result.timings.postAlbert +
                                                   result.timings.alignment + result.timings.prosody +
                                                   result.timings.noise + result.timings.vocoder + result.timings.tail);
    EXPECT_GT(result.timings.tail, 0.0);
    // The synthesizer was given ids only, so it has no text or phonemes to report and leaves both
    // fields empty.
    EXPECT_FALSE(result.normalizedText);
    EXPECT_EQ(result.phonemes, "");
}

TEST(RoveruZedPipeline, SpeedDividesTheDurations) {
    LocalKokoro kokoro;  // 2 frames per token
    auto store = kokoro.store();
    const std::vector<std::int32_t> ids{0, 1, 2, 0};
    // Each token's 2 frames divided by speed 2 give 1, so four tokens make 4 frames, and at the
    // default of 4 samples per frame 16 samples.
    const auto result = RoveruZedSynthesizer::synthesize(ids, constant(128, 0), constant(128, 0), 2.0f, *store);
    EXPECT_EQ(result.predictedDurations, (std::vector<std::int32_t>{1, 1, 1, 1}));
    EXPECT_EQ(result.samples.size(), 4u * 4u);
}

TEST(RoveruZedPipeline, DurationsRoundHalfAwayFromZeroThenClamp) {
    // The value 2.5 gives 3, where rounding half to even would give 2. 0.2 and 0.4 round to 0 and
    // are raised to the minimum of 1, as is -3, while 3000 is lowered to 2000.
    EXPECT_EQ(RoveruZedSynthesizer::predictedDurations(std::vector<float>{0.2f, 0.4f, 1.5f, 2.5f, -3.0f, 3000.0f}),
              (std::vector<std::int32_t>{1, 1, 2, 3, 1, 2000}));
    // Infinity has to be refused before clamping, which would otherwise turn it into a plausible
    // 2000. The bad value stands second, after one that is merely too large, so the check must
    // reach past the first element.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
        EXPECT_EQ(kindOf([&] {
                      RoveruZedSynthesizer::predictedDurations(std::vector<float>{3000.0f, bad});
                  }),
                  RoveruZedError::Kind::nonFiniteModelOutput);
}

// The cap applies to the total as well as to each token. A duration of 2500.2 is first clamped to
// 2000, and the three other tokens then bring the total to 2003, which is refused; 1997 + 3 is
// exactly 2000 and passes.
TEST(RoveruZedPipeline, DurationScriptsThatFailOrPassTheFrameCap) {
    struct Case {
        const char* name;
        float forA;  // duration of "a"; boundaries and "b" take 1 frame each
        bool fails;
        // Read only when fails is true; the passing case leaves it value-initialized.
        RoveruZedError::Kind kind;
    };
    const Case cases[] = {
        {"total of 2006 frames", 2003.0f, true, RoveruZedError::Kind::acousticFramesExceedCap},
        {"one over 2000, clamped, total 2003", 2500.2f, true, RoveruZedError::Kind::acousticFramesExceedCap},
        {"total exactly 2000", 1997.0f, false, {}},
        {"NaN", std::numeric_limits<float>::quiet_NaN(), true, RoveruZedError::Kind::nonFiniteModelOutput},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KokoroScript script;
        // The whole table is set to 1 frame, replacing the default of 2, before the entry of "a"
        // is overridden.
        script.durations = std::vector<float>(testing::kKokoroVocabularySize, 1.0f);
        script.durations[1] = c.forA;
        // With one sample per frame, the sample count equals the frame count.
        script.samplesPerFrame = 1;
        LocalKokoro kokoro(script);
        auto store = kokoro.store();
        int stagesRun = 0;
        const auto observe = [&](RoveruZedStage) { ++stagesRun; };
        const std::vector<std::int32_t> ids{0, 1, 2, 0};
        if (c.fails) {
            // A plain try block is used instead of kindOf because the message is checked along
            // with the kind.
            try {
                RoveruZedSynthesizer::synthesize(ids, constant(128, 0), constant(128, 0), 1.0f, *store, observe);
                ADD_FAILURE() << "no error";
            } catch (const RoveruZedError& error) {
                EXPECT_EQ(error.kind(), c.kind);
                if (c.kind == RoveruZedError::Kind::acousticFramesExceedCap)
                    EXPECT_NE(std::string(error.what()).find("> MAX_FRAMES=2000"), std::string::npos);
            }
            EXPECT_EQ(stagesRun, 2);  // albert and postAlbert, nothing after
        } else {
            const auto result = RoveruZedSynthesizer::synthesize(ids, constant(128, 0), constant(128, 0), 1.0f, *store);
            EXPECT_EQ(result.acousticFrames, 2000);
            EXPECT_EQ(result.samples.size(), 2000u);
        }
    }
}

TEST(RoveruZedPipeline, BadArgumentsAreRefusedBeforeAnyModelRuns) {
    LocalKokoro kokoro;
    auto store = kokoro.store();
    const std::vector<std::int32_t> ids{0, 1, 0};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> styleS, styleTimbre;
        float speed;
        std::vector<std::int32_t> ids;
        RoveruZedError::Kind kind;
        // A part of the expected message, searched for with find, not the whole text.
        const char* message;
    };
    // In the first case both vectors have a wrong length, yet the message must name style_s, so
    // that one is checked first. NaN needs its own row because every ordered comparison with it is
    // false: a test for speed <= 0 alone would let it through. Infinity is positive and would pass
    // that test too.
    const Case cases[] = {
        {"short style_s", constant(127, 0), constant(5, 0), 1, ids, RoveruZedError::Kind::invalidVoicePack,
         "style_s must be length 128, got 127"},
        {"short style_timbre", constant(128, 0), constant(129, 0), 1, ids, RoveruZedError::Kind::invalidVoicePack,
         "style_timbre must be length 128, got 129"},
        {"zero speed", constant(128, 0), constant(128, 0), 0, ids, RoveruZedError::Kind::inputProcessingFailed,
         "speed"},
        {"negative speed", constant(128, 0), constant(128, 0), -1, ids, RoveruZedError::Kind::inputProcessingFailed,
         "speed"},
        {"NaN speed", constant(128, 0), constant(128, 0), nan, ids, RoveruZedError::Kind::inputProcessingFailed,
         "speed"},
        {"infinite speed", constant(128, 0), constant(128, 0), inf, ids, RoveruZedError::Kind::inputProcessingFailed,
         "speed"},
        {"too many ids", constant(128, 0), constant(128, 0), 1, std::vector<std::int32_t>(513, 1),
         RoveruZedError::Kind::inputProcessingFailed, "513"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted afresh for each case. Since the observer is called for each stage that starts, a
        // count of 0 shows that the arguments were refused before the first one.
        int stagesRun = 0;
        try {
            RoveruZedSynthesizer::synthesize(c.ids, c.styleS, c.styleTimbre, c.speed, *store,
                                             [&](RoveruZedStage) { ++stagesRun; });
            ADD_FAILURE() << "no error";
        } catch (const RoveruZedError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        EXPECT_EQ(stagesRun, 0);
    }
}

TEST(RoveruZedPipeline, AMissingOutputNamesItsStageAndKey) {
    KokoroScript script;
    // The alignment program still runs but its result lacks the 'asr' array, so the error comes
    // from reading the outputs and must name both the stage and the key.
    script.alignmentWithoutAsr = true;
    LocalKokoro kokoro(script);
    auto store = kokoro.store();
    try {
        RoveruZedSynthesizer::synthesize(std::vector<std::int32_t>{0, 1, 0}, constant(128, 0), constant(128, 0), 1,
                                         *store);
        FAIL() << "no error";
    } catch (const RoveruZedError& error) {
        EXPECT_EQ(error.kind(), RoveruZedError::Kind::unexpectedOutputShape);
        EXPECT_STREQ(error.what(),
                     "RoveruZed stage 'alignment' returned unexpected shape (expected an array for 'asr', got "
                     "nil).");
    }
}

// A store cleaned up while a synthesis runs: the stage whose model was
// already taken finishes with it (the store's cleanup does not free it),
// and the next stage finds nothing loaded.
TEST(RoveruZedPipeline, CleanupDuringASynthesisKeepsTheRunningModelAlive) {
    LocalKokoro kokoro;
    auto store = kokoro.store();
    // A weak pointer watches the model without owning it. The shared pointer returned by the store
    // is a temporary that ends with this statement, so the test itself does not keep the model
    // alive.
    std::weak_ptr<const mlrt::Model> prosody = store->model(RoveruZedStage::prosody);
    std::vector<RoveruZedStage> seen;
    bool aliveDuringPrediction = false;
    try {
        RoveruZedSynthesizer::synthesize(std::vector<std::int32_t>{0, 1, 0}, constant(128, 0), constant(128, 0), 1,
                                         *store, [&](RoveruZedStage stage) {
                                             seen.push_back(stage);
                                             // By the time the observer is called for prosody, the
                                             // synthesizer already holds that stage's model.
                                             // Cleanup drops the store's own reference here, so if
                                             // the pointer has not expired, the synthesizer is
                                             // what keeps the model alive.
                                             if (stage != RoveruZedStage::prosody) return;
                                             store->cleanup();
                                             aliveDuringPrediction = !prosody.expired();
                                         });
        FAIL() << "no error";
    } catch (const RoveruZedError& error) {
        EXPECT_EQ(error.kind(), RoveruZedError::Kind::modelNotLoaded);
        // The error names the bundle of the noise stage, the one that follows prosody.
        EXPECT_NE(std::string(error.what()).find("KokoroNoise_v2.mlmodelc"), std::string::npos);
    }
    EXPECT_TRUE(aliveDuringPrediction);
    // The noise stage was never announced, which shows that a model is fetched before the observer
    // is told of its stage.
    EXPECT_EQ(seen.back(), RoveruZedStage::prosody);
    EXPECT_TRUE(prosody.expired());  // released once the prediction let go
    EXPECT_FALSE(store->isLoaded());
}

TEST(RoveruZedPipeline, ACancelledTaskStopsBetweenStages) {
    LocalKokoro kokoro;
    auto store = kokoro.store();
    std::stop_source stop;
    // The token is not passed to synthesize; it takes effect through this scope, which must
    // therefore stay alive during the call.
    base::StopTokenScope scope(stop.get_token());
    std::vector<RoveruZedStage> seen;
    EXPECT_THROW(RoveruZedSynthesizer::synthesize(std::vector<std::int32_t>{0, 1, 0}, constant(128, 0),
                                                  constant(128, 0), 1, *store,
                                                  [&](RoveruZedStage stage) {
                                                      seen.push_back(stage);
                                                      if (stage == RoveruZedStage::alignment) stop.request_stop();
                                                  }),
                 base::CancellationError);
    // The stop is requested while alignment is being announced, and prosody never is: the request
    // is noticed before the next stage begins.
    EXPECT_EQ(seen.back(), RoveruZedStage::alignment);
}

TEST(RoveruZedPipeline, StagesAreReadThroughLinksOnlyInsideTheRepository) {
    LocalKokoro kokoro;
    tts_testing::expectLinksOnlyInside(kokoro.repo, "KokoroVocoder.mlmodelc", kokoro.dir.path() / "elsewhere",
                                       [&] { kokoro.store(); });
    // An outside bundle that looks like one to replace is not touched.
    const fs::path outside = kokoro.dir.path() / "legacy";
    // The bundle is moved out and a link put under its old name, so the path still leads to a
    // directory, but one outside the repository.
    fs::rename(kokoro.repo / "KokoroVocoder.mlmodelc", outside);
    // Opening the stream truncates the program, leaving a text without the marker. Loading must
    // then fail without replacing the link or what it points to.
    std::ofstream(outside / "model.mil") << "program without the marker";
    fs::create_directory_symlink(outside, kokoro.repo / "KokoroVocoder.mlmodelc");
    EXPECT_THROW(kokoro.store(), base::fs::FileError);
    // is_symlink looks at the entry itself and does not follow it, so this holds only if the link
    // was left in place.
    EXPECT_TRUE(fs::is_symlink(kokoro.repo / "KokoroVocoder.mlmodelc"));
}

TEST(RoveruZedPipeline, AStoreMissingABundleLoadsNothing) {
    KokoroScript script;
    script.withoutStages = {"KokoroVocoder.mlmodelc"};
    LocalKokoro kokoro(script);
    // Built directly, since kokoro.store() would throw before returning the object that the checks
    // below examine.
    RoveruZedModelStore store(kokoro.storeOptions());
    // The download layer finds the repository incomplete and, offline, cannot fetch it.
    EXPECT_THROW(store.loadIfNeeded(), std::exception);
    EXPECT_FALSE(store.isLoaded());
    // Only the vocoder bundle was left out, yet albert is refused too: an incomplete repository
    // leaves no stage usable. The accessors report this by throwing modelNotLoaded and not by
    // returning null.
    EXPECT_EQ(kindOf([&] { store.model(RoveruZedStage::albert); }), RoveruZedError::Kind::modelNotLoaded);
    EXPECT_EQ(kindOf([&] { store.vocabulary(); }), RoveruZedError::Kind::modelNotLoaded);
    EXPECT_EQ(kindOf([&] { store.voicePack("af_heart"); }), RoveruZedError::Kind::modelNotLoaded);
}

}  // namespace
}  // namespace ossavin
