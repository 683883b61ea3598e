// End to end: the two-voice recording diarized by the streaming pipeline
// over the scripted models.

#include <gtest/gtest.h>

#include "ossavin/diarizer/streaming/diarizer_manager.h"
#include "support/diarizer_models/scripted_diarizer_models.h"
#include "support/diarizer_models/two_voice_recording.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

using namespace ossavin::testing;

// The model folders are written to disk and loaded from there, so the run passes through model
// loading as well as clustering and turn finding.
TEST(TwoVoiceRecording, TheStreamingDiarizerFindsBothSpeakersAndTheirTurns) {
    mlrt::testing::TempDir dir;
    const TwoVoiceRecording recording = makeTwoVoiceRecording(dir.path());
    // A failed assertion inside a helper ends only that helper, so its failure is checked here
    // before the recording is used.
    ASSERT_FALSE(HasFailure());

    DiarizerManager manager;
    manager.initialize(
        DiarizerModels::load(writeScriptedSegmentationModel(dir.path() / "s.mlmodelc", {.smoothFrames = 25}),
                             writeScriptedEmbeddingModel(dir.path() / "e.mlmodelc")));
    const DiarizationResult result = manager.performCompleteDiarization(recording.samples);
    // Fatal, because comparing turns means little unless exactly two speakers were told apart.
    ASSERT_EQ(manager.speakerManager.speakerCount(), 2u);
    expectSegmentsFollowTurns(result.segments, recording.turns, 0.5);
}

}  // namespace
}  // namespace ossavin
