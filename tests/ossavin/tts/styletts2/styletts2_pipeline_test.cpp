// The model store and the eight-stage pipeline over scripted stage programs
// in a local folder (the hub is offline: nothing may be fetched).

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <thread>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "model_folder_links.h"
#include "ossavin/tts/styletts2/styletts2_error.h"
#include "ossavin/tts/styletts2/styletts2_model_store.h"
#include "ossavin/tts/styletts2/styletts2_synthesizer.h"
#include "styletts2_stage_programs.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using Stage = StyleTTS2ModelStore::Stage;

// Every test works on its own temporary folder, which store() fills with scripted programs. Their
// arithmetic is simple enough that tests can predict sample counts and even sample values.
class StyleTTS2PipelineTest : public ::testing::Test {
protected:
    // Writes the stage programs, then returns a store that has already loaded them. The location
    // is offline, so a file missing from the folder shows up as an error and not as a download.
    std::shared_ptr<StyleTTS2ModelStore> store(const testing::StyleTTS2StageScript& script = {},
                                               mlrt::ComputeUnits units = mlrt::ComputeUnits::all) {
        testing::writeStyleTTS2Stages(dir_.path() / "styletts2", script);
        TtsModelLocation location;
        location.directory = dir_.path();
        location.context.offline = true;
        auto s = std::make_shared<StyleTTS2ModelStore>(StyleTTS2StoreOptions{location, units, 1});
        s->loadIfNeeded();
        return s;
    }
    // A reference spectrogram of `frames` frames, every value `value`.
    static std::vector<float> mel(int frames, float value = 0.5f) {
        // All values are equal, so the reference encoder's mean is simply `value`, whatever the
        // order of bins and frames.
        return std::vector<float>(80 * static_cast<std::size_t>(frames), value);
    }
    // max(1, min(id, 4)) frames per token, 300 samples a frame, less 50.
    static std::size_t expectedSamples(const std::vector<std::int32_t>& ids) {
        std::size_t frames = 0;
        for (auto id : ids) frames += static_cast<std::size_t>(std::max(1, std::min(id, 4)));
        return frames * 300 - 50;
    }

    test_support::TempDir dir_;
    std::shared_ptr<base::CaptureLogSink> sink_ = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks_{{sink_}};
};

TEST_F(StyleTTS2PipelineTest, TokenListsOfEveryLengthClassSpeak) {
    auto models = store();
    const StyleTTS2Synthesizer synthesizer(models);
    // 57 uses the default models; 58 the 64 bucket; 256 the 256 bucket.
    for (std::size_t n : {1u, 5u, 57u, 58u, 100u, 256u}) {
        SCOPED_TRACE(n);
        std::vector<std::int32_t> ids(n);
        // Ids cycle through 0 to 5, covering both the one-frame floor and the four-frame cap. Five
        // tokens, 0 to 4, take 1 + 1 + 2 + 3 + 4 = 11 frames, the count expected in the log below.
        for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int32_t>(i % 6);
        const auto samples = synthesizer.synthesize(ids, mel(7), 7, 0.3f, 0.7f, 42);
        EXPECT_EQ(samples.size(), expectedSamples(ids));
    }
    EXPECT_TRUE(sink_->contains("StyleTTS2 alignment: 5 tokens → 11 frames"));
    EXPECT_TRUE(sink_->contains("Loaded bert_fp16_t64.mlmodelc"));
    EXPECT_TRUE(sink_->contains("Loaded fused_diffusion_sampler_fp16_t256.mlmodelc"));
    // This fails only if the log names the 128 BERT bucket without also holding its "Loaded" line.
    EXPECT_FALSE(sink_->contains("bert_fp16_t128.mlmodelc") && !sink_->contains("Loaded bert_fp16_t128.mlmodelc"));
    try {
        // One token more than the largest bucket must be refused, not cut to fit.
        synthesizer.synthesize(std::vector<std::int32_t>(257, 1), mel(7), 7, 0.3f, 0.7f, 42);
        FAIL();
    } catch (const StyleTTS2Error& e) {
        EXPECT_EQ(e.kind(), StyleTTS2Error::Kind::noBucketAvailable);
        EXPECT_STREQ(e.what(), "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
    }
}

// Every stage's inputs, read back through the scripted programs' answers:
// the text encoding and the duration features spread over each token's
// frames and shifted by one frame, the sampler's noise and BERT embedding in
// the blended style, the f0 curve and the harmonic source.
TEST_F(StyleTTS2PipelineTest, EachStageReceivesWhatTheStagesBeforeItGave) {
    const StyleTTS2Synthesizer synthesizer(store());
    // Distinct ids with distinct durations make a wrong alignment visible in the samples.
    const std::vector<std::int32_t> ids{1, 2, 3};  // 1, 2 and 3 frames
    const float alpha = 0.3f;
    const auto samples = synthesizer.synthesize(ids, mel(7), 7, alpha, 0.7f, 42);

    // The frames after the one-frame shift show tokens 0, 0, 1, 1, 2, 2.
    const int shifted[] = {0, 0, 1, 1, 2, 2};
    const int frames = 6;
    // The first 128 values of the blended style: the reference encoder's
    // mean(mel) x (1 + i / 256) moved by alpha x (noise / 10 + the sum of
    // the BERT embedding (ids and mask) / 1000).
    const auto noise = StyleTTS2Synthesizer::samplerNoise(42).first;
    double ref = 0;
    // The scripted sampler returns the reference style plus an offset, so blending by alpha leaves
    // the reference plus alpha times that offset. The embedding sum is 1 + 2 + 3 for the ids and 3
    // for the mask, adding 0.3 x 0.009 = 0.0027; padding must be zero in both for this to hold.
    for (int i = 0; i < 128; ++i) ref += 0.5 * (1 + i / 256.0) + alpha * (noise[i] / 10.0 + (6 + 3) / 1000.0);
    // The scripted decoder averages the 128 style values it is given, so their mean is enough
    // here. The other weight, 0.7, has no part in the expectation, because the scripts ignore the
    // style input it feeds.
    ref /= 128;
    // Duration features per frame: id, 2 id, 1 (mean id + 1/3); f0 is that mean.
    std::vector<double> f0(frames);
    double f0Mean = 0;
    // The inner assignment fills f0 while its mean is summed. Shifted ids 1, 1, 2, 2, 3, 3 give a
    // mean of 2 + 1/3.
    for (int f = 0; f < frames; ++f) f0Mean += (f0[f] = ids[shifted[f]] + 1.0 / 3) / frames;
    ASSERT_EQ(samples.size(), 300u * frames - 50);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        // The scripted decoder repeats whole runs of frames instead of stretching each one, so the
        // frame index cycles: sample 6 belongs to frame 0 again.
        const int f = static_cast<int>(k % frames);
        const double asr = 0.75 * ids[shifted[f]];  // mean of id and id / 2
        // Sample 0, for instance, is 0.75 + ref + 2.3333 + 0.0013. The tolerance covers the
        // stages' 32-bit arithmetic against the doubles used here.
        ASSERT_NEAR(samples[k], asr + ref + f0Mean + f0[f] * 0.001, 1e-4) << k;
    }
}

TEST_F(StyleTTS2PipelineTest, TheSameSeedGivesTheSameSamplesAndStyleWeightsMatter) {
    auto models = store();
    const StyleTTS2Synthesizer synthesizer(models);
    // Large ids are capped, so these tokens take 1 + 4 + 3 + 4 + 2 = 14 frames.
    const std::vector<std::int32_t> ids{0, 50, 3, 16, 2};
    const auto a = synthesizer.synthesize(ids, mel(12), 12, 0.3f, 0.7f, 9);
    EXPECT_EQ(synthesizer.synthesize(ids, mel(12), 12, 0.3f, 0.7f, 9), a);
    // Seed 0 must behave exactly as this constant does, so both calls have to agree.
    EXPECT_EQ(synthesizer.synthesize(ids, mel(12), 12, 0.3f, 0.7f, 0),
              synthesizer.synthesize(ids, mel(12), 12, 0.3f, 0.7f, 0xDEADBEEFCAFEBABEull));
    // The next three calls each change one input, namely seed, alpha or reference level, and each
    // change has to reach the samples.
    EXPECT_NE(synthesizer.synthesize(ids, mel(12), 12, 0.3f, 0.7f, 10), a);
    EXPECT_NE(synthesizer.synthesize(ids, mel(12), 12, 1.0f, 0.7f, 9), a);
    EXPECT_NE(synthesizer.synthesize(ids, mel(12, 2.0f), 12, 0.3f, 0.7f, 9), a);
    // With alpha 0 the acoustic style is the reference's alone, whatever the seed.
    EXPECT_EQ(synthesizer.synthesize(ids, mel(12), 12, 0.0f, 0.7f, 1),
              synthesizer.synthesize(ids, mel(12), 12, 0.0f, 0.7f, 2));
}

// Calls on one synthesizer share nothing but the loaded models.
TEST_F(StyleTTS2PipelineTest, OverlappingCallsGiveTheirOwnResults) {
    const StyleTTS2Synthesizer synthesizer(store());
    std::vector<std::vector<std::int32_t>> inputs;
    // Lengths run 3, 14, 25, 36, 47, 58, so the last input uses the 64 bucket while the others
    // share the default models.
    for (int i = 0; i < 6; ++i)
        inputs.push_back(std::vector<std::int32_t>(static_cast<std::size_t>(3 + 11 * i), i + 1));
    // Running in sequence first gives the expected results and also loads the 64 bucket, so the
    // threads below overlap in inference and not in loading.
    std::vector<std::vector<float>> sequential;
    for (std::size_t i = 0; i < inputs.size(); ++i)
        sequential.push_back(synthesizer.synthesize(inputs[i], mel(9), 9, 0.3f, 0.7f, i));
    // Sized before any thread starts: each thread writes its own element, and the outer vector
    // must not reallocate meanwhile.
    std::vector<std::vector<float>> parallel(inputs.size());
    std::vector<std::thread> threads;
    // `i` is captured by value because the loop variable changes while the threads run. Each call
    // also has its own seed, so noise leaking between calls would change the samples.
    for (std::size_t i = 0; i < inputs.size(); ++i)
        threads.emplace_back([&, i] { parallel[i] = synthesizer.synthesize(inputs[i], mel(9), 9, 0.3f, 0.7f, i); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(parallel, sequential);
}

TEST_F(StyleTTS2PipelineTest, BadInputsAndMalformedStagesStopTheCall) {
    // `melValues` is kept apart from `frames` so that a case can pass a spectrogram whose size
    // contradicts its frame count.
    struct Case {
        std::string name;
        testing::StyleTTS2StageScript script;
        std::vector<std::int32_t> ids;
        int frames;
        std::size_t melValues;
        StyleTTS2Error::Kind kind;
        std::string text;
    };
    // A matching spectrogram for 4 frames has 4 x 80 = 320 values. Zero frames with zero values do
    // agree in size, so that case needs a check of its own. The d_en case uses 60 tokens to reach
    // the 64 bucket, where dropping one column leaves 63.
    const std::vector<Case> cases{
        {"no tokens", {}, {}, 4, 320, StyleTTS2Error::Kind::invalidTensorShape, "StyleTTS2 tokens tensor shape"},
        {"spectrogram of the wrong size",
         {},
         {1, 2},
         4,
         319,
         StyleTTS2Error::Kind::invalidTensorShape,
         "StyleTTS2 ref_encoder.mel"},
        {"no frames", {}, {1, 2}, 0, 0, StyleTTS2Error::Kind::invalidTensorShape, "StyleTTS2 ref_encoder.mel"},
        {"d_en one column short",
         {.bertDEnShortBy = 1},
         std::vector<std::int32_t>(60, 1),
         4,
         320,
         StyleTTS2Error::Kind::invalidTensorShape,
         "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 64], got [1, 3, 63]"},
        {"logits of rank 2",
         {.durationLogitsRank3 = false},
         {1, 2},
         4,
         320,
         StyleTTS2Error::Kind::invalidTensorShape,
         "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [2, 4]"},
        {"three duration outputs",
         {.durationOutputs = 3},
         {1, 2},
         4,
         320,
         StyleTTS2Error::Kind::inferenceFailed,
         "StyleTTS2 duration_predictor inference failed: expected 2 outputs, got 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's programs, so each script starts from an empty folder.
        fs::remove_all(dir_.path() / "styletts2");
        const StyleTTS2Synthesizer synthesizer(store(c.script));
        try {
            synthesizer.synthesize(c.ids, std::vector<float>(c.melValues, 0.1f), c.frames, 0.3f, 0.7f, 1);
            FAIL();
        } catch (const StyleTTS2Error& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
}

TEST_F(StyleTTS2PipelineTest, StoreLoadsPlacesAndUnloads) {
    // With cpuAndGPU requested, the reference encoder follows the request while BERT, the
    // pre-decoder and the text encoder keep placements of their own. The cpuOnly store at the end
    // shows that this request does override BERT's placement.
    auto models = store({}, mlrt::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(models->model(Stage::bert)->configuration().computeUnits, mlrt::ComputeUnits::all);
    EXPECT_EQ(models->model(Stage::decoderPre)->configuration().computeUnits, mlrt::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models->model(Stage::refEncoder)->configuration().computeUnits, mlrt::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(models->model(Stage::textEncoder)->configuration().computeUnits, mlrt::ComputeUnits::cpuOnly);
    // These compare model instances: up to 57 tokens share the default model, 58 to 64 share one
    // bucket, and 65 moves on to the next.
    EXPECT_EQ(models->bertModel(57), models->model(Stage::bert));
    EXPECT_EQ(models->bertModel(58), models->bertModel(64));
    EXPECT_NE(models->bertModel(65), models->bertModel(64));
    EXPECT_EQ(models->samplerModel(100)->configuration().computeUnits, mlrt::ComputeUnits::all);
    // resolveBucket() looks at the buckets alone, so 10 maps to 64 although the default model
    // would serve 10 tokens.
    EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(10), 64);
    EXPECT_THROW(StyleTTS2ModelStore::resolveBucket(300), StyleTTS2Error);

    sink_->clear();
    models->loadIfNeeded();
    EXPECT_TRUE(sink_->messages().empty());

    models->unload();
    EXPECT_THROW(models->model(Stage::textEncoder), StyleTTS2Error);
    // Buckets still load on their own once the folder is known.
    EXPECT_NO_THROW(models->bertModel(100));

    // A second store over the same folder, needed because the units are fixed in the options a
    // store is built with.
    auto cpu = std::make_shared<StyleTTS2ModelStore>(
        StyleTTS2StoreOptions{TtsModelLocation{.directory = dir_.path()}, mlrt::ComputeUnits::cpuOnly, 1});
    cpu->loadIfNeeded();
    EXPECT_EQ(cpu->model(Stage::bert)->configuration().computeUnits, mlrt::ComputeUnits::cpuOnly);
    EXPECT_EQ(cpu->bertModel(200)->configuration().computeUnits, mlrt::ComputeUnits::cpuOnly);
}

TEST_F(StyleTTS2PipelineTest, ModelsAreReadThroughLinksOnlyInsideTheFolder) {
    // Called for its side effect of filling the folder; the returned store is dropped.
    store();
    const auto load = [&] {
        TtsModelLocation location{.directory = dir_.path()};
        location.context.offline = true;
        // A new store each time, so that no model loaded earlier can hide a refused link.
        StyleTTS2ModelStore fresh(StyleTTS2StoreOptions{location, mlrt::ComputeUnits::cpuOnly, 1});
        fresh.loadIfNeeded();
        fresh.bertModel(64);
    };
    // One file is read by loadIfNeeded() and the other on demand by bertModel(), so both loading
    // paths are held to the rule.
    for (const char* relative : {"text_encoder_fp16.mlmodelc", "bert_fp16_t64.mlmodelc"})
        tts_testing::expectLinksOnlyInside(dir_.path() / "styletts2", relative, dir_.path() / "elsewhere", load);
}

TEST_F(StyleTTS2PipelineTest, MissingAndDamagedModelsAreNamed) {
    // This store has not loaded anything and so knows no folder; unlike an unloaded store, it
    // can't load a bucket on its own.
    auto fresh = std::make_shared<StyleTTS2ModelStore>(StyleTTS2StoreOptions{});
    EXPECT_THROW(fresh->model(Stage::textEncoder), StyleTTS2Error);
    EXPECT_THROW(fresh->bertModel(100), StyleTTS2Error);

    // store() would write and load in one go, but the damage has to happen between the two steps.
    testing::writeStyleTTS2Stages(dir_.path() / "styletts2");
    // A complete-looking bundle whose program does not parse.
    std::ofstream(dir_.path() / "styletts2" / "ref_encoder_fp16.mlmodelc" / "model.mil") << "not a program";
    TtsModelLocation location{.directory = dir_.path()};
    location.context.offline = true;
    StyleTTS2ModelStore broken(StyleTTS2StoreOptions{location, mlrt::ComputeUnits::all, 1});
    try {
        broken.loadIfNeeded();
        FAIL();
    } catch (const StyleTTS2Error& e) {
        EXPECT_EQ(e.kind(), StyleTTS2Error::Kind::corruptedModel);
        // The match ends at the opening bracket, leaving the parser's own reason free to vary.
        EXPECT_NE(std::string(e.what()).find("StyleTTS2 model appears corrupted: ref_encoder_fp16.mlmodelc ("),
                  std::string::npos);
    }
    EXPECT_NO_THROW(broken.model(Stage::bert));  // loaded before the failure
}

}  // namespace
}  // namespace ossavin
