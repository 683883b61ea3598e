// The coordinator over the real on-device engine with the tiny Parakeet model
// set installed from the loopback hub: preparation, size, file and sample
// transcription, the meeting review's skip paths and removal.

#include <gtest/gtest.h>

#include <cmath>

#include "app/transcription/transcription_coordinator.h"
#include "base/concurrency/manual_executor.h"
#include "core/catalog/vantoril_models.h"
#include "platform/audio/audio_file_writer.h"
#include "support/common/temp_dir.h"
#include "support/hub_server/hub_server.h"
#include "support/local_models/tiny_local_models.h"

namespace vantoril::app {
namespace {

namespace fs = std::filesystem;
using core::SpeechLanguage;
using core::VantorilModels;

// Builds a 440 Hz sine at amplitude 0.3 and 16000 samples a second: 2.5 seconds give 40000
// samples.
std::vector<float> tone(double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
    return samples;
}

class CoordinatorLocalEngineTest : public ::testing::Test {
protected:
    base::ManualExecutor executor;
    test_support::HubServer hub;
    test_support::TempDir dir;
    const core::SpeechModelID model = VantorilModels::parakeetTDTSpanishBatch;
    // Declared last so that it is destroyed first, while the hub, the folder and the executor it
    // works with still exist.
    std::unique_ptr<TranscriptionCoordinator> coordinator;

    void SetUp() override {
        // The model files must be on the hub before a flow asks for them; the coordinator is
        // pointed at the same temporary folder.
        test_support::serveTinyParakeetModels(hub, dir / "served");
        coordinator = test_support::makeTinyModelCoordinator(hub, dir.path());
    }

    template <class T>
    T run(base::Async<T> flow) {
        flow.start(executor);
        // EXPECT rather than ASSERT because a function that returns a value cannot use ASSERT. The
        // bound is long since a real engine loads and decodes.
        EXPECT_TRUE(executor.runUntil([&] { return flow.isDone(); }, std::chrono::seconds(120)));
        return std::move(flow).result();
    }
};

TEST_F(CoordinatorLocalEngineTest, PreparesTranscribesAndRemovesThroughTheRealEngine) {
    EXPECT_FALSE(run(coordinator->isInstalled(model)));
    run(coordinator->prepare(model, {}));
    EXPECT_TRUE(run(coordinator->isInstalled(model)));
    // A missing size becomes 0 and fails the check, the same as an empty installation.
    EXPECT_GT(run(coordinator->installedSizeBytes(model)).value_or(0), 0);

    const fs::path file = dir / "speech.wav";
    {
        const auto samples = tone(2.5);
        platform::AudioFileWriter writer(file, platform::AudioContainer::wav, platform::AudioEncoding::pcm16, 16000, 1);
        writer.writeInterleaved(samples.data(), samples.size());
        // Closed before the transcription opens the file, so the header and the samples are
        // complete.
        writer.close();
    }
    const auto fromFile = run(coordinator->transcribeFile(
        core::TranscriptionRequest(file, model, {SpeechLanguage::spanish}, core::TranscriptionMode::dictation)));
    // The input is a bare tone, so the fixed text shows that file, engine and result are joined
    // up, not that speech is recognised well.
    EXPECT_EQ(fromFile.text, "hola mundo");
    const auto fromSamples = run(coordinator->transcribeSamples(
        tone(2.5), core::StreamingSessionConfiguration(model, {}, core::TranscriptionMode::meeting)));
    // The same tone handed over as samples, without a file or a language, has to give the same
    // text.
    EXPECT_EQ(fromSamples.text, "hola mundo");

    // The review's own policy answers: a recording this short is not reviewed.
    EXPECT_EQ(run(coordinator->prepareMeetingQualityPass(file, fromFile, {SpeechLanguage::spanish})).second,
              core::MeetingQualitySkipReason::shortAudio);

    run(coordinator->remove(model));
    EXPECT_FALSE(run(coordinator->isInstalled(model)));
}

}  // namespace
}  // namespace vantoril::app
