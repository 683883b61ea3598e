// NeuTTS end to end over scripted programs at a reduced geometry: prefill,
// the cache copied into the decode state, seeded generation with the end
// token held back, the codec limit, the checks on cache and state arrays,
// the model set's downloads from a loopback hub and the manager.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "base/fs/file_error.h"
#include "model_folder_links.h"
#include "ossavin/download/model_names_synthesis.h"
#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "neutts_scripted_models.h"
#include "ossavin/download/asset_downloader.h"
#include "ossavin/tts/neutts/neutts_manager.h"
#include "ossavin/tts/neutts/neutts_prompt.h"
#include "support/common/temp_dir.h"
#include "support/hub_server/hub_server.h"

namespace {

using namespace ossavin;
using Kind = NeuTtsError::Kind;
namespace fs = std::filesystem;

constexpr const char* kRepo = "Corvenel/neutts-2e-coreml";

class NeuTtsSynthesisTest : public ::testing::Test {
protected:
    void SetUp() override {
        neutts_testing::writeRepository(repo());
        context_.offline = true;
        context_.logSink = log_;
        context_.speechCacheRoot = dir_.path() / "cache";
    }

    fs::path models() const { return dir_.path() / "models"; }
    fs::path repo() const { return models() / "neutts-2e"; }

    NeuTtsSynthesizer synthesizer(const NeuTtsGeometry& geometry = neutts_testing::geometry()) const {
        return NeuTtsSynthesizer(NeuTtsModels::load(context_, models()), geometry);
    }

    static std::pair<Kind, std::string> error(const std::function<void()>& call) {
        try {
            call();
        } catch (const NeuTtsError& e) {
            return {e.kind(), e.payload()};
        }
        ADD_FAILURE() << "no error";
        return {Kind::noTokenCandidate, "none"};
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

// The prompt "ok Hi." with codes 1, 2 is 11 ids: the prefill draws code 7,
// decode step t code (44 + 2t) mod 20, step 6 the end token.
TEST_F(NeuTtsSynthesisTest, GeneratesFromTheSeededCacheUntilTheEndToken) {
    const auto result = synthesizer().synthesize("Hi.", "emily", "neutral", 0.0f, 50, 1);
    EXPECT_EQ(result.tokenCount, 8);
    EXPECT_EQ(result.codeCount, 7);
    const std::vector<int> codes{7, 4, 6, 8, 10, 12, 14};
    ASSERT_EQ(result.samples.size(), 4 * codes.size());
    for (std::size_t i = 0; i < result.samples.size(); ++i) {
        EXPECT_FLOAT_EQ(result.samples[i], codes[i % codes.size()] * 0.01f) << i;
    }
    // Sampling at temperature 1 depends on the seed alone.
    const auto a = synthesizer().synthesize("Hi.", "paul", "happy", 1.0f, 5, 99);
    const auto b = synthesizer().synthesize("Hi.", "paul", "happy", 1.0f, 5, 99);
    EXPECT_EQ(a.samples, b.samples);
}

// The prefill receives the prompt's ids, zeros after them and the prompt's
// length; each decode step the token drawn before it at the next position.
TEST_F(NeuTtsSynthesisTest, TheProgramsReceiveThePromptAndEachDrawnToken) {
    neutts_testing::RepositoryOptions echo;
    echo.echo = true;
    neutts_testing::writeRepository(repo(), echo);
    const auto set = NeuTtsModels::load(context_, models());
    const auto reference = NeuTtsPrompt::SpeakerReference::load(NeuTtsModels::referencePath(set.repoDir, "emily"));
    const auto geometry = neutts_testing::geometry(echo);
    const std::vector<int> prompt =
        NeuTtsPrompt::buildIds(*set.tokenizer, "Hi.", reference, "neutral", geometry.prefillLength);
    const int P = static_cast<int>(prompt.size());
    int fingerprint = 13 * P;
    for (int i = 0; i < P; ++i) fingerprint += (i + 1) * prompt[static_cast<std::size_t>(i)];
    std::vector<int> codes{fingerprint % 20};
    // The end token comes at decode step 6.
    for (int t = 0; t < 6; ++t) codes.push_back((3 * codes.back() + P + t) % 20);

    const auto result = NeuTtsSynthesizer(set, geometry).synthesize("Hi.", "emily", "neutral", 0.0f, 50, 1);
    ASSERT_EQ(result.samples.size(), 4 * codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_FLOAT_EQ(result.samples[i], codes[i] * 0.01f) << i;
}

TEST_F(NeuTtsSynthesisTest, HoldsTheEndTokenBackAndLimitsTheCodec) {
    // With the end token held back for 50 tokens it comes as the 51st.
    neutts_testing::RepositoryOptions wide;
    wide.maxContext = 80;
    neutts_testing::writeRepository(repo(), wide);
    auto geometry = neutts_testing::geometry(wide);
    geometry.minNewTokens = 50;
    geometry.maxCodecCodes = 20;
    const auto held = synthesizer(geometry).synthesize("Hi.", "emily", "neutral", 0.0f, 50, 1);
    EXPECT_EQ(held.tokenCount, 51);
    EXPECT_EQ(held.codeCount, 50);
    EXPECT_EQ(held.samples.size(), 4u * 20u);  // only the first 20 codes reach the codec

    // A short context ends the loop at its last position: 31 - 11 tokens.
    neutts_testing::writeRepository(repo());
    auto tight = neutts_testing::geometry();
    tight.minNewTokens = 100;
    EXPECT_EQ(synthesizer(tight).synthesize("Hi.", "emily", "neutral", 0.0f, 50, 1).tokenCount, 20);
}

TEST_F(NeuTtsSynthesisTest, RefusesUnknownNamesBeforeReadingAnything) {
    const auto set = synthesizer();
    fs::remove(repo() / "samples/emily.json");
    const auto unknown = error([&] { set.synthesize("Hi.", "Emily", "neutral", 1.0f, 50, 1); });
    EXPECT_EQ(unknown.first, Kind::unknownSpeaker);
    try {
        set.synthesize("Hi.", "Emily", "neutral", 1.0f, 50, 1);
    } catch (const NeuTtsError& e) {
        EXPECT_EQ(std::string(e.what()), "Unknown speaker 'Emily'. Available: emily, paul, sophie, steven");
    }
    EXPECT_THROW(set.synthesize("Hi.", "emily", "neutral", 1.0f, 50, 1), base::Error);
    EXPECT_EQ(error([&] { set.synthesize("Hi.", "paul", "calm", 1.0f, 50, 1); }).first, Kind::unknownEmotion);
}

// The prefill's cache and the decode state are checked against the geometry
// before a value is copied: a mismatch is a clear error, never a read or
// write past an array.
TEST_F(NeuTtsSynthesisTest, ChecksCacheAndStateArraysBeforeCopying) {
    auto moreLayers = neutts_testing::geometry();
    moreLayers.layerCount = 3;
    EXPECT_EQ(error([&] { synthesizer(moreLayers).synthesize("Hi.", "emily", "neutral", 0.0f, 50, 1); }).first,
              Kind::missingOutput);
    // Same cache size, but state buffers half the size the geometry expects.
    auto wideHeads = neutts_testing::geometry();
    wideHeads.layerCount = 1;
    wideHeads.kvHeads = 2;
    const auto state = error([&] { synthesizer(wideHeads).synthesize("Hi.", "emily", "neutral", 0.0f, 50, 1); });
    EXPECT_EQ(state.first, Kind::missingOutput);
    EXPECT_EQ(state.second.rfind("state kv_k_0", 0), 0u) << state.second;

    neutts_testing::RepositoryOptions integers;
    integers.cacheType = "int32";
    neutts_testing::writeRepository(repo(), integers);
    const auto typed = error([&] { synthesizer().synthesize("Hi.", "emily", "neutral", 0.0f, 50, 1); });
    EXPECT_EQ(typed.first, Kind::missingOutput);
    EXPECT_EQ(typed.second.rfind("kv_k", 0), 0u) << typed.second;
}

TEST_F(NeuTtsSynthesisTest, LoadsFromTheCacheOrTheHub) {
    test_support::HubServer hub;
    test_support::TempDir served;
    neutts_testing::writeRepository(served.path());
    hub.addLocalFolder(kRepo, "main", "", served.path().string());

    NeuTtsModels::load(online(hub), models());
    EXPECT_TRUE(log_->contains("NeuTTS-2E assets found in cache at " + repo().string()));
    EXPECT_EQ(hub.requestCount(), 0u);

    // Only paul's reference is missing: the repository download runs, and
    // the references it did not bring are fetched one by one.
    fs::remove(repo() / "samples/paul.json");
    hub.removeFile(kRepo, "main", "samples/paul.json");
    hub.addFile(kRepo, "main", "samples/paul.json",
                test_support::bytesFile(NeuTtsPrompt::SpeakerReference{{3}, "hey"}.toJson()));
    hub.clearRequests();
    NeuTtsModels::load(online(hub), models());
    EXPECT_EQ(NeuTtsPrompt::SpeakerReference::load(repo() / "samples/paul.json").codes, (std::vector<std::int64_t>{3}));
    EXPECT_EQ(hub.requestsFor(test_support::HubServer::resolvePath(kRepo, "main", "samples/emily.json")).size(), 0u);

    // A bundle a cut download left unfinished counts as missing.
    fs::rename(repo() / "NeuCodec-Decoder-fp16.mlmodelc/model.mil",
               repo() / "NeuCodec-Decoder-fp16.mlmodelc/model.mil.partial");
    NeuTtsModels::load(online(hub), models());
    EXPECT_TRUE(fs::exists(repo() / "NeuCodec-Decoder-fp16.mlmodelc/model.mil"));

    // A reference the hub does not serve fails with its description and status.
    fs::remove(repo() / "samples/sophie.json");
    hub.removeFile(kRepo, "main", "samples/sophie.json");
    try {
        NeuTtsModels::load(online(hub), models());
        ADD_FAILURE() << "no error";
    } catch (const AssetDownloaderError& e) {
        EXPECT_NE(std::string(e.what()).find("neutts samples/sophie.json"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::exists(repo() / "samples/paul.json"));
}

TEST_F(NeuTtsSynthesisTest, ManagerLoadsOnceAndSpeaks) {
    test_support::HubServer hub;
    test_support::TempDir served;
    neutts_testing::writeRepository(served.path());
    hub.addLocalFolder(kRepo, "main", "", served.path().string());
    // A slow file keeps the first load busy while the other callers arrive.
    hub.addFault(test_support::HubServer::resolvePath(kRepo, "main", "tokenizer.json"),
                 test_support::Fault::trickle(256, std::chrono::milliseconds(20)));
    fs::remove_all(repo());

    NeuTtsManager manager({models(), neutts_testing::geometry()}, online(hub));
    std::vector<std::thread> callers;
    std::vector<NeuTtsManager::Audio> audio(3);
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&, i] { audio[i] = manager.synthesize("Hi.", "emily", "neutral", 0.0f, 50, 1); });
    }
    for (auto& caller : callers) caller.join();
    std::size_t ready = 0;
    for (const auto& message : log_->messages()) ready += message == "NeuTTS-2E models ready";
    EXPECT_EQ(ready, 1u);
    EXPECT_EQ(hub.requestsFor(test_support::HubServer::resolvePath(kRepo, "main", "tokenizer.json")).size(), 1u);
    for (const auto& a : audio) {
        EXPECT_EQ(a.sampleRate, 24000);
        EXPECT_EQ(a.samples.size(), 28u);
    }
    EXPECT_TRUE(log_->contains("Synthesized 0.00s (7 codes): prefill "));

    bool called = false;
    manager.initialize([&](const DownloadProgress&) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_EQ(error([&] { manager.synthesize("Hi.", "Paul"); }).first, Kind::unknownSpeaker);
    EXPECT_TRUE(manager.isLoaded());
}

TEST_F(NeuTtsSynthesisTest, ModelsAreReadThroughLinksOnlyInsideTheFolder) {
    tts_testing::expectLinksOnlyInside(repo(), ModelNames::NeuTts::codecFile, dir_.path() / "elsewhere",
                                       [&] { NeuTtsModels::load(context_, models()); });
}

TEST(NeuTtsReferences, AreReadThroughLinksOnlyInsideTheFolder) {
    test_support::TempDir dir;
    const fs::path repo = dir.path() / "repo";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(repo / "kept");
    fs::create_directories(elsewhere);
    const std::string speaker(NeuTtsConstants::speakers.front());
    fs::create_directory_symlink(elsewhere, repo / "samples");
    EXPECT_THROW(NeuTtsModels::referencePath(repo, speaker), base::fs::FileError);
    fs::remove(repo / "samples");
    fs::create_directory_symlink("kept", repo / "samples");
    // The path handed back is the one checked, through no link that could change meanwhile.
    EXPECT_EQ(NeuTtsModels::referencePath(repo, speaker), fs::canonical(repo) / "kept" / (speaker + ".json"));
}

}  // namespace
