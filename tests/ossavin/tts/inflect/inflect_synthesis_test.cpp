// Inflect's declarations, symbols, noise, model store and one-chunk
// synthesis over scripted encoder and synthesizer programs.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "inflect_programs.h"
#include "model_folder_links.h"
#include "ossavin/tts/inflect/inflect_synthesizer.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;

TEST(InflectTypes, ErrorTextsVariantsAndFolders) {
    struct Case {
        InflectError error;
        std::string text;
    };
    // Row order is part of the check, because an error's code must equal its row index:
    // downloadFailed is 0, durationOverflow is 5 and notInitialized is 7.
    const std::vector<Case> cases{
        {InflectError::downloadFailed("m"), "Inflect model download failed: m"},
        {InflectError::modelFileNotFound("encoder.mlmodelc"), "Inflect model file not found: encoder.mlmodelc"},
        {InflectError::corruptedModel("f", "u"), "Inflect model f failed to load: u"},
        {InflectError::phonemizationFailed("m"), "Inflect phonemization failed: m"},
        {InflectError::inputProcessingFailed("m"), "Inflect input processing failed: m"},
        {InflectError::durationOverflow(2049, 2048),
         "Predicted duration 2049 frames exceeds the largest bucket (2048); shorten the input chunk."},
        {InflectError::predictionFailed("m"), "Inflect model prediction failed: m"},
        {InflectError::notInitialized(), "Inflect backend is not initialized; call initialize() first."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].error.what(), cases[i].text);
        EXPECT_EQ(cases[i].error.code(), static_cast<int>(i));
    }
    EXPECT_EQ(inflectVariantFromRawValue("nano"), InflectVariant::nano);
    EXPECT_EQ(inflectVariantFromRawValue("micro"), InflectVariant::micro);
    EXPECT_EQ(inflectVariantFromRawValue("Micro"), std::nullopt);
    EXPECT_EQ(folderName(repo(InflectVariant::micro)), "inflect-v2-coreml/micro");
    EXPECT_EQ(folderName(repo(InflectVariant::nano)), "inflect-v2-coreml/nano");
    EXPECT_EQ(InflectConstants::interChannels(InflectVariant::micro), 192);
    EXPECT_EQ(InflectConstants::interChannels(InflectVariant::nano), 128);
}

TEST(InflectSymbols, CodePointsAndBlanks) {
    EXPECT_EQ(InflectSymbols::symbols().size(), 178u);
    struct Case {
        std::string text;
        std::vector<std::int32_t> ids;
    };
    // Ids are table positions: A is 17 and the 26 capitals follow, so a is 17 + 26 = 43 and ɑ,
    // after the 26 small letters, is 69. Characters outside the table are dropped, so "7$" gives
    // no ids at all.
    for (const auto& c : std::vector<Case>{{"_", {0}},
                                           {" ", {16}},
                                           {"A", {17}},
                                           {"a", {43}},
                                           {"ɑ", {69}},
                                           {"'", {176}},
                                           {"\u0329", {175}},
                                           {"ᵻ", {177}},
                                           {"7$", {}}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(InflectSymbols::sequence(c.text), c.ids);
    }
    // n ids become 2n + 1, with a blank 0 before, between and after them, so an empty sequence
    // still gives one blank.
    EXPECT_EQ(InflectSymbols::intersperse(std::vector<std::int32_t>{}), (std::vector<std::int32_t>{0}));
    EXPECT_EQ(InflectSymbols::intersperse(std::vector<std::int32_t>{5, 6, 7}),
              (std::vector<std::int32_t>{0, 5, 0, 6, 0, 7, 0}));
}

TEST(InflectNoise, PairsFromTheSeedAndTheZeroSeed) {
    // Seed 0 is replaced by this constant, so both generators must give the same stream. The
    // second and fourth draws also compare the held sine values.
    InflectNoise zero(0), golden(0x9E3779B97F4A7C15ull);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(zero.nextNormal(), golden.nextNormal());
    // The pair of the first two uniforms of seed 3: cosine, then sine.
    std::uint64_t state = 3;
    // SplitMix64 written out again, so the expected values do not come from the class under test.
    // The top 24 bits plus 1, over 2^24, lie in (0, 1]; without the + 1 a zero could reach the
    // logarithm.
    auto uniform = [&] {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return static_cast<float>((z >> 40) + 1) / 16777216.0f;
    };
    const float u1 = uniform(), u2 = uniform();
    const float rho = std::sqrt(-2.0f * std::log(u1));
    InflectNoise three(3);
    // Exact equality needs the same float steps in the generator, down to the rounded 2π. The
    // second call must return the sine kept from the first and draw no new uniforms.
    EXPECT_EQ(three.nextNormal(), rho * std::cos(u2 * 6.283185f));
    EXPECT_EQ(three.nextNormal(), rho * std::sin(u2 * 6.283185f));
}

TEST(InflectSynthesizer, EdgeFade) {
    // The values fit a linear ramp of min(120, n / 2) samples at each end. With 200 samples the
    // ramp is 100 long: index 50 has gain 50/100, and index 100, which is 99 steps from the end,
    // has 99/100. With 1000 samples it is 120 long, so index 120 is untouched.
    std::vector<float> s(200, 1.0f);
    InflectSynthesizer::edgeFade(s);
    EXPECT_EQ(s[0], 0.0f);
    EXPECT_EQ(s[199], 0.0f);
    EXPECT_FLOAT_EQ(s[50], 0.5f);
    EXPECT_FLOAT_EQ(s[100], 0.99f);
    std::vector<float> long_(1000, 1.0f);
    InflectSynthesizer::edgeFade(long_);
    EXPECT_FLOAT_EQ(long_[60], 0.5f);
    EXPECT_EQ(long_[120], 1.0f);
    // Here n / 2 is 0, so there is no ramp; a fade of at least one sample would silence the value.
    std::vector<float> one{0.7f};
    InflectSynthesizer::edgeFade(one);
    EXPECT_EQ(one[0], 0.7f);
}

class InflectSynthesisTest : public ::testing::Test {
protected:
    // The model folder is deleted and written again, so a test that calls this with several
    // scripts does not load a program left by an earlier one. The location names the parent
    // folder, and the programs lie in the variant's folder below it.
    std::shared_ptr<InflectModelStore> store(const testing::InflectScript& script = {}) {
        const fs::path folder = dir_.path() / "inflect-v2-coreml" / "nano";
        fs::remove_all(folder);
        testing::writeInflectModels(folder, InflectVariant::nano, script);
        TtsModelLocation location;
        location.directory = dir_.path();
        location.context.offline = true;
        auto s = std::make_shared<InflectModelStore>(
            InflectStoreOptions{InflectVariant::nano, location, mlrt::ComputeUnits::all, 1});
        s->loadIfNeeded();
        return s;
    }
    static std::vector<std::int32_t> ids(std::string_view phonemes) {
        return InflectSymbols::intersperse(InflectSymbols::sequence(phonemes));
    }

    test_support::TempDir dir_;
    // Must stay above sinks_, which is built from it: members are initialized in declaration
    // order.
    std::shared_ptr<base::CaptureLogSink> sink_ = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks_{{sink_}};
};

TEST_F(InflectSynthesisTest, DurationsSpeedAndSeedShapeTheSamples) {
    const InflectSynthesizer synthesizer(store(), InflectVariant::nano);
    // "ab": blanks and ids 0 43 0 44 0 last 1 + 44 + 1 + 45 + 1 frames.
    const auto a = synthesizer.synthesize(ids("ab"), 0.667f, 1.0f, 11);
    // Each frame is 256 samples. The factor 0.999 in the scripted logw keeps the rounding up
    // stable: 43.956 goes to 44, whereas a plain 44 could come back from log and exp slightly
    // larger and give 45.
    EXPECT_EQ(a.size(), 92u * 256u);
    EXPECT_EQ(a.front(), 0.0f);
    EXPECT_EQ(a.back(), 0.0f);
    for (float s : a) ASSERT_TRUE(s >= -1.0f && s <= 1.0f);
    EXPECT_EQ(synthesizer.synthesize(ids("ab"), 0.667f, 1.0f, 11), a);
    EXPECT_NE(synthesizer.synthesize(ids("ab"), 0.667f, 1.0f, 12), a);
    EXPECT_EQ(synthesizer.synthesize(ids("ab"), 0.667f, 1.0f, 0),
              synthesizer.synthesize(ids("ab"), 0.667f, 1.0f, 0x9E3779B97F4A7C15ull));
    // Speed 2 halves each duration, rounded up: 1 + 22 + 1 + 23 + 1.
    EXPECT_EQ(synthesizer.synthesize(ids("ab"), 0.667f, 2.0f, 11).size(), 48u * 256u);
    // The log line tells which bucket ran, which the sample count cannot show, because the audio
    // is cut to the predicted frames.
    EXPECT_TRUE(sink_->contains("Inflect nano synthesizer bucket f256 loaded"));
    // 300 frames: bucket 384.
    const std::vector<std::int32_t> longer{0, 149, 0, 146, 0};
    EXPECT_EQ(synthesizer.synthesize(longer, 0.667f, 1.0f, 1).size(), 300u * 256u);
    EXPECT_TRUE(sink_->contains("Inflect nano synthesizer bucket f384 loaded"));
}

// The synthesizer program receives each symbol's mean and noise, channel by
// channel, for as many frames as its duration, and the frame mask: its audio
// repeats the mean over channels of every frame, so sample f is frame f.
TEST_F(InflectSynthesisTest, TheSynthesizerReceivesEachSymbolForItsFramesWithItsNoise) {
    const InflectSynthesizer synthesizer(store(), InflectVariant::nano);
    const std::vector<std::int32_t> tokens{0, 3, 0, 5, 0};  // 1 + 4 + 1 + 6 + 1 frames
    const std::size_t channels = 128;
    const std::size_t bucket = 256;
    // Scale 0 checks the means and durations alone. Scale 0.5 adds the noise, so a failure in that
    // round alone points to the draws.
    for (const float scale : {0.0f, 0.5f}) {
        SCOPED_TRACE(scale);
        // Same seed as the call below. A frame takes its 128 channel draws before the next frame
        // starts, also within one symbol, so 13 frames use 13 × 128 = 1664 draws in this order.
        InflectNoise noise(7);
        std::vector<double> frames(bucket, 0.0);
        std::size_t frame = 0;
        for (const std::int32_t id : tokens)
            for (int k = 0; k <= id; ++k, ++frame) {
                double sum = 0;
                for (std::size_t c = 0; c < channels; ++c) sum += id * 0.01f + scale * noise.nextNormal();
                frames[frame] = sum / channels;
            }
        ASSERT_EQ(frame, 13u);
        std::vector<float> expected(frame * 256);
        // The 256-frame row is tiled, so sample i shows frame i % 256. Samples 0 to 12 hold means,
        // 13 to 255 are zero because the mask ends at frame 13, and sample 256 starts again at
        // frame 0.
        for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<float>(frames[i % bucket]);
        InflectSynthesizer::edgeFade(expected);
        const auto audio = synthesizer.synthesize(tokens, scale, 1.0f, 7);
        ASSERT_EQ(audio.size(), expected.size());
        for (std::size_t i = 0; i < audio.size(); ++i) ASSERT_NEAR(audio[i], expected[i], 1e-5) << i;
    }
}

// Inputs the design does not handle are refused before any model runs or
// any latent is made.
TEST_F(InflectSynthesisTest, BadSpeedsTokenCountsAndDurationsAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A store that never loaded: reaching a model would be notInitialized.
    const InflectSynthesizer unloaded(std::make_shared<InflectModelStore>(InflectStoreOptions{}), InflectVariant::nano);
    struct Case {
        std::string name;
        std::vector<std::int32_t> tokens;
        float speed;
        std::string text;
        float noise = 0.667f;
    };
    // A NaN compares false with every number, so a guard written as speed <= 0 would let it
    // through. The counts 0 and 513 sit one step outside the allowed range.
    const std::vector<Case> early{
        {"speed 0", {0, 43, 0}, 0.0f, "Inflect input processing failed: speed must be above 0"},
        {"negative speed", {0, 43, 0}, -1.0f, "Inflect input processing failed: speed must be above 0"},
        {"speed not a number", {0, 43, 0}, nan, "Inflect input processing failed: speed must be above 0"},
        {"no ids", {}, 1.0f, "Inflect input processing failed: token count 0 out of range (1...512)"},
        {"513 ids", std::vector<std::int32_t>(513, 43), 1.0f,
         "Inflect input processing failed: token count 513 out of range (1...512)"},
        {"noise scale not finite",
         {0, 43, 0},
         1.0f,
         "Inflect input processing failed: noise scale must be finite",
         std::numeric_limits<float>::infinity()},
    };
    for (const auto& c : early) {
        SCOPED_TRACE(c.name);
        try {
            unloaded.synthesize(c.tokens, c.noise, c.speed, 1);
            FAIL();
        } catch (const InflectError& e) {
            EXPECT_EQ(e.what(), c.text);
        }
    }

    struct Model {
        std::string name;
        testing::InflectScript script;
        std::vector<std::int32_t> tokens;
        InflectError::Kind kind;
        std::string text;
    };
    // Frames are added symbol by symbol and refused once the sum passes 2048: of 100 symbols with
    // 61 frames each, 33 make 2013 and the 34th makes 2074, the number named. With scale 1000 the
    // first blank lasts 1 frame and id 43 becomes infinite; it counts as 2049, so the sum is 2050.
    const std::vector<Model> late{
        {"log-duration not a number",
         {.logwScale = "nan"},
         {0, 43, 0},
         InflectError::Kind::predictionFailed,
         "Inflect model prediction failed: log-duration of symbol 0 is not a number"},
        {"infinite duration",
         {.logwScale = "0x1.f4p+9"},
         {0, 43, 0},
         InflectError::Kind::durationOverflow,
         "Predicted duration 2050 frames exceeds the largest bucket (2048)"},
        {"too many frames in all",
         {},
         std::vector<std::int32_t>(100, 60),
         InflectError::Kind::durationOverflow,
         "Predicted duration 2074 frames exceeds"},
        {"logw too short",
         {.logwValues = 2},
         {0, 43, 0},
         InflectError::Kind::predictionFailed,
         "Inflect model prediction failed: output 'logw' has 2 values, expected at least 3"},
    };
    for (const auto& c : late) {
        SCOPED_TRACE(c.name);
        const InflectSynthesizer synthesizer(store(c.script), InflectVariant::nano);
        try {
            synthesizer.synthesize(c.tokens, 0.667f, 1.0f, 1);
            FAIL();
        } catch (const InflectError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            // A prefix test, since the overflow text goes on after the part given in the table.
            EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
        }
    }
}

// A bucket lost after loading is named when a chunk first needs it.
TEST_F(InflectSynthesisTest, AMissingBucketIsNamed) {
    const InflectSynthesizer synthesizer(store(), InflectVariant::nano);
    fs::remove_all(dir_.path() / "inflect-v2-coreml" / "nano" / "synthesizer_f640.mlmodelc");
    try {
        // Four blanks of 1 frame and four symbols of 150 make 604 frames, above 384 and within
        // 640.
        synthesizer.synthesize(std::vector<std::int32_t>{0, 149, 0, 149, 0, 149, 0, 149}, 0.667f, 1.0f, 1);
        FAIL();
    } catch (const InflectError& e) {
        EXPECT_STREQ(e.what(), "Inflect model file not found: synthesizer_f640.mlmodelc");
    }
}

TEST_F(InflectSynthesisTest, ModelsAreReadThroughLinksOnlyInsideTheFolder) {
    store();
    // A fresh store on each call keeps an already opened program from hiding a refusal. Asking for
    // 300 frames brings in the 384 bucket, which is opened on first use.
    const auto load = [&] {
        TtsModelLocation location{.directory = dir_.path()};
        location.context.offline = true;
        InflectModelStore fresh(InflectStoreOptions{InflectVariant::nano, location, mlrt::ComputeUnits::cpuOnly, 1});
        fresh.loadIfNeeded();
        fresh.synthesizer(300);
    };
    for (const char* relative : {"encoder.mlmodelc", "synthesizer_f384.mlmodelc"})
        tts_testing::expectLinksOnlyInside(dir_.path() / "inflect-v2-coreml" / "nano", relative,
                                           dir_.path() / "elsewhere", load);
}

TEST_F(InflectSynthesisTest, StoreBucketsAndLifecycle) {
    struct Case {
        std::int64_t frames;
        int bucket;
    };
    // The pairs stand on the edges: an exact fit keeps its bucket, one frame more takes the next,
    // and 1025 goes straight to 2048. Nothing is larger, so 2049 throws.
    for (const Case& c : std::vector<Case>{{1, 256}, {256, 256}, {257, 384}, {1025, 2048}, {2048, 2048}})
        EXPECT_EQ(InflectModelStore::bucketFor(c.frames), c.bucket) << c.frames;
    EXPECT_THROW(InflectModelStore::bucketFor(2049), InflectError);

    auto models = store();
    EXPECT_EQ(models->synthesizer(300).frames, 384);
    EXPECT_EQ(models->synthesizer(300).model, models->synthesizer(384).model);
    models->unload();
    EXPECT_THROW(models->encoder(), InflectError);
    // After unload the encoder is refused while a bucket can still be had; the store below, which
    // never loaded, refuses the bucket too.
    EXPECT_NO_THROW(models->synthesizer(10));
    InflectModelStore fresh(InflectStoreOptions{});
    EXPECT_THROW(fresh.synthesizer(10), InflectError);
}

}  // namespace
}  // namespace ossavin
