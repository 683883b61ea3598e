// Supertonic-3 end to end over scripted models: the manager's chunks,
// silences and durations, the synthesizer's latent sizing, padding and
// trimming, the refusal of durations and silences that size nothing
// sensible, the model store with its buckets, compute units and
// configuration, and the downloads from a loopback hub.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "base/fs/file_error.h"
#include "model_folder_links.h"
#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/tts/supertonic/supertonic3_manager.h"
#include "supertonic3_scripted_models.h"
#include "support/common/temp_dir.h"
#include "support/hub_server/hub_server.h"

namespace {

using namespace ossavin;
using Kind = Supertonic3Error::Kind;
using Q = Supertonic3Quantization;
using VE = Supertonic3VectorEstimator;
namespace fs = std::filesystem;

constexpr const char* kRepo = "Corvenel/supertonic-3-coreml";

class Supertonic3SynthesisTest : public ::testing::Test {
protected:
    void SetUp() override {
        supertonic3_testing::writeRepository(repo());
        context_.offline = true;  // everything is in place: no hub is asked
        context_.logSink = log_;
        context_.speechCacheRoot = dir_.path() / "cache";
    }

    fs::path models() const { return dir_.path() / "models"; }
    fs::path repo() const { return models() / "supertonic-3"; }

    Supertonic3Manager::Options options(VE estimator = VE::defaultOption()) const {
        Supertonic3Manager::Options o;
        o.directory = models();
        o.computeUnits = mlrt::ComputeUnits::cpuOnly;
        o.vectorEstimator = estimator;
        return o;
    }

    Supertonic3VoiceStyle style(float dpValue = 1.0f) const {
        const auto data = supertonic3_testing::styleData(dpValue);
        const auto flat = [](const Supertonic3VoiceStyleData::Component& c) {
            std::vector<float> out;
            for (const auto& plane : c.data)
                for (const auto& row : plane) out.insert(out.end(), row.begin(), row.end());
            return out;
        };
        return {"test", flat(data.styleTtl), data.styleTtl.dims, flat(data.styleDp), data.styleDp.dims};
    }

    // The case and payload of the error a call throws.
    static std::pair<Kind, std::string> error(const std::function<void()>& call) {
        try {
            call();
        } catch (const Supertonic3Error& e) {
            return {e.kind(), e.payload()};
        }
        ADD_FAILURE() << "no error";
        return {Kind::emptyText, "no error"};
    }

    void serveRepository(test_support::HubServer& hub) {
        test_support::TempDir served;
        supertonic3_testing::writeRepository(served.path());
        hub.addLocalFolder(kRepo, "main", "", served.path().string());
    }

    DownloadContext online(const test_support::HubServer& hub) const {
        DownloadContext c = context_;
        c.offline = false;
        c.baseURL = hub.baseUrl();
        c.temporaryDirectory = dir_.path() / "tmp";
        c.sleeper = [](double) {};
        return c;
    }

    test_support::TempDir dir_;
    DownloadContext context_;
    std::shared_ptr<base::CaptureLogSink> log_ = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks_{{log_}};
};

// "Hello world." tags to 21 code points: 1.05 s at speed 1, 1.0 s at 1.05.
TEST_F(Supertonic3SynthesisTest, OneChunkFollowsThePredictedDuration) {
    for (const VE estimator : {VE::defaultOption(), VE::dynamic(Q::int8), VE::fp16Dynamic()}) {
        Supertonic3Manager manager(options(estimator), context_);
        manager.initialize();
        const auto result = manager.synthesize("Hello world.", "en", style(), 8, 1.05f);
        EXPECT_FLOAT_EQ(result.duration, 1.0f);
        // 15 latent steps of 3072 samples, cut to the 44100 of the duration;
        // after eight steps every kept value is 2 * 8 - 1.
        ASSERT_EQ(result.samples.size(), 44100u);
        EXPECT_EQ(result.samples.front(), 15.0f);
        EXPECT_EQ(result.samples.back(), 15.0f);
    }
    Supertonic3Manager manager(options(), context_);
    manager.initialize();
    struct Case {
        float speed;
        float duration;
        std::size_t samples;
    } cases[] = {{2.0f, 0.525f, 23152}, {0.0f, 21.0f, 926100}, {-3.0f, 21.0f, 926100}, {0.05f, 21.0f, 926100}};
    for (const auto& c : cases) {
        const auto result = manager.synthesize("Hello world.", "en", style(), 1, c.speed);
        EXPECT_FLOAT_EQ(result.duration, c.duration) << c.speed;
        EXPECT_EQ(result.samples.size(), c.samples) << c.speed;
        EXPECT_EQ(result.samples.back(), 1.0f) << c.speed;
    }
    // A short predicted duration is raised to 0.05 s.
    const auto tiny = manager.synthesize("Hello world.", "en", style(0.001f), 1, 1.0f);
    EXPECT_FLOAT_EQ(tiny.duration, 0.05f);
    EXPECT_EQ(tiny.samples.size(), 2205u);
}

// The text encoder receives the voice's ttl style; each estimator step the
// text encoding, the style, the text mask and the latent the step before
// returned (the noise at the first step).
TEST_F(Supertonic3SynthesisTest, EachStepReceivesTheTextTheStyleAndTheLatentBefore) {
    supertonic3_testing::writeRepository(repo(), true);
    auto scripted = options();
    scripted.noise = [] { return [] { return 0.25f; }; };
    Supertonic3Manager manager(scripted, context_);
    manager.initialize();
    const auto result = manager.synthesize("Hello world.", "en", style(), 2, 1.05f);
    ASSERT_EQ(result.samples.size(), 44100u);

    // "Hello world." tags to 21 code points; the style's ttl values are i / 12800.
    const double mask = 21.0 / 128;
    const double ttl = 12799.0 / 2 / 12800;
    const double seen = mask * (1 + ttl) + ttl + mask;
    const double noise = std::cos(6.283185f * 0.25f) * std::sqrt(-2.0f * std::log(0.25f));
    double latent = noise;
    for (int step = 0; step < 2; ++step) latent = step + 2 + seen + latent / 2;
    EXPECT_NEAR(result.samples.front(), latent, 1e-4);
    EXPECT_NEAR(result.samples.back(), latent, 1e-4);
}

TEST_F(Supertonic3SynthesisTest, WithoutStepsTheVocoderHearsFreshNoise) {
    Supertonic3Manager manager(options(), context_);
    manager.initialize();
    const auto a = manager.synthesize("Hello world.", "en", style(), 0, 1.05f);
    const auto b = manager.synthesize("Hello world.", "en", style(), 0, 1.05f);
    ASSERT_EQ(a.samples.size(), 44100u);
    EXPECT_NE(a.samples, b.samples);
    // Means of 144 unit Gaussians: small, but not zero.
    EXPECT_NE(a.samples[0], 0.0f);
    EXPECT_LT(std::abs(a.samples[0]), 0.5f);

    // With a scripted source the noise is what the Box-Muller rule makes of it.
    auto seeded = options();
    seeded.noise = [] { return [] { return 0.25f; }; };
    Supertonic3Manager fixed(seeded, context_);
    fixed.initialize();
    const float value = std::cos(6.283185f * 0.25f) * std::sqrt(-2.0f * std::log(0.25f));
    EXPECT_NEAR(fixed.synthesize("Hello world.", "en", style(), 0, 1.05f).samples[100], value, 1e-5);
}

TEST_F(Supertonic3SynthesisTest, ChunksAreJoinedWithSilences) {
    Supertonic3Manager manager(options(), context_);
    manager.initialize();
    // "Hello world." is 21 code points tagged, "Second." 16: 1.05 s and 0.8 s.
    const auto one = manager.synthesize("Hello world.", "en", style(), 2, 1.0f);
    const auto two = manager.synthesize("Second.", "en", style(), 2, 1.0f);
    EXPECT_FLOAT_EQ(one.duration, 1.05f);
    EXPECT_FLOAT_EQ(two.duration, 0.8f);
    const std::size_t n1 = one.samples.size();
    const auto joined = manager.synthesize("Hello world.\n \nSecond.", "en", style(), 2, 1.0f, 0.05f);
    ASSERT_EQ(joined.samples.size(), n1 + 2205u + two.samples.size());
    EXPECT_FLOAT_EQ(joined.duration, one.duration + (two.duration + 0.05f));
    EXPECT_EQ(joined.samples[n1 - 1], 3.0f);
    EXPECT_EQ(joined.samples[n1], 0.0f);
    EXPECT_EQ(joined.samples[n1 + 2204], 0.0f);
    EXPECT_EQ(joined.samples[n1 + 2205], 3.0f);

    const auto tight = manager.synthesize("Hello world.\n \nSecond.", "en", style(), 2, 1.0f, 0.0f);
    EXPECT_EQ(tight.samples.size(), n1 + two.samples.size());
    EXPECT_FLOAT_EQ(tight.duration, one.duration + two.duration);
}

TEST_F(Supertonic3SynthesisTest, RefusesTextLanguageAndStateErrors) {
    Supertonic3Manager manager(options(), context_);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(error([&] { manager.synthesize("Hi.", "en", style()); }).first, Kind::notInitialized);
    manager.initialize();
    manager.initialize();  // already available: no second load
    const auto loads = [&] {
        std::size_t n = 0;
        for (const auto& message : log_->messages()) n += message.starts_with("Loading Supertonic-3 models from ");
        return n;
    };
    EXPECT_EQ(loads(), 1u);
    EXPECT_TRUE(log_->contains("Supertonic-3 ready (compute units: cpuOnly)"));
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(error([&] { manager.synthesize(" \n\t", "en", style()); }).first, Kind::emptyText);
    EXPECT_EQ(error([&] { manager.synthesize("", "en", style()); }).first, Kind::emptyText);
    EXPECT_EQ(error([&] { manager.synthesize("Hi.", "xx", style()); }),
              std::make_pair(Kind::unsupportedLanguage, std::string("xx")));
    EXPECT_EQ(error([&] { manager.synthesize("Hi.", "en", style(), -1); }).first, Kind::inferenceFailed);
    // A style whose values do not fill its dims fails building its tensor.
    auto shortStyle = style();
    shortStyle.dpValues.pop_back();
    EXPECT_EQ(error([&] { manager.synthesize("Hi.", "en", shortStyle); }),
              std::make_pair(Kind::invalidTensorShape, std::string("tensor")));
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(error([&] { manager.synthesize("Hi.", "en", style()); }).first, Kind::notInitialized);
    manager.initialize();  // a fresh store loads again
    EXPECT_EQ(loads(), 2u);
    EXPECT_EQ(manager.synthesize("Hi.", "en", style(), 1, 1.0f).samples.back(), 1.0f);
}

// Durations and silences that are not finite, or far longer than any chunk
// or pause, are refused before any buffer is sized from them.
TEST_F(Supertonic3SynthesisTest, RefusesDurationsAndSilencesThatSizeNothingSensible) {
    Supertonic3Manager manager(options(VE::dynamic(Q::int8)), context_);
    manager.initialize();
    const float inf = std::numeric_limits<float>::infinity();
    for (const float dp : {std::numeric_limits<float>::quiet_NaN(), inf, 1e30f, 1e4f}) {
        EXPECT_EQ(error([&] { manager.synthesize("Hello world.", "en", style(dp), 1, 1.0f); }),
                  std::make_pair(Kind::inferenceFailed, std::string("duration_predictor")))
            << dp;
    }
    EXPECT_EQ(error([&] { manager.synthesize("Hello world.", "en", style(), 1, std::nanf("")); }).first,
              Kind::inferenceFailed);
    for (const float silence : {std::numeric_limits<float>::quiet_NaN(), inf, 1e12f}) {
        EXPECT_EQ(error([&] { manager.synthesize("A.\n\nB.", "en", style(), 1, 1.0f, silence); }),
                  std::make_pair(Kind::inferenceFailed, std::string("silence")))
            << silence;
    }
    // A negative silence joins the chunks without a gap.
    const auto single = manager.synthesize("A.", "en", style(), 1, 1.0f);
    const auto joined = manager.synthesize("A.\n\nB.", "en", style(), 1, 1.0f, -1.0f);
    EXPECT_EQ(joined.samples.size(), 2 * single.samples.size());
    EXPECT_FLOAT_EQ(joined.duration, single.duration + (single.duration - 1.0f));

    const auto latent = Supertonic3LatentSampler::sampleNoisyLatent({1.0f, 0.5f}, 44100, 512, 6, 24);
    EXPECT_EQ(latent.length, 15);
    EXPECT_EQ(latent.channels, 144);
    EXPECT_EQ(latent.latentMask[15 + 7], 1.0f);
    EXPECT_EQ(latent.latentMask[15 + 8], 0.0f);
    EXPECT_EQ(latent.noisyLatent[(1 * 144 + 3) * 15 + 8], 0.0f);
}

TEST_F(Supertonic3SynthesisTest, LongTextLosesNothingPastTheTextRow) {
    Supertonic3Manager manager(options(), context_);
    manager.initialize();
    std::string japanese;
    for (int i = 0; i < 200; ++i) japanese += "\u3042";
    // 118 characters fit beside the tags and the full stop; each piece lasts
    // as long as its own tagged form (0.05 s per code point).
    const auto result = manager.synthesize(japanese, "ja", style(), 1, 1.0f, 0.0f);
    EXPECT_FLOAT_EQ(result.duration, (118 + 10) * 0.05f + (82 + 10) * 0.05f);
}

TEST_F(Supertonic3SynthesisTest, StoreChoosesBucketsAndComputeUnits) {
    Supertonic3ModelStore fresh(context_, models(), mlrt::ComputeUnits::all, VE::dynamic(Q::int8));
    EXPECT_EQ(error([&] { fresh.vectorEstimator(700); }).first, Kind::notInitialized);
    EXPECT_EQ(error([&] { fresh.textEncoder(); }).first, Kind::notInitialized);
    fresh.loadIfNeeded();
    EXPECT_EQ(fresh.vectorEstimator(700).paddedLength, 700);
    EXPECT_EQ(fresh.vectorEstimator(700).model->configuration().computeUnits, mlrt::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(fresh.textEncoder()->configuration().computeUnits, mlrt::ComputeUnits::all);

    Supertonic3ModelStore ane(context_, models(), mlrt::ComputeUnits::all, VE::defaultOption());
    ane.loadIfNeeded();
    const std::pair<std::int64_t, std::int64_t> buckets[] = {{1, 128},   {128, 128}, {129, 256}, {300, 512},
                                                             {512, 512}, {0, 128},   {-5, 128}};
    for (const auto& [length, bucket] : buckets) {
        const auto choice = ane.vectorEstimator(length);
        EXPECT_EQ(choice.paddedLength, bucket) << length;
        EXPECT_EQ(choice.model->configuration().computeUnits, mlrt::ComputeUnits::cpuAndNeuralEngine);
    }
    EXPECT_EQ(ane.vectorEstimator(1).model, ane.vectorEstimator(100).model);
    EXPECT_EQ(error([&] { ane.vectorEstimator(513); }),
              std::make_pair(Kind::inferenceFailed, std::string("vector_estimator")));

    // After unload the buckets load again from the kept folder; the shared
    // models are gone.
    ane.unload();
    EXPECT_EQ(error([&] { ane.textEncoder(); }).first, Kind::notInitialized);
    EXPECT_NE(ane.vectorEstimator(200).model, nullptr);

    Supertonic3ModelStore cpu(context_, models(), mlrt::ComputeUnits::cpuOnly, VE::defaultOption(), 1);
    cpu.loadIfNeeded();
    EXPECT_EQ(cpu.vectorEstimator(10).model->configuration().computeUnits, mlrt::ComputeUnits::cpuOnly);
    EXPECT_EQ(cpu.vectorEstimator(10).model->configuration().maximumThreads, 1);
    EXPECT_EQ(cpu.vocoder()->configuration().maximumThreads, 1);
    EXPECT_TRUE(log_->contains("Loaded VectorEstimatorVariants/VectorEstimator_L128_int4.mlmodelc"));
}

TEST_F(Supertonic3SynthesisTest, ConfigurationFileFallsBackToDefaults) {
    std::ofstream(repo() / "tts.json")
        << R"({"ae":{"sample_rate":22050,"base_chunk_size":256},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})";
    Supertonic3ModelStore custom(context_, models(), mlrt::ComputeUnits::cpuOnly, VE::defaultOption());
    custom.loadIfNeeded();
    EXPECT_EQ(custom.config().ae.sampleRate, 22050);

    std::ofstream(repo() / "tts.json") << "{ not json";
    Supertonic3ModelStore broken(context_, models(), mlrt::ComputeUnits::cpuOnly, VE::defaultOption());
    broken.loadIfNeeded();
    EXPECT_EQ(broken.config(), Supertonic3Config::defaults());
    EXPECT_TRUE(log_->contains("Failed to decode tts.json ("));
    EXPECT_NE(broken.textEncoder(), nullptr);
}

TEST_F(Supertonic3SynthesisTest, FailedModelLoadsKeepWhatLoaded) {
    fs::remove(repo() / "Vocoder.mlmodelc/coremldata.bin");
    Supertonic3ModelStore store(context_, models(), mlrt::ComputeUnits::cpuOnly, VE::fp16Dynamic());
    // The folder fails the completeness check, and offline nothing is fetched.
    EXPECT_EQ(error([&] { store.loadIfNeeded(); }).first, Kind::downloadFailed);

    std::ofstream(repo() / "Vocoder.mlmodelc/coremldata.bin") << "scripted";
    std::ofstream(repo() / "Vocoder.mlmodelc/model.mil") << "program(1.3) { broken";
    EXPECT_EQ(error([&] { store.loadIfNeeded(); }),
              std::make_pair(Kind::corruptedModel, std::string("Vocoder.mlmodelc")));
    EXPECT_NE(store.textEncoder(), nullptr);
    EXPECT_NE(store.durationPredictor(), nullptr);
    store.loadIfNeeded();  // the text encoder marks the store loaded
    EXPECT_EQ(error([&] { store.vocoder(); }).first, Kind::notInitialized);

    // An unreadable indexer leaves the manager unavailable.
    supertonic3_testing::writeRepository(repo());
    std::ofstream(repo() / "unicode_indexer.json") << "[1, \"two\"]";
    Supertonic3Manager manager(options(), context_);
    EXPECT_EQ(error([&] { manager.initialize(); }).first, Kind::unicodeIndexerLoadFailed);
    EXPECT_FALSE(manager.isAvailable());
}

// A folder counts as present only when every file of the variant is whole;
// an unfinished download is fetched again from the hub.
TEST_F(Supertonic3SynthesisTest, UnfinishedFilesAreFetchedFromTheHub) {
    test_support::HubServer hub;
    serveRepository(hub);

    Supertonic3ModelStore cached(online(hub), models(), mlrt::ComputeUnits::cpuOnly, VE::defaultOption());
    cached.loadIfNeeded();
    EXPECT_TRUE(log_->contains("Supertonic-3 assets found in cache at " + repo().string()));
    EXPECT_EQ(hub.requestCount(), 0u);

    // What a cut download leaves: the folder, with its program unfinished.
    const fs::path bucket = repo() / "VectorEstimatorVariants/VectorEstimator_L512_int4.mlmodelc";
    fs::rename(bucket / "model.mil", bucket / "model.mil.partial");
    Supertonic3ModelStore store(online(hub), models(), mlrt::ComputeUnits::cpuOnly, VE::defaultOption());
    store.loadIfNeeded();
    EXPECT_TRUE(log_->contains("Downloading Supertonic-3 model assets from the model hub"));
    EXPECT_GT(
        hub.requestsFor(test_support::HubServer::resolvePath(
                            kRepo, "main", "VectorEstimatorVariants/VectorEstimator_L512_int4.mlmodelc/model.mil"))
            .size(),
        0u);
    EXPECT_TRUE(fs::exists(bucket / "model.mil"));
    EXPECT_EQ(store.vectorEstimator(400).paddedLength, 512);
}

// Two stores loading the same missing folder at once download it once: the
// second waits on the folder lock and then finds it whole. Two first loads of
// one store share one load.
TEST_F(Supertonic3SynthesisTest, ConcurrentFirstLoadsDownloadOnce) {
    test_support::HubServer hub;
    serveRepository(hub);
    // A slow file keeps the first download busy while the second loader checks.
    hub.addFault(test_support::HubServer::resolvePath(kRepo, "main", "tts.json"),
                 test_support::Fault::trickle(16, std::chrono::milliseconds(20)));
    fs::remove_all(repo());

    auto first = std::make_shared<Supertonic3ModelStore>(online(hub), models(), mlrt::ComputeUnits::cpuOnly,
                                                         VE::defaultOption());
    auto second = std::make_shared<Supertonic3ModelStore>(online(hub), models(), mlrt::ComputeUnits::cpuOnly,
                                                          VE::defaultOption());
    std::vector<std::thread> threads;
    for (const auto& store : {first, first, second}) threads.emplace_back([store] { store->loadIfNeeded(); });
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(hub.requestsFor(test_support::HubServer::resolvePath(kRepo, "main", "tts.json")).size(), 1u);
    EXPECT_EQ(hub.requestsFor(test_support::HubServer::treePath(kRepo, "main")).size(), 1u);
    std::size_t loads = 0;
    for (const auto& message : log_->messages()) loads += message.starts_with("Loading Supertonic-3 models from ");
    EXPECT_EQ(loads, 2u);
    EXPECT_NE(first->vocoder(), nullptr);
    EXPECT_NE(second->vocoder(), nullptr);
}

TEST_F(Supertonic3SynthesisTest, VoiceStylesAreFetchedOneFileAtATime) {
    test_support::HubServer hub;
    serveRepository(hub);
    hub.addFile(kRepo, "main", "voice_styles/F2.json",
                test_support::bytesFile(supertonic3_testing::styleData(0.25f).toJson()));

    const auto cached = Supertonic3ResourceDownloader::loadVoiceStyle(online(hub), Supertonic3Voice::m1, models());
    EXPECT_EQ(cached.name, "M1");
    EXPECT_TRUE(log_->contains("Supertonic-3 voice M1 found in cache"));
    EXPECT_EQ(hub.requestCount(), 0u);

    const auto fetched = Supertonic3ResourceDownloader::loadVoiceStyle(online(hub), Supertonic3Voice::f2, models());
    EXPECT_EQ(fetched.dpValues.front(), 0.25f);
    EXPECT_TRUE(fs::exists(repo() / "voice_styles/F2.json"));
    std::size_t files = 0;
    for (const auto& request : hub.requests()) files += request.path.find("/resolve/") != std::string::npos;
    EXPECT_EQ(files, 1u);

    // A voice the hub does not have is reported as missing after the download.
    EXPECT_EQ(
        error([&] { Supertonic3ResourceDownloader::downloadVoiceStyle(online(hub), Supertonic3Voice::m5, models()); }),
        std::make_pair(Kind::downloadFailed, std::string("voice M5 missing after download")));
    EXPECT_EQ(error([&] {
                  Supertonic3ResourceDownloader::downloadVoiceStyle(context_, Supertonic3Voice::m4, models());
              }).first,
              Kind::downloadFailed);
}

TEST_F(Supertonic3SynthesisTest, ModelsAreReadThroughLinksOnlyInsideTheFolder) {
    const auto load = [&] {
        Supertonic3ModelStore fresh(context_, models(), mlrt::ComputeUnits::all, VE::dynamic(Q::int8));
        fresh.loadIfNeeded();
        fresh.vectorEstimator(10);
    };
    for (const char* relative : {"VectorEstimatorVariants", "TextEncoder.mlmodelc"})
        tts_testing::expectLinksOnlyInside(repo(), relative, dir_.path() / "elsewhere", load);
}

TEST_F(Supertonic3SynthesisTest, VoiceStylesAreReadThroughLinksOnlyInsideTheFolder) {
    // The voices' folder as a link to a copy outside the repository.
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::copy(repo() / "voice_styles", elsewhere, fs::copy_options::recursive);
    fs::rename(repo() / "voice_styles", repo() / "kept");
    fs::create_directory_symlink(elsewhere, repo() / "voice_styles");
    EXPECT_THROW(Supertonic3ResourceDownloader::loadVoiceStyle(context_, Supertonic3Voice::m1, models()),
                 base::fs::FileError);
    fs::remove(repo() / "voice_styles");
    fs::create_directory_symlink("kept", repo() / "voice_styles");
    EXPECT_EQ(Supertonic3ResourceDownloader::loadVoiceStyle(context_, Supertonic3Voice::m1, models()).name, "M1");
}

}  // namespace
