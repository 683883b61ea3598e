/*
 * Runs the offline diarizer as a whole on small scripted models and checks how it obtains and
 * keeps its models. Samples go through prepare, where a segmentation worker passes windows to
 * embedding over a bounded channel, and cluster turns the prepared result into segments; process
 * does both for an audio file. The run tests hand their models over with initialize before they
 * start. The folder tests pass in a loader function instead, which records the folders it is given
 * and fails on demand, so purging and retrying can be observed without real models.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/concurrency/cancellation.h"
#include "ossavin/diarizer/offline/offline_diarizer_manager.h"
#include "support/diarizer_models/scripted_diarizer_models.h"
#include "support/diarizer_models/two_voice_recording.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using namespace ossavin::testing;
using ::testing::HasSubstr;

// Writes the scripted models into the given folder and loads them from there. Psi gets 128 equal
// values, one for each dimension of the rho vectors, so no dimension counts more than another.
OfflineDiarizerModels scriptedModels(const fs::path& dir) {
    OfflineDiarizerModels models;
    models.segmentationModel =
        mlrt::Model::load(writeScriptedSegmentationModel(dir / "seg.mlmodelc", {.smoothFrames = 25}));
    models.fbankModel = mlrt::Model::load(writeScriptedFbankModel(dir / "fbank.mlmodelc"));
    models.embeddingModel = mlrt::Model::load(writeScriptedWeightedEmbeddingModel(dir / "emb.mlmodelc"));
    models.pldaRhoModel = mlrt::Model::load(writeScriptedPldaModel(dir / "plda.mlmodelc"));
    models.pldaPsi.assign(128, 1.0);
    return models;
}

// Places the models root inside the test's own temporary directory and marks the context as
// offline, so a run does not depend on models already present on the machine.
DownloadContext contextAt(const fs::path& modelsRoot) {
    DownloadContext context;
    context.modelsRoot = modelsRoot;
    context.offline = true;
    return context;
}

TEST(OfflineDiarizerManager, FindsBothSpeakersAndTheirTurnsInATwoVoiceRecording) {
    mlrt::testing::TempDir dir;
    const TwoVoiceRecording recording = makeTwoVoiceRecording(dir.path());
    // A failed check inside the helper does not stop the calling test, so it is looked for here
    // before the recording is used.
    ASSERT_FALSE(HasFailure());
    OfflineDiarizerManager manager(OfflineDiarizerConfig{}, contextAt(dir.path() / "models"));
    manager.initialize(scriptedModels(dir.path()));
    // A channel of two chunks: segmentation waits for embedding all along.
    manager.setChannelCapacity(2);

    // Atomic because the progress callback may run on the segmentation worker and not on the
    // thread of the test.
    std::atomic<std::int64_t> calls{0}, lastExpected{0};
    const PreparedDiarization prepared = manager.prepare(recording.samples, [&](std::int64_t done, std::int64_t of) {
        // Progress must rise by exactly one per call, starting at 1, with no window skipped or
        // reported twice.
        EXPECT_EQ(done, ++calls);
        lastExpected = of;
    });
    EXPECT_EQ(calls, prepared.segmentationChunkCount());
    EXPECT_EQ(lastExpected, prepared.segmentationChunkCount());
    ASSERT_GT(prepared.embeddingCount(), 0u);

    const DiarizationResult result = manager.cluster(prepared);
    expectSegmentsFollowTurns(result.segments, recording.turns, 0.5);
    ASSERT_TRUE(result.speakerDatabase);
    EXPECT_EQ(result.speakerDatabase->size(), 2u);
}

TEST(OfflineDiarizerManager, DiarizesAnAudioFile) {
    mlrt::testing::TempDir dir;
    const TwoVoiceRecording recording = makeTwoVoiceRecording(dir.path());
    ASSERT_FALSE(HasFailure());
    const fs::path raw = dir.path() / "recording.f32", wav = dir.path() / "recording.wav";
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before sox reads it.
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(recording.samples.data()),
               static_cast<std::streamsize>(recording.samples.size() * sizeof(float)));
    // Raw samples have no header, so rate, encoding, width and channel count must be spelled out.
    // The result is a 16-bit WAV file, and the test needs sox on the path.
    const std::string command =
        "sox -t raw -r 16000 -e floating-point -b 32 -c 1 '" + raw.string() + "' -b 16 '" + wav.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);

    OfflineDiarizerManager manager(OfflineDiarizerConfig{}, contextAt(dir.path() / "models"));
    manager.initialize(scriptedModels(dir.path()));
    const DiarizationResult result = manager.process(wav);
    expectSegmentsFollowTurns(result.segments, recording.turns, 0.5);
    EXPECT_THROW(manager.process(dir.path() / "missing.wav"), std::exception);
}

TEST(OfflineDiarizerManager, EmbeddingFailureEndsARunWhoseSegmentationIsFarAhead) {
    mlrt::testing::TempDir dir;
    OfflineDiarizerModels models = scriptedModels(dir.path());
    // Without a PLDA model the first PLDA batch (32 windows in) fails.
    models.pldaRhoModel = nullptr;
    OfflineDiarizerManager manager(OfflineDiarizerConfig{}, contextAt(dir.path() / "models"));
    manager.initialize(models);
    // With room for one chunk, segmentation is soon blocked on a full channel. The failure on the
    // embedding side has to release it, or prepare would hang instead of throwing.
    manager.setChannelCapacity(1);
    std::int64_t handed = 0;
    try {
        // 200 s at a step of 2 s gives well over the 32 windows needed to fill the first PLDA
        // batch, so the missing model is reached in the middle of the run.
        manager.prepare(std::vector<float>(16000 * 200, 0.2f), [&](std::int64_t done, std::int64_t) { handed = done; });
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Model not loaded: PldaRho"));
    }
    // Segmentation stopped handing windows on once nobody read them.
    EXPECT_LT(handed, 100);
}

TEST(OfflineDiarizerManager, TheSegmentationWorkerAnswersTheCallersCancellation) {
    mlrt::testing::TempDir dir;
    OfflineDiarizerManager manager(OfflineDiarizerConfig{}, contextAt(dir.path() / "models"));
    manager.initialize(scriptedModels(dir.path()));
    std::stop_source stop;
    // Stopped before the run begins, so the outcome does not depend on timing and no window may be
    // handed on.
    stop.request_stop();
    // prepare takes no stop token. It finds the caller's through this scope, which must therefore
    // be alive during the call, and the token has to reach the worker as well.
    const base::StopTokenScope scope(stop.get_token());
    std::atomic<std::int64_t> handed{0};
    EXPECT_THROW(manager.prepare(std::vector<float>(16000 * 60, 0.2f), [&](std::int64_t, std::int64_t) { ++handed; }),
                 base::CancellationError);
    EXPECT_EQ(handed, 0);
}

// Sets up two folders with the same name, one inside the models root and one beside the root, to
// show which of them a purge removes. The loader fails as many times as failures says and then
// succeeds.
struct ModelsFolderFixture : ::testing::Test {
    mlrt::testing::TempDir dir;
    fs::path root = dir.path() / "cache" / "models";
    fs::path sibling = dir.path() / "cache" / "speaker-diarization";
    std::vector<fs::path> loadedFrom;
    int failures = 0;

    void SetUp() override {
        for (const fs::path& folder : {root / "speaker-diarization", sibling}) {
            fs::create_directories(folder);
            std::ofstream(folder / "marker") << "x";
        }
    }
    OfflineDiarizerManager manager() {
        // The loader captures this fixture, so the manager must not outlive it.
        return OfflineDiarizerManager(
            OfflineDiarizerConfig{}, contextAt(root), [this](const fs::path& from, mlrt::ComputeUnits) {
                // Recorded before the possible failure, so failed attempts count too. The running
                // number appears in the error text and as the compilation time, which tells the
                // tests which load an error or a set of models came from.
                loadedFrom.push_back(from);
                if (failures-- > 0)
                    throw OfflineDiarizationError::processingFailed("load " + std::to_string(loadedFrom.size()) +
                                                                    " failed");
                OfflineDiarizerModels models;
                models.compilationDuration = static_cast<double>(loadedFrom.size());
                return models;
            });
    }
};

TEST_F(ModelsFolderFixture, AFailedLoadPurgesTheNamedRootOnlyAndRetriesOnce) {
    failures = 1;
    auto m = manager();
    // The same root written with a dot and a trailing separator. Taking the parent of such a path
    // without normalizing it can name a different folder, and a purge based on that could hit the
    // wrong one.
    m.prepareModels(dir.path() / "cache" / "." / "models" / "");
    ASSERT_EQ(loadedFrom.size(), 2u);
    EXPECT_EQ(loadedFrom[0], loadedFrom[1]);
    EXPECT_EQ(fs::path(loadedFrom[0]).lexically_normal(), (root / "").lexically_normal());
    EXPECT_FALSE(fs::exists(root / "speaker-diarization"));
    // The folder of the same name beside the root is outside what the caller named and must
    // survive the purge.
    EXPECT_TRUE(fs::exists(sibling / "marker"));
    ASSERT_TRUE(m.models());
    // The first load failed and the second supplied the models, hence 2.
    EXPECT_EQ(m.models()->compilationDuration, 2.0);

    // Held models: no load without a forced one.
    m.prepareModels();
    EXPECT_EQ(loadedFrom.size(), 2u);
}

TEST_F(ModelsFolderFixture, TwoFailedLoadsThrowTheSecondErrorAndKeepTheHeldModels) {
    auto m = manager();
    m.prepareModels();
    // Set after load 1 has succeeded, so the forced reload fails in both its attempts, loads 2 and
    // 3.
    failures = 2;
    try {
        // The last argument forces a load; without it the held models would be kept and the loader
        // not called.
        m.prepareModels(std::nullopt, mlrt::ComputeUnits::all, true);
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_THAT(e.what(), HasSubstr("load 3 failed"));
    }
    EXPECT_EQ(loadedFrom.size(), 3u);  // no third attempt
    for (const auto& from : loadedFrom) EXPECT_EQ(from, root);
    ASSERT_TRUE(m.models());
    // The value 1 marks the models of the first load: a failed reload must not leave the manager
    // without models it already had.
    EXPECT_EQ(m.models()->compilationDuration, 1.0);
    EXPECT_TRUE(fs::exists(sibling / "marker"));
}

TEST(OfflineDiarizerManager, WithoutANamedModelsFolderNothingIsLoaded) {
    std::vector<fs::path> loadedFrom;
    OfflineDiarizerManager manager(OfflineDiarizerConfig{}, DownloadContext{},
                                   [&](const fs::path& from, mlrt::ComputeUnits) {
                                       loadedFrom.push_back(from);
                                       return OfflineDiarizerModels{};
                                   });
    // With no folder from the caller or the context, the manager throws before it calls the
    // loader. The same holds for prepare, which needs models first.
    EXPECT_THROW(manager.prepareModels(), OfflineDiarizationError);
    EXPECT_THROW(manager.prepare(std::vector<float>(16000, 0.0f)), OfflineDiarizationError);
    EXPECT_TRUE(loadedFrom.empty());
    // A folder named by the caller is used, with its dot-dot steps resolved from the text of the
    // path; /a/b need not exist.
    EXPECT_EQ(OfflineDiarizerManager::resolveModelsRoot(fs::path("/a/b/../c"), DownloadContext{}), fs::path("/a/c"));
}

}  // namespace
}  // namespace ossavin
