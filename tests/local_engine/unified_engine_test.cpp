// The Parakeet Unified models through the engine contract, installed from
// the loopback hub as a tiny real model set and fed spoken words: live
// sessions, batch transcription with a streaming model, the offline model
// in memory and over 60 s windows from disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/concurrency/task.h"
#include "base/error/error.h"
#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "local_engine/engine/ossavin_speech_engine.h"
#include "ossavin/unified/unified_fixture.h"
#include "platform/audio/audio_file_writer.h"
#include "support/common/poll.h"
#include "support/common/temp_dir.h"
#include "support/hub_server/hub_server.h"

namespace vantoril::local {
namespace {

namespace fs = std::filesystem;
using core::SpeechEngineError;
using core::SpeechLanguage;
using core::VantorilModels;

// The test model writes "word" for each spoken word, so this counts how many words were heard, not
// which ones. It matches substrings, so spacing and punctuation do not affect the count.
std::size_t wordCount(const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = text.find("word"); at != std::string::npos; at = text.find("word", at + 1)) ++n;
    return n;
}

// The spoken audio is made once and shared by the suite, while hub, folder and engine are new for
// each test, so each starts with nothing installed. The engine is declared after the hub and the
// folder and is therefore destroyed before them.
class UnifiedEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        speech_ = new std::vector<float>(ossavin::testing::spokenWords({"hello", "there", "general", "speech"}));
    }
    static void TearDownTestSuite() { delete speech_; }

    test_support::HubServer hub;
    test_support::TempDir dir;
    std::unique_ptr<OssavinSpeechEngine> engine;
    const core::SpeechModelID streaming = VantorilModels::parakeetUnifiedEnglish320;
    const core::SpeechModelID batch = VantorilModels::parakeetUnifiedEnglishBatch;

    void SetUp() override {
        // An empty vector is how missing speech tools show up. Skipping in SetUp also keeps the
        // test body from running, which matters because engine is still null at this point.
        if (speech_->empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
        const fs::path served = dir / "served";
        ossavin::testing::writeUnifiedModelSet(served, {{ossavin::UnifiedConfig::standard(70, 2, 2)}});
        // The folder is served under the repository path and revision taken from the same
        // constants as the product code, so the engine finds it without being told about the test.
        hub.addLocalFolder(ossavin::remotePath(ossavin::Repo::parakeetUnified), VantorilModels::unifiedCoreMLRevision,
                           "", served.string());
        ossavin::DownloadContext context;
        context.baseURL = hub.baseUrl();
        context.modelsRoot = dir / "Models";
        context.temporaryDirectory = dir / "downloads";
        // Retry pauses return at once, so a retried download costs no real time.
        context.sleeper = [](double) {};
        OssavinSpeechEngineOptions options;
        // Temporary sample files land below the test folder, which is what lets the tests find
        // them by walking it for ".raw" files.
        options.temporaryRoot = dir.path();
        engine = std::make_unique<OssavinSpeechEngine>(context, options);
    }

    core::StreamingSessionConfiguration configuration(const core::SpeechModelID& model) const {
        return core::StreamingSessionConfiguration(model, {}, core::TranscriptionMode::dictation);
    }

    static void feed(core::StreamingTranscriptionSession& session, const std::vector<float>& audio) {
        // Chunks are 1600 samples, 100 ms at 16 kHz, like a live source. The min() keeps the last,
        // shorter chunk inside the vector.
        for (std::size_t i = 0; i < audio.size(); i += 1600)
            session.append(std::vector<float>(audio.begin() + i, audio.begin() + std::min(audio.size(), i + 1600)));
    }

    static inline std::vector<float>* speech_ = nullptr;
};

TEST_F(UnifiedEngineTest, ALiveSessionInstallsLoadsAndHearsEveryWord) {
    // The callback holds references to both locals, so they are declared before the session and
    // outlive it. The lock covers callbacks that arrive on another thread.
    std::mutex mutex;
    std::vector<std::string> partials;
    auto session = engine->makeStreamingSession(configuration(streaming), [&](const std::string& text) {
        std::lock_guard lock(mutex);
        partials.push_back(text);
    });
    // No install or prepare call came before: opening the session did both. Only the streaming
    // model is loaded, so the batch variant still reads as not prepared.
    EXPECT_TRUE(engine->isInstalled(streaming));
    EXPECT_TRUE(engine->isPrepared(streaming));
    EXPECT_FALSE(engine->isPrepared(batch));
    feed(*session, *speech_);
    // The text is complete only after finish(), which ends the input and returns the final result.
    const auto result = session->finish();
    EXPECT_EQ(wordCount(result.text), 4u) << result.text;
    // The configuration named no language, yet the result reports English.
    EXPECT_EQ(result.detectedLanguages, std::vector<SpeechLanguage>{SpeechLanguage::english});
    EXPECT_DOUBLE_EQ(result.metrics.audioDuration, static_cast<double>(speech_->size()) / 16000);
    std::lock_guard lock(mutex);
    EXPECT_FALSE(partials.empty());
    EXPECT_TRUE(result.metrics.firstPartialLatency);
}

TEST_F(UnifiedEngineTest, ABatchWithTheStreamingModelLeavesALiveSessionIntact) {
    auto live = engine->makeStreamingSession(configuration(streaming), {});
    // The cut may fall in the middle of a spoken word. The session has to join the halves as one
    // continuous stream to still count four words.
    const std::size_t half = speech_->size() / 2;
    feed(*live, std::vector<float>(speech_->begin(), speech_->begin() + half));
    // While the live session is open, a batch on the same model is refused instead of sharing or
    // resetting its state. The four words heard afterwards show that the refusal left the
    // session's earlier audio in place.
    EXPECT_THROW(engine->transcribe(*speech_, configuration(streaming)), SpeechEngineError);
    feed(*live, std::vector<float>(speech_->begin() + half, speech_->end()));
    EXPECT_EQ(wordCount(live->finish().text), 4u);
    // Afterwards the batch runs through a session of its own.
    const auto result = engine->transcribe(*speech_, configuration(streaming));
    EXPECT_EQ(wordCount(result.text), 4u) << result.text;
    // The samples were already in memory, so decoding took a time of exactly zero.
    EXPECT_EQ(result.metrics.audioDecodeTime, 0.0);
}

TEST_F(UnifiedEngineTest, TheOfflineModelTranscribesSamplesAndLongFilesInWindows) {
    // Samples passed directly need no file and no prior prepare: the call itself loads the offline
    // model, and that does not load the streaming one.
    const auto inMemory = engine->transcribe(*speech_, configuration(batch));
    EXPECT_EQ(wordCount(inMemory.text), 4u) << inMemory.text;
    EXPECT_TRUE(engine->isPrepared(batch));
    EXPECT_FALSE(engine->isPrepared(streaming));
    // Opening a stream on the offline model is refused.
    EXPECT_THROW(engine->makeStreamingSession(configuration(batch), {}), SpeechEngineError);

    // 66 s, silent but for the speech at the end: only the second window,
    // [58 s, 66 s), hears it (every spoken word reads "word" with this model,
    // so two windows of speech would look like one repeated at the seam).
    std::vector<float> audio(66 * 16000, 0.0f);
    // The speech is placed so that its last sample is the last of the file. It has to be shorter
    // than 6 s, since the first window reaches to 60 s and would otherwise hear part of it.
    std::copy(speech_->begin(), speech_->end(), audio.end() - static_cast<std::ptrdiff_t>(speech_->size()));
    const fs::path file = dir / "long.wav";
    {
        platform::AudioFileWriter writer(file, platform::AudioContainer::wav, platform::AudioEncoding::float32, 16000,
                                         1);
        writer.writeInterleaved(audio.data(), audio.size());
        // The writer is closed before the engine opens the file, so that the header and all
        // samples are on disk.
        writer.close();
    }
    const auto result =
        engine->transcribe(core::TranscriptionRequest(file, batch, {}, core::TranscriptionMode::meeting));
    EXPECT_EQ(wordCount(result.text), 4u) << result.text;
    EXPECT_TRUE(result.metrics.audioDecodeTime);
    EXPECT_DOUBLE_EQ(result.metrics.audioDuration, 66);
    // The long file passes through a temporary ".raw" sample file, which must be gone once the
    // result is returned.
    std::size_t leftovers = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        if (entry.path().extension() == ".raw") ++leftovers;
    EXPECT_EQ(leftovers, 0u);
}

TEST_F(UnifiedEngineTest, CancellingALongFileStopsItAndLeavesNoSampleFile) {
    // Installing and loading beforehand means the cancellation hits the transcription and not the
    // download.
    engine->prepare(batch, {});
    std::vector<float> audio(600 * 16000, 0.0f);
    // Speech starts every 30 s, at 0, 30 and so on up to 570 s, which makes 20 copies. The loop
    // condition keeps each copy within the buffer.
    for (std::size_t at = 0; at + speech_->size() < audio.size(); at += 30 * 16000)
        std::copy(speech_->begin(), speech_->end(), audio.begin() + static_cast<std::ptrdiff_t>(at));
    const fs::path file = dir / "ten-minutes.wav";
    {
        platform::AudioFileWriter writer(file, platform::AudioContainer::wav, platform::AudioEncoding::pcm16, 16000, 1);
        writer.writeInterleaved(audio.data(), audio.size());
        writer.close();
    }
    auto rawFiles = [&] {
        std::size_t n = 0;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
            if (entry.path().extension() == ".raw") ++n;
        return n;
    };
    base::Task<core::TranscriptionResult> task([&] {
        return engine->transcribe(core::TranscriptionRequest(file, batch, {}, core::TranscriptionMode::meeting));
    });
    // A ".raw" file on disk shows that the work is under way. Watching isDone() as well ends the
    // poll early if the task fails or finishes first; in that case the cancellation check below
    // reports it.
    ASSERT_TRUE(test_support::pollUntil([&] { return rawFiles() > 0 || task.isDone(); }));
    task.cancel();
    // wait() must come before the files are counted: it returns only when the task has ended, so
    // its cleanup is done by then.
    EXPECT_THROW(task.wait(), base::CancellationError);
    EXPECT_EQ(rawFiles(), 0u);
}

}  // namespace
}  // namespace vantoril::local
