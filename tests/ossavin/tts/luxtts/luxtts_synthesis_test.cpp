// LuxTTS end to end over scripted models: the manager from text, phonemes
// and token ids, the synthesizer's lengths, limits and loudness, the model
// store with its cache check and a loopback hub, and the prompt file read
// only as far as it is used.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "luxtts_scripted_models.h"
#include "model_folder_links.h"
#include "ossavin/tts/luxtts/luxtts_manager.h"
#include "support/common/temp_dir.h"
#include "support/hub_server/hub_server.h"

namespace {

using namespace ossavin;
using luxtts_testing::expectedSamples;
using luxtts_testing::sine;
using luxtts_testing::writeWav;

// Symbols of the phoneme strings below: plain letters, so that the ids are
// easy to follow.
const char* const kTokens = "_\t0\nh\t1\ne\t2\nl\t3\no\t4\nw\t5\nr\t6\nd\t7\n,\t8\n.\t9\n \t10\n";

// Each test gets its own temporary folder with a freshly written gpu repository, so it may delete
// or damage files freely. The captured log runs on through a whole test, so a check that a message
// is absent has to clear it first. log_ must be declared before sinks_, which is initialized from
// it.
class LuxTtsSynthesisTest : public ::testing::Test {
protected:
    void SetUp() override {
        luxtts_testing::writeRepository(models() / "luxtts", "gpu", kTokens);
        context_.offline = true;  // everything is in place: no hub is asked
        context_.logSink = log_;
        context_.speechCacheRoot = dir_.path() / "cache";
    }

    std::filesystem::path models() const { return dir_.path() / "models"; }

    // The directory is the parent of the luxtts folder, not the repository itself. The two G2P
    // files are only named here; a test that needs them writes them.
    LuxTtsManager::Options options(const std::string& variant = "gpu") const {
        LuxTtsManager::Options o;
        o.directory = models();
        o.variant = variant;
        o.g2pFiles = {dir_.path() / "lexicon.zz", dir_.path() / "aux.json"};
        return o;
    }

    std::shared_ptr<LuxTtsModelStore> loadedStore() {
        auto store = std::make_shared<LuxTtsModelStore>(context_, models(), "gpu");
        store->loadIfNeeded();
        return store;
    }

    // Returns the payload of the LuxTtsError the call throws; another type of exception escapes to
    // the test. Some payloads are empty, so a call that throws nothing answers "no error", and a
    // comparison with "" cannot pass by accident.
    static std::string errorText(const std::function<void()>& call, LuxTtsError::Kind kind) {
        try {
            call();
        } catch (const LuxTtsError& error) {
            EXPECT_EQ(error.kind(), kind) << error.what();
            return error.payload();
        }
        return "no error";
    }

    test_support::TempDir dir_;
    DownloadContext context_;
    std::shared_ptr<base::CaptureLogSink> log_ = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks_{{log_}};
};

// Ids cycling through seven values: ids(10) is 1 to 7 and then 1 to 3, and ids(20, 2) runs over 2
// to 8. Both stay inside the ids of kTokens.
std::vector<int> ids(int count, int first = 1) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i) out.push_back(first + i % 7);
    return out;
}

// The sizes must match before the loop indexes expected. The step 97 shares no factor with 282 or
// 555, so the checks do not keep landing on the same few mel columns of a scripted vocoder. A
// failed ASSERT leaves only this helper; the calling test goes on.
void expectSamplesNear(const std::vector<float>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); i += 97) ASSERT_NEAR(actual[i], expected[i], 2e-3) << i;
}

TEST_F(LuxTtsSynthesisTest, SynthesizesWhatTheModelsImply) {
    const LuxTtsSynthesizer synthesizer(loadedStore());
    const auto prompt = sine(24000, 0.2);  // P = 94
    // The prompt's frames per token are carried over to the text: 94 / 10 * 20 = 188 frames, and
    // 94 + 188 = 282 for the features. The audio holds (188 - 1) * 512 = 95744 samples. The bucket
    // in the log line is the vocoder size chosen for the 188 frames; it equals the feature length
    // only by coincidence.
    const auto result = synthesizer.synthesize(ids(10), ids(20, 2), prompt, 1.0f, 42);
    EXPECT_EQ(result.sampleRate, 48000);
    EXPECT_EQ(result.promptFrames, 94);
    EXPECT_EQ(result.generatedFrames, 188);
    EXPECT_EQ(result.featuresLength, 282);
    expectSamplesNear(result.samples, expectedSamples(ids(10), ids(20, 2), prompt, 1.0, 42));
    EXPECT_TRUE(
        log_->contains("LuxTTS synth: prompt 94 frames, generated 188 frames (bucket 282), 95744 samples @48kHz"));

    // Half the speed: twice the frames and the larger vocoder.
    const auto slow = synthesizer.synthesize(ids(10), ids(20, 2), prompt, 0.5f, 7);
    EXPECT_EQ(slow.generatedFrames, 376);
    EXPECT_EQ(slow.samples.size(), 375u * 512u);
    expectSamplesNear(slow.samples, expectedSamples(ids(10), ids(20, 2), prompt, 0.5, 7));
}

TEST_F(LuxTtsSynthesisTest, EachLengthTakesTheSmallestVocoderItFits) {
    // P = 94 over 47 prompt tokens: two frames per text token, divided by the speed.
    const LuxTtsSynthesizer synthesizer(loadedStore());
    const auto prompt = sine(24000, 0.2);
    struct Case {
        int textTokens;
        float speed;
        int generated;
        int bucket;
    };
    // 141 tokens give exactly 282 frames and still fit the small vocoder, while 142 give 284 and
    // move to the large one. 150 tokens at speed 0.5406 come to 300 / 0.5406 = 554.94, which
    // rounds up to 555 and just fills it.
    for (const Case c : {Case{141, 1.0f, 282, 282}, Case{142, 1.0f, 284, 555}, Case{150, 0.5406f, 555, 555}}) {
        const auto result = synthesizer.synthesize(ids(47), ids(c.textTokens), prompt, c.speed, 1);
        EXPECT_EQ(result.generatedFrames, c.generated);
        EXPECT_EQ(result.samples.size(), static_cast<std::size_t>(c.generated - 1) * 512u);
        // The log is not cleared between the cases, but the frame count differs in each, so an
        // earlier message cannot satisfy this check.
        EXPECT_TRUE(log_->contains("generated " + std::to_string(c.generated) + " frames (bucket " +
                                   std::to_string(c.bucket) + ")"))
            << c.generated;
    }
    // 300 / 0.5401 = 555.45 rounds up to 556, one frame too many.
    EXPECT_EQ(errorText([&] { synthesizer.synthesize(ids(47), ids(150), prompt, 0.5401f, 1); },
                        LuxTtsError::Kind::inputTooLong),
              "generated frames 556 exceed the largest vocoder bucket (555)");
}

// The last check needs its 100 prompt tokens: 120000 samples at 256 a frame round to 469 frames,
// and 469 / 100 * 20 gives 94 generated ones. With 10 prompt tokens it would be 938, and the input
// would be refused as too long.
TEST_F(LuxTtsSynthesisTest, SeedZeroAndQuietPromptsFollowTheRules) {
    const LuxTtsSynthesizer synthesizer(loadedStore());
    const auto prompt = sine(24000, 0.1);
    // Seed 0 must give the samples of the fixed seed below bit for bit. Seed 1 has to differ, or
    // the equality would also hold for a synthesis that ignored its seed.
    const auto zero = synthesizer.synthesize(ids(10), ids(20), prompt, 1.0f, 0);
    const auto replaced = synthesizer.synthesize(ids(10), ids(20), prompt, 1.0f, 0xDEADBEEFCAFEBABEull);
    EXPECT_EQ(zero.samples, replaced.samples);
    EXPECT_NE(zero.samples, synthesizer.synthesize(ids(10), ids(20), prompt, 1.0f, 1).samples);

    // A quieter prompt is raised for the models and the output lowered back.
    const auto quiet = synthesizer.synthesize(ids(10), ids(20), sine(24000, 0.05), 1.0f, 0);
    // The RMS of 0.05 is raised to the 0.1 of the first prompt, so the models see nearly the same
    // input, and the output is scaled by 0.05 / 0.1 = 0.5.
    ASSERT_EQ(quiet.samples.size(), zero.samples.size());
    for (std::size_t i = 0; i < quiet.samples.size(); i += 101) {
        ASSERT_NEAR(quiet.samples[i], 0.5f * zero.samples[i], 1e-4f) << i;
    }
    // A louder one is used as it is.
    const auto loud = sine(24000, 0.2);
    expectSamplesNear(synthesizer.synthesize(ids(10), ids(20), loud, 1.0f, 3).samples,
                      expectedSamples(ids(10), ids(20), loud, 1.0, 3));
    // A 6 s prompt is cut to 5 s.
    EXPECT_EQ(synthesizer.synthesize(ids(100), ids(20), sine(144000, 0.2), 1.0f, 3).promptFrames, 469);
}

// The cases also fix which limit is reported. 40 text tokens at speed 0.25 give 94 * 4 / 0.25 =
// 1504 frames, beyond both limits, and the feature length 94 + 1504 = 1598 is named. With 20
// tokens the features are only 846 long, so the vocoder limit refuses the 752 frames. The call
// after the loop just fits: 155 + 100 tokens and the pad slot make 256.
TEST_F(LuxTtsSynthesisTest, RefusesInputsOutsideTheFixedShapes) {
    const LuxTtsSynthesizer synthesizer(loadedStore());
    const auto second = sine(24000, 0.2);
    using K = LuxTtsError::Kind;
    struct Case {
        std::vector<int> promptIds, textIds;
        std::vector<float> prompt;
        float speed;
        K kind;
        std::string payload;
    };
    // NaN fails every ordered comparison, so the speed check has to let through only values above
    // zero; a test for speed <= 0 would accept it.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 127 samples round to no mel frame, while 128, half of the 256 a frame takes, round to one.
    // In the last case the text gets 94 * 31 / 170 = 17.14, so 18 frames, and 201 tokens would
    // have to share 94 + 18 = 112 frames.
    const Case cases[] = {
        {{}, ids(3), second, 1.0f, K::tokenizerFailed, "prompt produced no tokens"},
        {ids(3), {}, second, 1.0f, K::tokenizerFailed, "text produced no tokens"},
        {ids(3), ids(3), {}, 1.0f, K::invalidPromptAudio, "no samples"},
        {ids(3), ids(3), second, 0.0f, K::invalidPromptAudio, "speed must be > 0 (got 0.0)"},
        {ids(3), ids(3), second, -1.5f, K::invalidPromptAudio, "speed must be > 0 (got -1.5)"},
        {ids(3), ids(3), second, nan, K::invalidPromptAudio, "speed must be > 0 (got nan)"},
        {ids(3), ids(3), std::vector<float>(4000, 0.0f), 1.0f, K::invalidPromptAudio, "prompt audio is silent"},
        {ids(3), ids(3), sine(127, 0.2), 1.0f, K::invalidPromptAudio, "prompt too short for one mel frame"},
        {ids(1), ids(1), sine(128, 0.1), 1.0f, K::tokenizerFailed,
         "estimated only 1 generated frames \u2014 text too short"},
        {ids(200), ids(56), second, 1.0f, K::inputTooLong, "prompt + text tokens 256 + pad slot > 256"},
        {ids(10), ids(20), second, 0.25f, K::inputTooLong,
         "generated frames 752 exceed the largest vocoder bucket (555)"},
        {ids(10), ids(40), second, 0.25f, K::inputTooLong,
         "features length 1598 > 1024 frames (shorter text or shorter prompt required)"},
        // So slow that the length is beyond every integer: still a clear refusal.
        {ids(10), ids(20), second, 1e-30f, K::inputTooLong,
         "features length 187999999403837557932911411331072 > 1024 frames (shorter text or shorter prompt "
         "required)"},
        {ids(170), ids(31), second, 1.0f, K::degenerateDuration, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorText([&] { synthesizer.synthesize(c.promptIds, c.textIds, c.prompt, c.speed, 1); }, c.kind),
                  c.payload);
    }
    // 255 tokens fit.
    EXPECT_EQ(synthesizer.synthesize(ids(155), ids(100), sine(144000, 0.2), 1.0f, 1).generatedFrames, 303);
}

TEST_F(LuxTtsSynthesisTest, ManagerSpeaksTextPhonemesAndTokenIds) {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before initialize reads it.
    std::ofstream(dir_.path() / "lexicon.zz", std::ios::binary)
        << luxtts_testing::deflateRaw("hello\thelo\nworld\tworld\n");
    std::ofstream(dir_.path() / "aux.json") << R"({"phrases": {}, "homographs": {}, "flag_sets": {}, "letters": {}})";
    const auto promptFile = dir_.path() / "prompt.wav";
    writeWav(promptFile, sine(48000, 0.2), 48000);  // 2 s at 48 kHz

    LuxTtsManager manager(options(), context_);
    const auto notReady = [&] {
        return errorText([&] { manager.synthesize("hello", promptFile, "world"); }, LuxTtsError::Kind::notInitialized);
    };
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(notReady(), "");
    EXPECT_EQ(errorText([&] { manager.synthesizeTokenIds({1}, promptFile, {1}); }, LuxTtsError::Kind::notInitialized),
              "");

    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(log_->contains("LuxTTS ready (variant: gpu)"));
    // Without this the messages of the first initialize would fail the check that a second one
    // logs nothing.
    log_->clear();
    manager.initialize([](const DownloadProgress&) { ADD_FAILURE() << "no progress once ready"; });
    EXPECT_TRUE(log_->messages().empty());

    // "Hello, world." -> "helo, world." -> ids of h e l o , space w o r l d .
    const std::vector<int> textIds{1, 2, 3, 4, 8, 10, 5, 4, 6, 3, 7, 9};
    const std::vector<int> promptIds{5, 4, 6, 3, 7};
    // The three calls enter the same path at different depths: text goes through G2P and the
    // tokenizer, phonemes through the tokenizer, ids straight to the synthesis. They need the same
    // seed, as other noise would change the samples.
    const auto fromText = manager.synthesize("Hello, world.", promptFile, "world", 1.0f, 5);
    const auto fromPhonemes = manager.synthesizePhonemes("helo, world.", promptFile, "world", 1.0f, 5);
    const auto fromIds = manager.synthesizeTokenIds(textIds, promptFile, promptIds, 1.0f, 5);
    EXPECT_EQ(fromText.samples, fromIds.samples);
    EXPECT_EQ(fromPhonemes.samples, fromIds.samples);
    // One second stored at 48 kHz comes back as 24000 samples at 24 kHz. The expected output is
    // worked out from these loaded samples, so resampling adds no difference of its own.
    const auto prompt24k = LuxTtsManager::loadPromptAudio(promptFile);
    EXPECT_EQ(prompt24k.size(), 24000u);
    expectSamplesNear(fromIds.samples, expectedSamples(promptIds, textIds, prompt24k, 1.0, 5));

    // Text whose phonemes have no ids.
    EXPECT_EQ(
        errorText([&] { manager.synthesize("\u00BF\u00BF", promptFile, "world"); }, LuxTtsError::Kind::tokenizerFailed),
        "text produced no tokens");
    const auto missing = dir_.path() / "no-such.wav";
    EXPECT_EQ(errorText([&] { manager.synthesize("hello", missing, "world"); }, LuxTtsError::Kind::invalidPromptAudio)
                  .rfind("cannot load " + missing.string() + ": ", 0),
              0u);

    // cleanup keeps the English G2P: the same object is handed out afterwards. A second initialize
    // has to bring back the very samples given before.
    const auto g2p = manager.englishG2p();
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(notReady(), "");
    EXPECT_EQ(manager.englishG2p(), g2p);
    manager.initialize();
    EXPECT_EQ(manager.synthesizeTokenIds(textIds, promptFile, promptIds, 1.0f, 5).samples, fromIds.samples);
}

TEST_F(LuxTtsSynthesisTest, PromptFilesAreDecodedOnlyAsFarAsTheyAreUsed) {
    // A 10 s file cut after 6 s of its data: its header promises more than
    // it holds, which a reader that went on past 5 s would run into.
    const auto path = dir_.path() / "long.wav";
    const auto samples = sine(240000, 0.2);
    writeWav(path, samples, 24000);
    // The 240000 samples take 960000 bytes; cutting 384000 leaves 144000 samples, so the first
    // 120000, the 5 s in use, are whole.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 4 * 96000);
    log_->clear();
    const auto prompt = LuxTtsManager::loadPromptAudio(path);
    ASSERT_EQ(prompt.size(), 120000u);
    for (std::size_t i = 0; i < prompt.size(); i += 977) ASSERT_NEAR(prompt[i], samples[i], 1e-6f) << i;
    // The sample count alone would not show an overlong read, as the 5 s are there either way.
    EXPECT_FALSE(log_->contains("Reading the audio file stopped"));
}

TEST_F(LuxTtsSynthesisTest, StoreLoadsFromTheCacheAndVocodersOnFirstUse) {
    LuxTtsModelStore empty(context_, models(), "gpu");
    EXPECT_EQ(errorText([&] { empty.vocoder(555); }, LuxTtsError::Kind::notInitialized), "");
    EXPECT_EQ(errorText([&] { empty.textEncoder(); }, LuxTtsError::Kind::notInitialized), "");

    auto store = loadedStore();
    EXPECT_TRUE(log_->contains("LuxTTS assets found in cache at " + (models() / "luxtts").string()));
    EXPECT_EQ(store->encoderComputeUnits(), mlrt::ComputeUnits::cpuAndGPU);
    // Unloading differs from never having loaded: the tokenizer is gone, but a vocoder can still
    // be asked for and is then read from disk.
    store->unload();
    EXPECT_EQ(errorText([&] { store->tokenizer(); }, LuxTtsError::Kind::notInitialized), "");
    EXPECT_NE(store->vocoder(555), nullptr);
    EXPECT_TRUE(log_->contains("Loaded vocoder/Vocoder555.mlmodelc"));

    luxtts_testing::writeRepository(models() / "luxtts", "ane", kTokens);
    // The ane variant puts the encoders on the Neural Engine and leaves the vocoders on the GPU.
    // The loaded models' own configuration is checked too, not just what the store reports.
    LuxTtsModelStore ane(context_, models(), "ane");
    ane.loadIfNeeded();
    EXPECT_EQ(ane.encoderComputeUnits(), mlrt::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(ane.vocoderComputeUnits(), mlrt::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(ane.textEncoder()->configuration().computeUnits, mlrt::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(ane.vocoder(282)->configuration().computeUnits, mlrt::ComputeUnits::cpuAndGPU);
    LuxTtsModelStore forced(context_, models(), "ane", mlrt::ComputeUnits::cpuOnly);
    forced.loadIfNeeded();
    EXPECT_EQ(forced.vocoder(282)->configuration().computeUnits, mlrt::ComputeUnits::cpuOnly);

    // A damaged model folder is a load error naming the file.
    std::filesystem::remove(models() / "luxtts/vocoder/Vocoder282.mlmodelc/model.mil");
    // Loading the store still succeeds with model.mil gone, as a vocoder is opened only when asked
    // for.
    LuxTtsModelStore damaged(context_, models(), "gpu");
    damaged.loadIfNeeded();
    EXPECT_EQ(errorText([&] { damaged.vocoder(282); }, LuxTtsError::Kind::corruptedModel),
              "vocoder/Vocoder282.mlmodelc");
}

TEST_F(LuxTtsSynthesisTest, ModelsAreReadThroughLinksOnlyInsideTheFolder) {
    // Each call builds a new store, so nothing loaded earlier can hide a link. It opens the
    // encoders and a vocoder, which takes it through each of the three paths below.
    const auto load = [&] {
        LuxTtsModelStore store(context_, models(), "gpu");
        store.loadIfNeeded();
        store.vocoder(555);
    };
    for (const char* relative : {"gpu", "vocoder", "gpu/FmDecoder.mlmodelc"})
        tts_testing::expectLinksOnlyInside(models() / "luxtts", relative, dir_.path() / "elsewhere", load);
}

TEST_F(LuxTtsSynthesisTest, MissingOrUnfinishedFilesAreFetchedFromTheHub) {
    // The hub serves a whole repository.
    test_support::TempDir served;
    luxtts_testing::writeRepository(served.path(), "gpu", kTokens);
    test_support::HubServer hub;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(served.path())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        hub.addFile("Corvenel/luxtts-coreml", "main",
                    std::filesystem::relative(entry.path(), served.path()).generic_string(),
                    test_support::bytesFile(std::string(std::istreambuf_iterator<char>(in), {})));
    }
    DownloadContext online = context_;
    online.offline = false;
    online.baseURL = hub.baseUrl();
    online.temporaryDirectory = dir_.path() / "tmp";
    online.sleeper = [](double) {};

    // Offline, a missing file cannot be fetched.
    std::filesystem::remove(models() / "luxtts/config.json");
    const auto failure = errorText([&] { LuxTtsModelStore(context_, models(), "gpu").loadIfNeeded(); },
                                   LuxTtsError::Kind::downloadFailed);
    EXPECT_FALSE(failure.empty());
    // The announcement comes before the download is tried, so it is logged even though the offline
    // context then refuses.
    EXPECT_TRUE(log_->contains("Downloading LuxTTS model assets (gpu/) from the model hub"));

    // A model folder that a cut download left unfinished counts as missing.
    std::ofstream(models() / "luxtts/config.json") << "{}";
    // The config file is back, so the .partial file is the only sign of something unfinished.
    std::filesystem::create_directories(models() / "luxtts/vocoder/Vocoder555.mlmodelc/weights");
    std::ofstream(models() / "luxtts/vocoder/Vocoder555.mlmodelc/weights/weight.bin.partial") << "cut";
    LuxTtsModelStore store(online, models(), "gpu");
    store.loadIfNeeded();
    EXPECT_GT(hub.requestCount(), 0u);
    EXPECT_NE(store.vocoder(555), nullptr);
}

}  // namespace
