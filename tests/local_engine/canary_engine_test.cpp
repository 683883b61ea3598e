// The Canary model through the engine contract, installed from the loopback
// hub as a tiny real model set and fed spoken audio: in memory, and a long
// file read window by window from a private sample file.

#include <gtest/gtest.h>

#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "local_engine/engine/ossavin_speech_engine.h"
#include "ossavin/canary/canary_fixture.h"
#include "ossavin/download/repo.h"
#include "platform/audio/audio_file_writer.h"
#include "support/common/temp_dir.h"
#include "support/hub_server/hub_server.h"

namespace vantoril::local {
namespace {

namespace fs = std::filesystem;
using core::VantorilModels;

// Checks one speech model end to end through the engine: download from a local hub, loading,
// transcription, unloading and removal. Each test gets its own hub, folder and engine, while the
// spoken audio is made once and shared read-only. Expected texts come from the fixture's reference
// function run on the same samples, so no transcript is written out by hand. SetUp has to publish
// the model set on the hub before a test makes the engine fetch it.
class CanaryEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        speech_ = new std::vector<float>(ossavin::testing::spokenAudio(
            "Please send the quarterly report to the whole team before Friday afternoon", 40.0));
    }
    static void TearDownTestSuite() { delete speech_; }

    // Members are destroyed in reverse order, so the engine goes before the folder and the hub it
    // was set up with.
    test_support::HubServer hub;
    test_support::TempDir dir;
    std::unique_ptr<OssavinSpeechEngine> engine;
    const core::SpeechModelID model = VantorilModels::canary1bV2Benchmark;

    void SetUp() override {
        // Skipping here also skips the test body, which would otherwise dereference a null engine.
        if (speech_->empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
        const fs::path served = dir / "served";
        ossavin::testing::writeCanaryModelSet(served);
        hub.addLocalFolder(ossavin::remotePath(ossavin::Repo::canary1bV2), VantorilModels::canaryCoreMLRevision, "",
                           served.string());
        ossavin::DownloadContext context;
        context.baseURL = hub.baseUrl();
        context.modelsRoot = dir / "Models";
        context.temporaryDirectory = dir / "downloads";
        // Waits requested through this hook return at once, so they add no time to the test.
        context.sleeper = [](double) {};
        OssavinSpeechEngineOptions options;
        // Placing the engine's temporary files under the test folder is what lets rawFiles() find
        // any left behind.
        options.temporaryRoot = dir.path();
        engine = std::make_unique<OssavinSpeechEngine>(context, options);
    }

    std::size_t rawFiles() const {
        std::size_t n = 0;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
            if (entry.path().extension() == ".raw") ++n;
        return n;
    }

    static inline std::vector<float>* speech_ = nullptr;
};

TEST_F(CanaryEngineTest, InstallsLoadsAndTranscribesInMemoryAndFromALongFile) {
    // 20 * 16000 = 320,000 samples, or 20 s, which stays below the 30 s limit. Nothing is prepared
    // first, so this call must also install and load the model.
    const std::vector<float> short20(speech_->begin(), speech_->begin() + 20 * 16000);
    const auto inMemory =
        engine->transcribe(short20, core::StreamingSessionConfiguration(model, {}, core::TranscriptionMode::dictation));
    EXPECT_EQ(inMemory.text, ossavin::testing::canaryReferenceText(short20));
    EXPECT_TRUE(engine->isInstalled(model));
    EXPECT_TRUE(engine->isPrepared(model));
    EXPECT_TRUE(inMemory.detectedLanguages.empty());
    EXPECT_EQ(inMemory.rawText, inMemory.text);

    // Over 30 s: decoded from a private sample file, three windows.
    const fs::path file = dir / "long.wav";
    {
        // Float samples avoid rounding to integers, so the file's text can be compared with the
        // reference for the in-memory audio.
        platform::AudioFileWriter writer(file, platform::AudioContainer::wav, platform::AudioEncoding::float32, 16000,
                                         1);
        writer.writeInterleaved(speech_->data(), speech_->size());
        writer.close();
    }
    const auto result =
        engine->transcribe(core::TranscriptionRequest(file, model, {}, core::TranscriptionMode::meeting));
    EXPECT_EQ(result.text, ossavin::testing::canaryReferenceText(*speech_));
    EXPECT_DOUBLE_EQ(result.metrics.audioDuration, static_cast<double>(speech_->size()) / 16000);
    // The sample file must be gone once transcribe has returned.
    EXPECT_EQ(rawFiles(), 0u);
}

TEST_F(CanaryEngineTest, UnloadKeepsAHeldRecogniserAndRemoveDeletesTheFolder) {
    engine->prepare(model, {});
    // Held across the unload, this must still transcribe after the engine has let go of its own.
    const auto held = engine->canaryManager();
    ASSERT_TRUE(held);
    engine->unload(model);
    EXPECT_FALSE(engine->isPrepared(model));
    EXPECT_FALSE(engine->canaryManager());
    const std::vector<float> audio(speech_->begin(), speech_->begin() + 5 * 16000);
    EXPECT_EQ(held->transcribe(audio), ossavin::testing::canaryReferenceText(audio));
    engine->remove(model);
    EXPECT_FALSE(engine->isInstalled(model));
    EXPECT_FALSE(fs::exists(dir / "Models" / "canary-1b-v2"));
}

}  // namespace
}  // namespace vantoril::local
