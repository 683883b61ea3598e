#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/diarizer/diarizer_error.h"
#include "ossavin/diarizer/streaming/diarizer_manager.h"
#include "support/diarizer_models/scripted_diarizer_models.h"
#include "support/mlrt/model_folder.h"
#include "tones.h"

namespace ossavin {
namespace {

using namespace ossavin::testing;
using ::testing::HasSubstr;

struct ManagerFixture : ::testing::Test {
    static DiarizerModels& models() {
        static mlrt::testing::TempDir dir;
        static DiarizerModels loaded = DiarizerModels::load(writeScriptedSegmentationModel(dir.path() / "s.mlmodelc"),
                                                            writeScriptedEmbeddingModel(dir.path() / "e.mlmodelc"));
        return loaded;
    }
    static DiarizerManager manager(DiarizerConfig config = {}) {
        DiarizerManager m(config);
        m.initialize(models());
        return m;
    }
    // Low 0-8 s, silence, high 9-16 s, silence, low 17-25 s.
    static std::vector<float> conversation() {
        return toneTrack({{8, lowVoice}, {1, 0}, {7, highVoice}, {1, 0}, {8, lowVoice}});
    }
};

std::string speakerAt(const DiarizationResult& r, float seconds) {
    for (const auto& s : r.segments)
        if (s.startTimeSeconds <= seconds && seconds < s.endTimeSeconds) return s.speakerId;
    return {};
}

TEST_F(ManagerFixture, ChunksSegmentsAndAssignsSpeakersAcrossChunksAndCalls) {
    DiarizerManager m = manager();
    std::vector<double> progress;
    const auto r = m.performCompleteDiarization(conversation(), 16000, 0, [&](double p) { progress.push_back(p); });
    EXPECT_EQ(progress, (std::vector<double>{0.4, 0.8, 1.0, 1.0}));
    EXPECT_EQ(m.speakerManager.speakerCount(), 2u);
    const std::string low = speakerAt(r, 1), high = speakerAt(r, 12);
    EXPECT_EQ(low, "1");
    EXPECT_EQ(high, "2");
    for (float t : {0.5f, 4.0f, 7.5f, 17.5f, 19.9f, 20.1f, 24.5f}) EXPECT_EQ(speakerAt(r, t), low) << t;
    for (float t : {10.1f, 12.0f, 15.5f}) EXPECT_EQ(speakerAt(r, t), high) << t;
    for (float t : {8.5f, 16.5f}) EXPECT_EQ(speakerAt(r, t), "") << t;
    for (const auto& s : r.segments) {
        EXPECT_GE(s.durationSeconds(), 1.0f);
        EXPECT_EQ(s.embedding.size(), 256u);
    }
    // Segments are sorted within each chunk and chunks follow each other.
    for (std::size_t i = 1; i < r.segments.size(); ++i)
        EXPECT_LE(r.segments[i - 1].startTimeSeconds, r.segments[i].startTimeSeconds);
    // The first segment ends with the low voice, within a frame or two.
    EXPECT_NEAR(r.segments.front().endTimeSeconds, 8.0, 0.05);
    EXPECT_FALSE(r.timings);
    EXPECT_FALSE(r.speakerDatabase);

    // A later call knows both voices; times shift by the start time.
    const auto again = m.performCompleteDiarization(toneTrack({{5, highVoice}}), 16000, 30.0);
    ASSERT_FALSE(again.segments.empty());
    EXPECT_EQ(again.segments.front().speakerId, high);
    EXPECT_NEAR(again.segments.front().startTimeSeconds, 30.0, 0.02);
    EXPECT_EQ(m.speakerManager.speakerCount(), 2u);
}

TEST_F(ManagerFixture, DebugModeAddsTheDatabaseAndTimings) {
    DiarizerConfig config;
    config.debugMode = true;
    DiarizerManager m = manager(config);
    const auto r = m.performCompleteDiarization(conversation());
    ASSERT_TRUE(r.speakerDatabase && r.timings);
    EXPECT_EQ(r.speakerDatabase->size(), 2u);
    EXPECT_GT(r.timings->segmentationSeconds, 0.0);
    EXPECT_GT(r.timings->embeddingExtractionSeconds, 0.0);
    EXPECT_EQ(r.timings->modelCompilationSeconds, models().compilationDuration);

    // Empty input: no chunk, progress 1 once.
    std::vector<double> progress;
    EXPECT_TRUE(m.performCompleteDiarization({}, 16000, 0, [&](double p) { progress.push_back(p); }).segments.empty());
    EXPECT_EQ(progress, std::vector<double>{1.0});
}

// Chunking that cannot work is refused before any chunk runs: no progress,
// no speaker, no silent tail and no endless loop.
TEST_F(ManagerFixture, RefusesImpossibleChunkingBeforeAnyChunk) {
    struct Case {
        const char* name;
        float chunkDuration;
        float chunkOverlap;
        int sampleRate;
        double atTime;
        const char* message;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"chunk longer than the window", 10.5f, 0, 16000, 0, "does not fit the segmentation window"},
        {"step of zero", 10, 10, 16000, 0, "overlap"},
        {"negative step", 5, 7, 16000, 0, "overlap"},
        {"negative overlap", 5, -2, 16000, 0, "overlap"},
        {"no chunk", 0.4f, 0, 16000, 0, "does not fit"},
        {"other sample rate", 10, 0, 8000, 0, "16000 Hz"},
        {"duration not a number", nan, 0, 16000, 0, "chunk duration is not a finite"},
        {"infinite overlap", 10, inf, 16000, 0, "chunk overlap is not a finite"},
        {"start time not a number", 10, 0, 16000, std::nan(""), "start time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiarizerConfig config;
        config.chunkDuration = c.chunkDuration;
        config.chunkOverlap = c.chunkOverlap;
        DiarizerManager m = manager(config);
        int reports = 0;
        try {
            m.performCompleteDiarization(conversation(), c.sampleRate, c.atTime, [&](double) { ++reports; });
            ADD_FAILURE() << "expected an error";
        } catch (const DiarizerError& e) {
            EXPECT_EQ(e.kind(), DiarizerError::Kind::processingFailed);
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
        EXPECT_EQ(reports, 0);
        EXPECT_EQ(m.speakerManager.speakerCount(), 0u);
    }
    // An overlap shorter than the chunk works: 5 s chunks every 3 s.
    DiarizerConfig overlapping;
    overlapping.chunkDuration = 5;
    overlapping.chunkOverlap = 2;
    EXPECT_EQ(manager(overlapping).performCompleteDiarization(toneTrack({{9, lowVoice}})).segments.front().speakerId,
              "1");
}

// The quality factor of a segment's embedding: min(‖embedding‖ ÷ 10, 1).
float normFactor(const TimedSpeakerSegment& segment) {
    float sum = 0;
    for (float v : segment.embedding) sum += v * v;
    return std::min(std::sqrt(sum) / 10.0f, 1.0f);
}

float turnFrames(const TimedSpeakerSegment& segment) {
    return (segment.endTimeSeconds - segment.startTimeSeconds) / static_cast<float>(DiarizerManager::frameStep);
}

// A turn's quality is its speaker's active frames in the chunk divided by
// the turn's frames, times the embedding's norm factor (not capped at 1).
void expectQualityOfActivity(const std::vector<TimedSpeakerSegment>& turns, float activeFrames) {
    for (const auto& turn : turns)
        EXPECT_NEAR(turn.qualityScore, activeFrames / turnFrames(turn) * normFactor(turn), 0.02)
            << turn.startTimeSeconds;
}

// Low voice alone 0-3 s, both voices at once 3-6 s, high voice alone 6-9 s,
// with a segmentation model that hears the loud middle as both speakers.
// The overlapped frames belong to both speakers' turns and activities, but
// no embedding mask holds them, so each embedding hears one voice only and
// the two voices stay two speakers.
TEST_F(ManagerFixture, OverlappedFramesCountForBothTurnsButStayOutOfTheEmbeddings) {
    mlrt::testing::TempDir dir;
    ScriptedSegmentationOptions pairs;
    pairs.pairEnergy = 0.06;  // one voice at 0.3 has energy 0.045, two 0.09
    DiarizerModels overlapping = models();
    overlapping.segmentationModel = mlrt::Model::load(writeScriptedSegmentationModel(dir.path() / "s.mlmodelc", pairs));
    auto audio = toneTrack({{6, lowVoice}, {3, 0}});
    const auto high = toneTrack({{3, 0}, {6, highVoice}});
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] += high[i];
    DiarizerManager m;
    m.initialize(overlapping);
    const auto r = m.performCompleteDiarization(audio);
    EXPECT_EQ(m.speakerManager.speakerCount(), 2u);
    const std::string lowId = speakerAt(r, 1), highId = speakerAt(r, 8);
    EXPECT_NE(lowId, highId);
    for (float t : {4.0f, 5.0f, 5.9f}) {
        SCOPED_TRACE(t);
        // Both speakers talk: one turn of each covers the instant.
        int covering = 0;
        for (const auto& s : r.segments) covering += s.startTimeSeconds <= t && t < s.endTimeSeconds;
        EXPECT_EQ(covering, 2);
    }
    std::map<std::string, std::vector<TimedSpeakerSegment>> turns;
    for (const auto& s : r.segments) turns[s.speakerId].push_back(s);
    ASSERT_EQ(turns.size(), 2u);
    const struct {
        std::string id;
        float start, end, lowValue, highValue;
    } expected[] = {{lowId, 0, 6, 10, 0}, {highId, 3, 9, 0, 10}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        const auto& list = turns[e.id];
        EXPECT_NEAR(list.front().startTimeSeconds, e.start, 0.05);
        EXPECT_NEAR(list.back().endTimeSeconds, e.end, 0.05);
        float frames = 0;
        for (const auto& turn : list) {
            frames += turnFrames(turn);
            EXPECT_NEAR(turn.embedding[0], e.lowValue, 0.1);
            EXPECT_NEAR(turn.embedding[1], e.highValue, 0.1);
        }
        // The turns span the speaker's time but for a frame at a boundary.
        EXPECT_GT(frames * DiarizerManager::frameStep, e.end - e.start - 0.05);
        expectQualityOfActivity(list, frames);
    }
}

// Quality counts every active frame of the chunk, also runs too short to
// become turns.
TEST_F(ManagerFixture, QualityIsTheChunksActivityOverTheTurnsFrames) {
    const struct {
        const char* name;
        double second;  // seconds of the second low-voice run
        std::size_t turns;
    } cases[] = {
        {"two equal runs", 2.0, 2},
        {"a second run too short for a turn", 0.5, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiarizerConfig config;
        config.minSpeechDuration = 1.0f;
        const auto r = manager(config).performCompleteDiarization(
            toneTrack({{2, lowVoice}, {1, 0}, {c.second, lowVoice}, {1, 0}}));
        ASSERT_EQ(r.segments.size(), c.turns);
        float active = static_cast<float>(c.turns == 1 ? c.second / DiarizerManager::frameStep : 0);
        for (const auto& segment : r.segments) active += turnFrames(segment);
        EXPECT_GT(r.segments[0].qualityScore, c.turns == 1 ? 1.2f : 1.9f);
        expectQualityOfActivity(r.segments, active);
    }
}

// A call that fails part-way leaves the speaker database as it was.
TEST_F(ManagerFixture, AFailedCallLeavesTheSpeakerDatabaseUnchanged) {
    DiarizerManager m = manager();
    auto audio = toneTrack({{10, lowVoice}, {5, highVoice}});
    audio[12 * 16000] = std::numeric_limits<float>::quiet_NaN();  // the second chunk's scores are not numbers
    EXPECT_THROW(m.performCompleteDiarization(audio), DiarizerError);
    EXPECT_EQ(m.speakerManager.speakerCount(), 0u);
    EXPECT_EQ(m.speakerManager.nextSpeakerId(), 1);
    // The same audio without the damage creates both speakers.
    audio[12 * 16000] = 0;
    m.performCompleteDiarization(audio);
    EXPECT_EQ(m.speakerManager.speakerCount(), 2u);
}

// A local speaker needs more active frames than minActiveFramesCount for an
// id; exactly that many gets an embedding but no id, and so no turn.
TEST_F(ManagerFixture, AnIdNeedsMoreActiveFramesThanTheMinimum) {
    const auto audio = toneTrack({{3, lowVoice}, {7, 0}});
    std::vector<float> chunk = audio;
    chunk.resize(DiarizerManager::segmentationWindow, 0.0f);
    const DiarizerManager probe = manager();
    const auto segmentation =
        probe.segmentationProcessor().getSegments(chunk, *models().segmentationModel, chunk.size());
    float activity = 0;
    for (const auto& frame : segmentation.segments.at(0)) activity += frame[0];
    ASSERT_GT(activity, 100.0f);
    const struct {
        const char* name;
        float minimum;
        std::size_t speakers;
    } cases[] = {{"one frame more than the minimum", activity - 1, 1}, {"exactly the minimum", activity, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiarizerConfig config;
        config.minActiveFramesCount = c.minimum;
        DiarizerManager m = manager(config);
        const auto r = m.performCompleteDiarization(audio);
        EXPECT_EQ(m.speakerManager.speakerCount(), c.speakers);
        EXPECT_EQ(r.segments.size(), c.speakers);
    }
}

// Models the extractor refuses change nothing: a ready manager stays
// ready with its models, a bare one stays unavailable.
TEST_F(ManagerFixture, ARefusedInitializationKeepsWhatTheManagerHad) {
    DiarizerModels refused = models();
    refused.embeddingModel = refused.segmentationModel;  // no "waveform" input
    DiarizerManager m = manager();
    EXPECT_THROW(m.initialize(refused), DiarizerError);
    EXPECT_TRUE(m.isAvailable());
    EXPECT_EQ(m.segmentationModel(), models().segmentationModel.get());
    const auto r = m.performCompleteDiarization(conversation());
    EXPECT_EQ(m.speakerManager.speakerCount(), 2u);
    EXPECT_EQ(speakerAt(r, 12), "2");

    DiarizerManager bare;
    EXPECT_THROW(bare.initialize(refused), DiarizerError);
    EXPECT_FALSE(bare.isAvailable());
    EXPECT_THROW(bare.performCompleteDiarization(conversation()), DiarizerError);
}

TEST_F(ManagerFixture, WholeAudioEmbeddingSaysWhatItUsed) {
    auto sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks{{sink}};
    DiarizerManager m = manager();
    const auto e = m.extractSpeakerEmbedding(toneTrack({{12, lowVoice}}));
    ASSERT_EQ(e.size(), 256u);
    EXPECT_NEAR(e[0], 10, 0.1);
    EXPECT_EQ(e[2], 0.0f);
    EXPECT_TRUE(sink->contains("Whole-audio embedding used the first 160000 of 192000 samples (10.00 s of 12.00 s)."));

    DiarizerManager bare;
    EXPECT_THROW(bare.extractSpeakerEmbedding(toneTrack({{1, lowVoice}})), DiarizerError);
    EXPECT_THROW(bare.performCompleteDiarization(toneTrack({{1, lowVoice}})), DiarizerError);
    m.cleanup();
    EXPECT_FALSE(m.isAvailable());
    EXPECT_THROW(m.performCompleteDiarization(toneTrack({{1, lowVoice}})), DiarizerError);
}

}  // namespace
}  // namespace ossavin
