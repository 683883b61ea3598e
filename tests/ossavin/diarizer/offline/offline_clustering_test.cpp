// The cluster phase end to end on prepared inputs whose answer is known:
// alternating speakers, one speaker, overlapping speech, an utterance too
// short to embed; its errors, chunk embeddings, timings and export file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>

#include "base/json/coding_error.h"
#include "base/json/parse.h"
#include "offline_fixture.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using testing::expectTurns;
using testing::prepareScene;
using testing::psiOnlyModels;
using testing::Turn;

// Reads the bytes unchanged, so two exports can be compared exactly. A file that cannot be opened
// gives an empty string, not an error.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each Turn is a voice, its start and its end in seconds. The same form describes the scene to
// prepare and the segments expected back, and exclusive selects whether overlapping speech may
// stay in the result.
struct SceneCase {
    const char* name;
    std::vector<Turn> script;
    double duration;
    bool exclusive;
    std::vector<Turn> expected;
};

// The last two scenes differ only in exclusiveSegments: with it on, the shared stretch from 8 to
// 12 s stays with the first speaker and the second turn starts at 12 s instead of 8 s.
TEST(OfflineClusteringTest, RecoversTheSpeakersOfKnownScenes) {
    const std::vector<SceneCase> cases = {
        {"two alternating",
         {{0, 0, 6}, {1, 6, 12}, {0, 12, 18}, {1, 18, 24}, {0, 24, 30}},
         30,
         true,
         {{0, 0, 6}, {1, 6, 12}, {0, 12, 18}, {1, 18, 24}, {0, 24, 30}}},
        {"three alternating",
         {{0, 0, 5}, {1, 5, 10}, {2, 10, 15}, {0, 15, 20}, {1, 20, 25}, {2, 25, 30}},
         30,
         true,
         {{0, 0, 5}, {1, 5, 10}, {2, 10, 15}, {0, 15, 20}, {1, 20, 25}, {2, 25, 30}}},
        {"one speaker", {{0, 0, 30}}, 30, true, {{0, 0, 30}}},
        {"overlap kept", {{0, 0, 12}, {1, 8, 20}}, 20, false, {{0, 0, 12}, {1, 8, 20}}},
        {"overlap removed", {{0, 0, 12}, {1, 8, 20}}, 20, true, {{0, 0, 12}, {1, 12, 20}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineDiarizerConfig config;
        config.postProcessing.exclusiveSegments = c.exclusive;
        const auto prepared = prepareScene(c.script, c.duration);
        const DiarizationResult result = OfflineClustering(config).cluster(prepared, psiOnlyModels());
        expectTurns(result.segments, c.expected);
        std::set<std::string> speakers;
        for (const auto& s : result.segments) speakers.insert(s.speakerId);
        ASSERT_TRUE(result.speakerDatabase);
        // The database must hold the speakers that appear in the segments, with no entry for a
        // cluster that ended up without a segment.
        EXPECT_EQ(result.speakerDatabase->size(), speakers.size());
        // Chunk embeddings are absent unless exposeChunkEmbeddings is set, which these cases leave
        // at its default.
        EXPECT_FALSE(result.chunkEmbeddings);
    }
}

TEST(OfflineClusteringTest, LocalSpeakersOfOneWindowGetDistinctSpeakers) {
    // In the window from 5 s to 15 s the second speaker's embedding leans
    // toward the first voice; it is left out of training (one value is not
    // finite), so only assignment decides its speaker.
    const std::vector<Turn> script = {{0, 0, 6}, {1, 6, 12}, {0, 12, 18}, {1, 18, 24}, {0, 24, 30}};
    auto prepared = prepareScene(script, 30);
    // Points into prepared.timedEmbeddings and is used again below to compute an index, so the
    // vector must not grow or be reassigned in between.
    TimedEmbedding* leaning = nullptr;
    for (auto& t : prepared.timedEmbeddings)
        if (t.chunkIndex == 1 && t.speakerIndex == 1) leaning = &t;
    ASSERT_NE(leaning, nullptr);
    leaning->embedding256[0] = 0.8f;
    leaning->embedding256[10] = 0.6f;
    leaning->embedding256[255] = std::numeric_limits<float>::quiet_NaN();

    OfflineDiarizerConfig config;
    config.exposeChunkEmbeddings = true;
    const auto constrained = OfflineClustering(config).cluster(prepared, psiOnlyModels());
    expectTurns(constrained.segments, script);
    const auto& chunks = *constrained.chunkEmbeddings;
    // The chunk embeddings keep the order and number of the timed embeddings, so the pointer's
    // offset is also the index of its public entry. The comparison below takes the entry just
    // before it to be the first local speaker of the same window.
    const auto slot = static_cast<std::size_t>(leaning - prepared.timedEmbeddings.data());
    EXPECT_NE(chunks[slot].speakerId, chunks[slot - 1].speakerId);

    // Without the constraint both local speakers go to their nearest centroid, and the leaning
    // embedding ends up with the first speaker. This proves that the constraint, not the embedding
    // itself, separated them above.
    config.clustering.constrainedAssignment = false;
    const auto plain = OfflineClustering(config).cluster(prepared, psiOnlyModels());
    EXPECT_EQ((*plain.chunkEmbeddings)[slot].speakerId, (*plain.chunkEmbeddings)[slot - 1].speakerId);
}

TEST(OfflineClusteringTest, SpeakerCountBoundsReclusterTheTrainingSet) {
    // Three voices forced into two speakers: k-means joins two of them.
    OfflineDiarizerConfig config = OfflineDiarizerConfig{}.withSpeakers(std::int64_t{2});
    const auto prepared = prepareScene({{0, 0, 5}, {1, 5, 10}, {2, 10, 15}, {0, 15, 20}, {1, 20, 25}, {2, 25, 30}}, 30);
    const auto result = OfflineClustering(config).cluster(prepared, psiOnlyModels());
    std::set<std::string> speakers;
    for (const auto& s : result.segments) speakers.insert(s.speakerId);
    // The check is on the number of speakers alone, because which two of the three voices are
    // joined is not part of the contract.
    EXPECT_EQ(speakers.size(), 2u);
}

TEST(OfflineClusteringTest, AnUtteranceTooShortToEmbedTakesTheTieBreakOrItsReembedding) {
    // Speaker 2 talks for half a second: no window embeds it, so its frames
    // count one speaker with no cluster activity.
    const std::vector<Turn> script = {{0, 0, 10}, {2, 10, 10.5}, {1, 10.5, 20}};
    const auto prepared = prepareScene(script, 20);
    // With windows starting 5 s apart, the one from 0 s holds one voice long enough to embed, the
    // one from 5 s two and the one from 10 s one. A fifth embedding would mean the half-second
    // turn was embedded, and the scene would no longer test a span without votes.
    ASSERT_EQ(prepared.timedEmbeddings.size(), 4u);

    // Without re-embedding the lowest cluster (the first speaker's) takes it.
    OfflineDiarizerConfig config;
    expectTurns(OfflineClustering(config).cluster(prepared, psiOnlyModels()).segments, {{0, 0, 10.5}, {1, 10.5, 20}});

    // Re-embedding gives the span to the centroid its embedding is nearest.
    config.zeroVoteReembed.enabled = true;
    std::vector<std::pair<double, double>> asked;
    // Records the spans it is asked for and answers with the second speaker's voice. That pulls
    // the span away from the tie-break, so a result starting the second turn at 10 s can only come
    // from this embedding.
    const SpanEmbedder embedder = [&](double start, double end) -> std::optional<std::vector<float>> {
        asked.emplace_back(start, end);
        return testing::voiceOf(1, 0);
    };
    expectTurns(OfflineClustering(config).cluster(prepared, psiOnlyModels(), embedder).segments,
                {{0, 0, 10}, {1, 10, 20}});
    // One request with the exact bounds of the unvoted span: stretches that already have cluster
    // activity are not embedded again.
    EXPECT_EQ(asked, (std::vector<std::pair<double, double>>{{10.0, 10.5}}));

    // A span that cannot be embedded keeps the tie-break.
    const SpanEmbedder failing = [](double, double) -> std::optional<std::vector<float>> { return std::nullopt; };
    expectTurns(OfflineClustering(config).cluster(prepared, psiOnlyModels(), failing).segments,
                {{0, 0, 10.5}, {1, 10.5, 20}});
}

TEST(OfflineClusteringTest, NonFiniteEmbeddingsAreLeftOutOfTrainingButAssigned) {
    auto prepared = prepareScene({{0, 0, 6}, {1, 6, 12}, {0, 12, 18}}, 18);
    // Guards the index used on the next line and makes sure enough finite embeddings remain for
    // training.
    ASSERT_GE(prepared.timedEmbeddings.size(), 5u);
    prepared.timedEmbeddings[1].embedding256[3] = std::numeric_limits<float>::quiet_NaN();
    OfflineDiarizerConfig config;
    config.exposeChunkEmbeddings = true;
    // Plain assignment gives each embedding a cluster. Under the constraint one could be left
    // without a speaker and have an empty name, and the front() call below needs at least one
    // character.
    config.clustering.constrainedAssignment = false;
    const auto result = OfflineClustering(config).cluster(prepared, psiOnlyModels());
    ASSERT_TRUE(result.chunkEmbeddings);
    // The embedding that was left out of training keeps its place in the output, so entries still
    // match the input by index.
    ASSERT_EQ(result.chunkEmbeddings->size(), prepared.timedEmbeddings.size());
    for (const auto& c : *result.chunkEmbeddings) EXPECT_EQ(c.speakerId.front(), 'S');
    EXPECT_EQ((*result.chunkEmbeddings)[0].chunkIndex, prepared.timedEmbeddings[0].chunkIndex);
    EXPECT_EQ((*result.chunkEmbeddings)[0].rho128, prepared.timedEmbeddings[0].rho128);
}

TEST(OfflineClusteringTest, RefusesRunsWithNothingToCluster) {
    const OfflineClustering clustering{OfflineDiarizerConfig{}};
    auto prepared = prepareScene({{0, 0, 10}}, 10);
    // Copied before the embeddings are changed further down, so the two failures are tested on
    // separate inputs.
    PreparedDiarization empty = prepared;
    empty.timedEmbeddings.clear();
    try {
        clustering.cluster(empty, psiOnlyModels());
        // Reached only if nothing was thrown; FAIL also leaves the test at once.
        FAIL() << "no embeddings clustered";
    } catch (const OfflineDiarizationError& e) {
        // Having no embeddings at all counts as no speech, which callers can tell apart from a
        // failure in processing by the kind.
        EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
    }

    // Only non-finite embeddings: an error, not a clustering of garbage.
    for (auto& t : prepared.timedEmbeddings) t.embedding256[0] = std::numeric_limits<float>::infinity();
    try {
        clustering.cluster(prepared, psiOnlyModels());
        FAIL() << "non-finite embeddings clustered";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::processingFailed);
        EXPECT_NE(std::string(e.what()).find("only finite values"), std::string::npos) << e.what();
    }
}

TEST(OfflineClusteringTest, TimingsAddTheStagesAndClampPostProcessing) {
    auto prepared = prepareScene({{0, 0, 10}}, 10);
    prepared.audioLoadingSeconds = 0.5;
    // Segmentation and embedding add up to 9 s while the wall time is 5.2 s, as happens when the
    // two stages run side by side. Time left over after subtracting the stages would be negative
    // here, so post-processing must be reported as 0.
    prepared.segmentationSeconds = 4;
    prepared.embeddingExtractionSeconds = 5;
    prepared.prepareWallSeconds = 5.2;
    const auto result = OfflineClustering(OfflineDiarizerConfig{}).cluster(prepared, psiOnlyModels());
    ASSERT_TRUE(result.timings);
    const PipelineTimings& t = *result.timings;
    EXPECT_EQ(t.modelCompilationSeconds, 0.25);
    EXPECT_EQ(t.audioLoadingSeconds, 0.5);
    EXPECT_EQ(t.postProcessingSeconds, 0.0);
    EXPECT_GT(t.speakerClusteringSeconds, 0.0);
    // The total is 4 + 5 plus the clustering time. Neither the 0.5 s of audio loading nor the
    // model compilation time is part of it.
    EXPECT_DOUBLE_EQ(t.totalInferenceSeconds, 9 + t.speakerClusteringSeconds);
}

// Gives each export test a temporary directory of its own. GoogleTest builds a new fixture object
// per test, so files from one test cannot satisfy or disturb the checks of another.
class ExportTest : public ::testing::Test {
protected:
    test_support::TempDir dir;

    // A complete record with a value in every field the export writes. It also sets frameWeights,
    // so that their absence from the file shows a choice of the export and not an empty input.
    static TimedEmbedding record() {
        TimedEmbedding t;
        t.chunkIndex = 2;
        t.speakerIndex = 1;
        t.startFrame = 10;
        t.endFrame = 50;
        t.startTime = 20.1;
        t.endTime = 22.5;
        t.frameWeights = {0.5f};
        t.embedding256 = testing::voiceOf(0, 2);
        t.rho128 = testing::rhoOf(0, 2);
        return t;
    }
};

TEST_F(ExportTest, WritesOneObjectPerEmbedding) {
    const fs::path path = dir.path() / "embeddings.json";
    // Two records but one assignment, to show what the export writes for a record that has no
    // cluster.
    OfflineClustering::exportEmbeddings({record(), record()}, {0}, path);
    const base::json::Value root = base::json::parse(readText(path));
    ASSERT_TRUE(root.isArray());
    ASSERT_EQ(root.size(), 2u);
    const auto& first = root.asArray()[0];
    for (const char* key : {"chunkIndex", "speakerIndex", "startFrame", "endFrame", "startTime", "endTime",
                            "embedding256", "rho128", "cluster"})
        EXPECT_TRUE(first.find(key)) << key;
    EXPECT_FALSE(first.find("frameWeights"));
    EXPECT_EQ(first.find("chunkIndex")->asDouble(), 2);
    EXPECT_EQ(first.find("endFrame")->asDouble(), 50);
    EXPECT_DOUBLE_EQ(first.find("startTime")->asDouble(), 20.1);
    EXPECT_EQ(first.find("embedding256")->size(), 256u);
    EXPECT_EQ(first.find("cluster")->asDouble(), 0);
    // A record beyond the end of the assignments is still written, with cluster -1. That differs
    // from the -2 used for a speaker left unassigned.
    EXPECT_EQ(root.asArray()[1].find("cluster")->asDouble(), -1);  // past the assignments
}

TEST_F(ExportTest, ClusterWritesTheExportAndChecksItsFolderFirst) {
    const auto prepared = prepareScene({{0, 0, 6}, {1, 6, 12}}, 12);
    OfflineDiarizerConfig config;
    config.exportSettings.embeddingsPath = (dir.path() / "out.json").string();
    OfflineClustering(config).cluster(prepared, psiOnlyModels());
    // The export has one entry per embedding in the prepared input, not one per resulting segment.
    EXPECT_EQ(base::json::parse(readText(dir.path() / "out.json")).size(), prepared.timedEmbeddings.size());

    // The parent folder does not exist. The run must report this as exportFailed and not create
    // the folder or return a result without its export.
    config.exportSettings.embeddingsPath = (dir.path() / "missing" / "out.json").string();
    try {
        OfflineClustering(config).cluster(prepared, psiOnlyModels());
        FAIL() << "exported into a missing folder";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::exportFailed);
    }
}

TEST_F(ExportTest, AFailedExportLeavesTheEarlierOneIntact) {
    const fs::path path = dir.path() / "embeddings.json";
    std::vector<TimedEmbedding> many(40, record());
    OfflineClustering::exportEmbeddings(many, {}, path);
    const std::string earlier = readText(path);
    // The write test below relies on this size: 80 such records need more than 40000 bytes, so a
    // limit of 10000 is sure to stop the write part of the way through.
    ASSERT_GT(earlier.size(), 20000u);

    // A value that cannot be encoded.
    auto bad = many;
    // JSON has no form for NaN, so one bad value in one of 40 records must fail the whole export
    // and leave the file at the target as it was.
    bad[3].rho128[0] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(OfflineClustering::exportEmbeddings(bad, {}, path), base::json::EncodingError);
    EXPECT_EQ(readText(path), earlier);

    // A write that fails half way (the file size limit stands in for a full disk).
    many.resize(80, record());
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. With the signal ignored,
    // the write fails with an error that the export can turn into an exception.
    const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Lowers the soft limit alone. The hard limit stays as it was, so the process may raise the
    // soft limit again afterwards without special rights.
    small.rlim_cur = 10000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The outcome is kept in a flag and checked later, because the limit applies to the whole
    // process: it has to be lifted before anything else, such as a test report, is written.
    bool threw = false;
    try {
        OfflineClustering::exportEmbeddings(many, {}, path);
    } catch (const std::exception&) {
        threw = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previousHandler);
    EXPECT_TRUE(threw);
    EXPECT_EQ(readText(path), earlier);
    // A partly written file under another name would also count as a leftover, so the directory
    // may contain nothing but the earlier export.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "embeddings.json") << "left behind: " << entry.path();
}

TEST_F(ExportTest, ALinkAtTheTargetIsReplacedNotFollowed) {
    // Stands for a file the export was not asked to touch. Opening the link for writing would go
    // through to it and replace its text.
    const fs::path outside = dir.path() / "outside.txt";
    { std::ofstream(outside) << "keep"; }
    const fs::path path = dir.path() / "embeddings.json";
    fs::create_symlink(outside, path);
    OfflineClustering::exportEmbeddings({record()}, {1}, path);
    EXPECT_EQ(readText(outside), "keep");
    // The name now belongs to a regular file holding the export: the link itself was replaced, and
    // what it pointed to still has its content.
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(base::json::parse(readText(path)).size(), 1u);
}

}  // namespace
}  // namespace ossavin
