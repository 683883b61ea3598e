// The Cohere model through the engine contract, installed from the loopback
// hub as a tiny real model set (models in "q8", the vocabulary above them):
// the one-language rule, transcription of spoken audio, unload and removal.

#include <gtest/gtest.h>

#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "local_engine/engine/ossavin_speech_engine.h"
#include "ossavin/canary/canary_fixture.h"
#include "ossavin/cohere/cohere_fixture.h"
#include "ossavin/download/repo.h"
#include "support/common/temp_dir.h"
#include "support/hub_server/hub_server.h"

namespace vantoril::local {
namespace {

namespace fs = std::filesystem;
using core::SpeechEngineError;
using core::SpeechLanguage;
using core::VantorilModels;

// Each test gets its own hub, folder and engine, while the spoken audio is shared by the whole
// suite. SetUp only publishes the model set on the hub; nothing is installed until a test calls
// run or prepare. The engine is declared after the hub and the folder, so it is destroyed before
// them.
class CohereEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Speech is synthesised once per suite, and every test reads prefixes of the same vector.
        // It has to hold at least the 256000 samples (16 * 16000) that the longest run takes.
        speech_ = new std::vector<float>(
            ossavin::testing::spokenAudio("Turn left at the old mill and follow the river to the bridge", 20.0));
    }
    static void TearDownTestSuite() { delete speech_; }

    test_support::HubServer hub;
    test_support::TempDir dir;
    std::unique_ptr<OssavinSpeechEngine> engine;
    const core::SpeechModelID model = VantorilModels::cohereTranscribeQ8;

    void SetUp() override {
        // An empty vector stands for missing synthesis tools. Skipping from SetUp also keeps the
        // test body from running, which matters because the engine is still null at this point.
        if (speech_->empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
        const fs::path served = dir / "served";
        ossavin::testing::writeCohereModelSet(served);
        hub.addLocalFolder(ossavin::remotePath(ossavin::Repo::cohereTranscribeCoreml),
                           VantorilModels::cohereCoreMLRevision, "", served.string());
        ossavin::DownloadContext context;
        context.baseURL = hub.baseUrl();
        context.modelsRoot = dir / "Models";
        context.temporaryDirectory = dir / "downloads";
        // A sleeper that does nothing makes any wait the downloader takes through it return at
        // once, so the tests do not slow down.
        context.sleeper = [](double) {};
        OssavinSpeechEngineOptions options;
        options.temporaryRoot = dir.path();
        engine = std::make_unique<OssavinSpeechEngine>(context, options);
    }

    // Transcribes the first `samples` samples of the shared speech. The range is not checked here,
    // so `samples` must not exceed the size of the vector.
    core::TranscriptionResult run(std::vector<SpeechLanguage> languages, std::size_t samples) {
        return engine->transcribe(
            std::vector<float>(speech_->begin(), speech_->begin() + samples),
            core::StreamingSessionConfiguration(model, std::move(languages), core::TranscriptionMode::dictation));
    }

    // Rebuilds the text from the fixture's reference tokens: each id becomes "c" plus its number,
    // joined by spaces, and token 62 is left out. Tokens 5, 62, 9 would give "c5 c9". Pass the
    // same sample count as to run, because the reference tokens are computed from it.
    static std::string expectedText(std::size_t samples) {
        std::string text;
        for (const auto token : ossavin::testing::cohereReferenceTokens(samples))
            if (token != 62) text += (text.empty() ? "c" : " c") + std::to_string(token);
        return text;
    }

    static inline std::vector<float>* speech_ = nullptr;
};

TEST_F(CohereEngineTest, TranscribesWithOneExplicitLanguage) {
    // Automatic beside one explicit language is accepted and only English is reported back, while
    // automatic on its own is refused further down.
    const auto result = run({SpeechLanguage::automatic, SpeechLanguage::english}, 16 * 16000);
    EXPECT_EQ(result.text, expectedText(16 * 16000));
    EXPECT_EQ(result.rawText, result.text);
    EXPECT_EQ(result.detectedLanguages, std::vector<SpeechLanguage>{SpeechLanguage::english});
    EXPECT_TRUE(engine->isPrepared(model));
    // No prepare call came first, so this folder shows that transcribing installed the model by
    // itself.
    EXPECT_TRUE(fs::exists(dir / "Models" / "cohere-transcribe" / "q8" / "cohere_encoder.mlmodelc"));

    const auto chinese = run({SpeechLanguage::chineseTraditional}, 16000);
    EXPECT_EQ(chinese.detectedLanguages, std::vector<SpeechLanguage>{SpeechLanguage::chineseTraditional});

    // The three refused shapes are no language, automatic alone, and two explicit languages. The
    // model is already loaded by now, so a refusal here cannot come from a missing install. The
    // list sizes 0, 1 and 2 differ, so the size in the failure message identifies the case.
    for (const auto& languages : std::vector<std::vector<SpeechLanguage>>{
             {}, {SpeechLanguage::automatic}, {SpeechLanguage::english, SpeechLanguage::french}}) {
        try {
            run(languages, 16000);
            ADD_FAILURE() << languages.size();
        } catch (const SpeechEngineError& error) {
            EXPECT_EQ(error.kind(), SpeechEngineError::Kind::unavailable);
            EXPECT_NE(std::string(error.what())
                          .find("Cohere requires one explicit supported language; automatic and "
                                "code-switching are not reliable"),
                      std::string::npos)
                << error.what();
        }
    }
}

TEST_F(CohereEngineTest, UnloadAndRemoveReleaseTheModelsAndTheWholeFolder) {
    engine->prepare(model, {});
    EXPECT_TRUE(engine->isPrepared(model));
    engine->unload(model);
    EXPECT_FALSE(engine->isPrepared(model));
    // Removal has to take away the parent "cohere-transcribe" folder as well, not just the "q8"
    // folder inside it.
    engine->remove(model);
    EXPECT_FALSE(engine->isInstalled(model));
    EXPECT_FALSE(fs::exists(dir / "Models" / "cohere-transcribe"));
}

TEST_F(CohereEngineTest, UnloadingOrRemovingCanaryOrCohereLeavesTheOtherLoaded) {
    const fs::path canaryServed = dir / "served-canary";
    ossavin::testing::writeCanaryModelSet(canaryServed);
    hub.addLocalFolder(ossavin::remotePath(ossavin::Repo::canary1bV2), VantorilModels::canaryCoreMLRevision, "",
                       canaryServed.string());
    const core::SpeechModelID canary = VantorilModels::canary1bV2Benchmark;
    struct Case {
        const char* name;
        core::SpeechModelID dropped;
        core::SpeechModelID kept;
        bool remove;
    };
    const Case cases[] = {
        {"unload Canary", canary, model, false},
        {"remove Canary", canary, model, true},
        {"unload Cohere", model, canary, false},
        {"remove Cohere", model, canary, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both models are prepared again in every round because the round before dropped one of
        // them. After a remove, this installs the model again from the hub, which keeps the four
        // cases independent of their order.
        engine->prepare(canary, {});
        engine->prepare(model, {});
        if (c.remove)
            engine->remove(c.dropped);
        else
            engine->unload(c.dropped);
        EXPECT_FALSE(engine->isPrepared(c.dropped));
        EXPECT_TRUE(engine->isPrepared(c.kept));
        EXPECT_TRUE(engine->isInstalled(c.kept));
        // Unloading frees the model but keeps its files, so it stays installed; only the remove
        // cases expect the install to be gone.
        EXPECT_EQ(engine->isInstalled(c.dropped), !c.remove);
    }
}

}  // namespace
}  // namespace vantoril::local
