// Long recordings in overlapping chunks: layout and starts, merging across
// seams, seam-word clean-up, the worker pool with a scripted decoder, and the
// whole path through a tiny model set.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "base/concurrency/cancellation.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/parakeet/chunk_processor.h"
#include "ossavin/shared/asr_constants.h"
#include "platform/audio/audio_file_writer.h"
#include "support/mlrt/model_folder.h"
#include "tdt_fixture.h"

namespace ossavin {
namespace {

using testing::kTdtBlank;
using testing::ScriptedEncoder;
using testing::TdtFixtureOptions;

// S, DOT and COMMA are the pieces without a word marker, so they attach to the word before them.
// The pairs that differ only in case have separate ids, which is what the case-variant tests rely
// on.
constexpr int HELLO = 10, WORLD = 11, AGAIN = 12, THE_LOWER = 13, THE_CAP = 14, CAT = 15, SAT = 16, ON = 17, MAT = 18,
              S = 19, DOT = 20, COMMA = 21, HELLO_CAP = 22, THAT = 23, THAT_CAP = 24, ONE = 25, EXTRA = 26,
              THE_UPPER = 27;

// The static map is built once and lives until the program ends, so callers can keep iterators and
// references into it.
const std::map<int, std::string>& chunkPieces() {
    static const std::map<int, std::string> p{{HELLO, "\u2581hello"},
                                              {WORLD, "\u2581world"},
                                              {AGAIN, "\u2581again"},
                                              {THE_LOWER, "\u2581the"},
                                              {THE_CAP, "\u2581The"},
                                              {CAT, "\u2581cat"},
                                              {SAT, "\u2581sat"},
                                              {ON, "\u2581on"},
                                              {MAT, "\u2581mat"},
                                              {S, "s"},
                                              {DOT, "."},
                                              {COMMA, ","},
                                              {HELLO_CAP, "\u2581Hello"},
                                              {THAT, "\u2581that"},
                                              {THAT_CAP, "\u2581That"},
                                              {ONE, "\u25811"},
                                              {EXTRA, "\u2581extra"},
                                              {THE_UPPER, "\u2581THE"}};
    return p;
}

Vocabulary chunkVocabulary() { return Vocabulary(chunkPieces().begin(), chunkPieces().end()); }

// A frame is a position on the encoder's grid of 1280 samples, 0.08 s at 16 kHz; frame 100 is
// therefore 8 s into the recording.
struct Tok {
    int id;
    int frame;
};
std::vector<DecodedToken> tokens(std::initializer_list<Tok> list) {
    std::vector<DecodedToken> out;
    // The last two values are the same for every token, so expected results depend only on ids and
    // frames.
    for (Tok t : list) out.push_back({t.id, t.frame, 0.9f, 1});
    return out;
}

// "piece@frame" per token, so a failing case shows both.
std::string show(const std::vector<DecodedToken>& list) {
    std::string out;
    for (const DecodedToken& t : list) {
        auto it = chunkPieces().find(t.token);
        std::string piece = it == chunkPieces().end() ? "?" : it->second;
        // The word marker U+2581 takes three bytes in UTF-8, and all three are replaced by one
        // underscore to keep the expected strings readable.
        if (piece.rfind("\u2581", 0) == 0) piece.replace(0, 3, "_");
        out += (out.empty() ? "" : " ") + piece + "@" + std::to_string(t.timestamp);
    }
    return out;
}

std::vector<float> steadyTone(std::size_t total, float amplitude = 0.1f) {
    // The tone is as long as the whole buffer, which leaves no silence after it.
    return testing::toneThenSilence(total, total, amplitude);
}

TEST(ChunkLayout, LayoutsAndRegularStarts) {
    ArrayAudioSampleSource source(std::vector<float>(500000, 0.0f));
    ChunkProcessor processor(source, 500000);
    // A chunk of 239360 samples is 187 frames and a stride of 207360 is 162, so neighbours overlap
    // by 32000 samples, or 2 s. With mel context the chunk gives up one frame to it: 238080 + 1280
    // is again 239360, and the overlap stays at 32000.
    EXPECT_EQ(processor.chunkLayout(false, AsrModelVersion::v3), (ChunkLayout{239360, 207360, 0, 0}));
    EXPECT_EQ(processor.chunkLayout(true, AsrModelVersion::v2), (ChunkLayout{238080, 206080, 1280, 0}));
    ChunkProcessor withPrefix(source, 500000, 2.0, 1280, 4);
    // Four frames of warm-up make 4 * 1280 = 5120 samples; version 2 gets no prefix even when one
    // is configured.
    EXPECT_EQ(withPrefix.chunkLayout(false, AsrModelVersion::v3).warmupPrefixSamples, 5120);
    EXPECT_EQ(withPrefix.chunkLayout(false, AsrModelVersion::v2).warmupPrefixSamples, 0);

    // The third chunk could reach 414720 + 239360 = 654080, past the end at 500000, so no fourth
    // start follows. A recording of exactly one stride gets a single start, because a second one
    // at 207360 would hold no samples.
    EXPECT_EQ(processor.regularChunkStarts(207360),
              (std::vector<ChunkStartDecision>{{0, false}, {207360, false}, {414720, false}}));
    ChunkProcessor shortOne(source, 207360);
    EXPECT_EQ(shortOne.regularChunkStarts(207360), (std::vector<ChunkStartDecision>{{0, false}}));
    EXPECT_EQ(shortOne.silenceAlignedChunkStarts(239360, 207360, true), (std::vector<ChunkStartDecision>{{0, false}}));
}

TEST(ChunkLayout, SilenceAlignedStartsLandOnQuietFrames) {
    // Digital silence: every candidate scores 0, so the earliest frame of the
    // wide search (50 frames before the nominal frame 162) wins.
    ArrayAudioSampleSource silent(std::vector<float>(500000, 0.0f));
    auto quiet = ChunkProcessor(silent, 500000).silenceAlignedChunkStarts(239360, 207360, true);
    ASSERT_EQ(quiet.size(), 3u);
    EXPECT_EQ(quiet[1].start, 112 * 1280);

    // Sound throughout except a planted pause around frame 170.
    auto samples = steadyTone(500000);
    // Frames 169 and 170 are silent and sound returns at frame 171. The chosen start is 170, the
    // second of the two.
    for (std::int64_t i = 169 * 1280; i < 171 * 1280; ++i) samples[static_cast<std::size_t>(i)] = 0.0f;
    ArrayAudioSampleSource planted(samples);
    auto starts = ChunkProcessor(planted, 500000).silenceAlignedChunkStarts(239360, 207360, true);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[1].start, 170 * 1280);
    EXPECT_TRUE(starts[1].useWarmupPrefix) << "sound resumes within 200 ms of the pause";
    // Without the prefix the start stays at frame 170 and only the flag changes, so the flag has
    // no influence on where the chunk begins.
    auto noPrefix = ChunkProcessor(planted, 500000).silenceAlignedChunkStarts(239360, 207360, false);
    EXPECT_EQ(noPrefix[1], (ChunkStartDecision{170 * 1280, false}));
    // No pause near the third nominal start: it stays on the grid.
    EXPECT_EQ(starts[2], (ChunkStartDecision{414720, false}));
}

TEST(ChunkLayout, SpeechEndIsTheLastBlockWithSound) {
    auto samples = steadyTone(300000);
    std::fill(samples.begin() + 250000, samples.end(), 0.0f);
    ArrayAudioSampleSource source(samples);
    // Blocks are counted from the end: 300000 - k*1280; the one ending at
    // 250080 still holds sound.
    EXPECT_EQ(ChunkProcessor(source, 300000).speechEndSamples(), 250080);
    ArrayAudioSampleSource silent(std::vector<float>(300000, 0.0f));
    // With no sound anywhere the full length is returned, so a silent recording is not taken to
    // end at zero.
    EXPECT_EQ(ChunkProcessor(silent, 300000).speechEndSamples(), 300000);
}

TEST(ChunkMerge, SeamsJoinOnceAndWhole) {
    // Merging works on token lists alone, so one silent sample is enough to build the processor.
    ArrayAudioSampleSource source(std::vector<float>(1, 0.0f));
    ChunkProcessor processor(source, 1);
    const auto safe = ChunkProcessor::spliceSafeTokenIds(chunkVocabulary());
    struct Case {
        const char* name;
        std::vector<DecodedToken> left, right;
        std::string merged;
    };
    // In the contiguous run the left copies of cat, sat and on are kept and the right side adds
    // only mat. In the midpoint case the seam lies between the right token at 105 and the left one
    // at 110: "the" at 100 is before it, and each "cat" is on the wrong side of it. In the last
    // case the right side continues cat with "s", so its whole word at 111 and 112 replaces the
    // left cat at 110 and no word is put together from two decodings.
    const std::vector<Case> cases{
        {"left empty", {}, tokens({{CAT, 5}}), "_cat@5"},
        {"right empty", tokens({{CAT, 5}}), {}, "_cat@5"},
        {"no overlap in time", tokens({{THE_LOWER, 10}}), tokens({{CAT, 11}}), "_the@10 _cat@11"},
        {"contiguous run", tokens({{THE_LOWER, 100}, {CAT, 110}, {SAT, 120}, {ON, 130}}),
         tokens({{CAT, 111}, {SAT, 121}, {ON, 131}, {MAT, 140}}), "_the@100 _cat@110 _sat@120 _on@130 _mat@140"},
        // Ten left overlap tokens need a run of five; the subsequence joins
        // them instead, a longer right gap wins and an equal one keeps the left.
        {"common subsequence",
         tokens({{THE_LOWER, 100},
                 {CAT, 102},
                 {SAT, 104},
                 {ON, 106},
                 {MAT, 108},
                 {HELLO, 110},
                 {WORLD, 112},
                 {AGAIN, 114},
                 {THAT, 116},
                 {ONE, 118}}),
         tokens({{HELLO, 110}, {EXTRA, 111}, {WORLD, 112}, {THE_CAP, 113}, {THAT, 116}, {ONE, 118}, {DOT, 120}}),
         "_the@100 _cat@102 _sat@104 _on@106 _mat@108 _hello@110 _extra@111 _world@112 _again@114 _that@116 _1@118 "
         ".@120"},
        {"with few left overlap tokens a single matching pair splices before any subsequence",
         tokens({{CAT, 100}, {SAT, 102}, {CAT, 104}}), tokens({{CAT, 101}, {EXTRA, 103}, {SAT, 105}}),
         "_cat@100 _extra@103 _sat@105"},
        {"one right token in the overlap goes to the midpoint", tokens({{THE_LOWER, 100}, {CAT, 110}}),
         tokens({{CAT, 105}}), "_the@100"},
        {"a tail inside a word takes the whole word from the right", tokens({{THE_LOWER, 100}, {CAT, 110}}),
         tokens({{THE_LOWER, 101}, {CAT, 111}, {S, 112}, {SAT, 120}}), "_the@100 _cat@111 s@112 _sat@120"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show(processor.mergeChunks(c.left, c.right, safe, std::nullopt)), c.merged);
    }

    // Case variants match only through the canonical map.
    const auto canonical = ChunkProcessor::caseVariantCanonicalIds(chunkVocabulary());
    ASSERT_TRUE(canonical);
    // The lower-case id represents every variant and also maps to itself, so two tokens can be
    // compared by looking both up.
    EXPECT_EQ(canonical->at(THE_CAP), THE_LOWER);
    EXPECT_EQ(canonical->at(THE_LOWER), THE_LOWER);
    auto left = tokens({{HELLO, 100}, {THE_CAP, 120}});
    auto right = tokens({{THE_LOWER, 119}, {MAT, 130}});
    // Through the map "The" at 120 and "the" at 119 count as one token and the left copy stays.
    // Without it they are different ids, and the seam falls between them: 120 is too late for the
    // left side, 119 too early for the right, and neither is kept.
    EXPECT_EQ(show(processor.mergeChunks(left, right, safe, canonical)), "_hello@100 _The@120 _mat@130");
    EXPECT_EQ(show(processor.mergeChunks(left, right, safe, std::nullopt)), "_hello@100 _mat@130");
}

// Two tokens of the same id match across the seam while their starts lie
// less than half the overlap apart; exactly half apart they do not. The
// overlap is chosen so that half of it equals a two-frame distance to the
// last bit, as the merge computes it.
TEST(ChunkMerge, TokensExactlyHalfTheOverlapApartDoNotMatch) {
    const double frame = ASRConstants::secondsPerEncoderFrame;
    // Frames 104 and 106 are where "cat" stands on the two sides. The distance is computed from
    // the same products as in the merge, since writing 0.16 could differ in the last bit.
    const double twoFrames = std::abs(104 * frame - 106 * frame);
    ArrayAudioSampleSource source(std::vector<float>(1, 0.0f));
    const auto safe = ChunkProcessor::spliceSafeTokenIds(chunkVocabulary());
    const auto left = tokens({{THE_LOWER, 100}, {CAT, 104}, {SAT, 108}});
    const auto right = tokens({{CAT, 106}, {SAT, 110}, {MAT, 114}});
    struct Case {
        const char* name;
        double overlap;
        std::string merged;
    };
    // Doubling is exact in binary floating point, so half of the first overlap is the distance
    // itself. nextafter gives the next larger double, which puts the distance just below half.
    // Without a match the seam falls between 106 and 108, so "cat" comes from the left and "sat"
    // from the right at 110; with a match the left "sat" at 108 stays.
    const Case cases[] = {
        {"half the overlap apart: no match, joined at the midpoint", 2 * twoFrames,
         "_the@100 _cat@104 _sat@110 _mat@114"},
        {"just under half the overlap apart: the run matches", 2 * std::nextafter(twoFrames, 1.0),
         "_the@100 _cat@104 _sat@108 _mat@114"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkProcessor processor(source, 1, c.overlap);
        EXPECT_EQ(show(processor.mergeChunks(left, right, safe, std::nullopt)), c.merged);
    }
}

TEST(ChunkMerge, TablesAndMonotonicTimestamps) {
    // An empty vocabulary yields no set at all, which differs from the empty set of a vocabulary
    // without a single safe piece.
    EXPECT_FALSE(ChunkProcessor::spliceSafeTokenIds({}));
    auto pieceOnly = ChunkProcessor::spliceSafeTokenIds({{1, "ab"}, {2, "cd"}});
    ASSERT_TRUE(pieceOnly);
    EXPECT_TRUE(pieceOnly->empty()) << "no safe piece is an empty set, not an absent one";
    auto safe = ChunkProcessor::spliceSafeTokenIds(chunkVocabulary());
    // A splice may happen at punctuation or at the start of a word, but not at "s", which would
    // cut a word in two.
    EXPECT_TRUE(safe->count(DOT) && safe->count(THE_LOWER) && !safe->count(S));
    EXPECT_FALSE(ChunkProcessor::caseVariantCanonicalIds({{1, "ab"}, {2, "cd"}}));

    // Each timestamp is raised to the highest one seen so far: 5, 3, 4, 7 becomes 5, 5, 5, 7. The
    // order and number of tokens do not change.
    auto fixed = ChunkProcessor::enforceMonotonicTimestamps(tokens({{THE_LOWER, 5}, {CAT, 3}, {SAT, 4}, {ON, 7}}));
    std::vector<int> frames;
    for (auto& t : fixed) frames.push_back(t.timestamp);
    EXPECT_EQ(frames, (std::vector<int>{5, 5, 5, 7}));
}

TEST(SeamWords, CaseVariantNeighboursCollapse) {
    ArrayAudioSampleSource source(std::vector<float>(1, 0.0f));
    ChunkProcessor processor(source, 1);
    struct Case {
        const char* name;
        std::vector<DecodedToken> input;
        std::string kept;
    };
    // The lower-case form survives whichever side it stands on, and a dropped word takes its comma
    // with it, as "Hello, hello" shows. The limit is 25 frames, or 2 s: 100 and 125 still
    // collapse, 100 and 126 do not. Exact repeats are left alone because a speaker may really say
    // a word twice.
    const std::vector<Case> cases{
        {"the The", tokens({{THE_LOWER, 100}, {THE_CAP, 105}}), "_the@100"},
        {"The the", tokens({{THE_CAP, 100}, {THE_LOWER, 105}}), "_the@105"},
        {"exact repeats stay", tokens({{THE_LOWER, 100}, {THE_LOWER, 105}}), "_the@100 _the@105"},
        {"a sentence end separates", tokens({{THAT, 100}, {DOT, 101}, {THAT_CAP, 105}}), "_that@100 .@101 _That@105"},
        {"a comma does not", tokens({{HELLO_CAP, 100}, {COMMA, 101}, {HELLO, 105}}), "_hello@105"},
        {"too far apart", tokens({{THE_LOWER, 100}, {THE_CAP, 126}}), "_the@100 _The@126"},
        {"at the limit", tokens({{THE_LOWER, 100}, {THE_CAP, 125}}), "_the@100"},
        {"of two capitalised forms the first stays", tokens({{THE_UPPER, 100}, {THE_CAP, 104}}), "_THE@100"},
        {"a run collapses to one", tokens({{THE_LOWER, 100}, {THE_CAP, 102}, {THE_CAP, 104}}), "_the@100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show(processor.collapseSeamWordDuplicates(c.input, chunkVocabulary())), c.kept);
    }
    auto single = tokens({{THE_CAP, 1}});
    EXPECT_EQ(processor.collapseSeamWordDuplicates(single, chunkVocabulary()), single);
    auto pair = tokens({{THE_LOWER, 1}, {THE_CAP, 2}});
    EXPECT_EQ(processor.collapseSeamWordDuplicates(pair, {}), pair) << "no vocabulary, no change";
}

// A sample source that remembers the largest single read.
class CountingSource final : public AudioSampleSource {
public:
    explicit CountingSource(std::vector<float> samples) : inner_(std::move(samples)) {}
    std::int64_t sampleCount() const override { return inner_.sampleCount(); }
    // Records the size of each read before passing it on, so a test can prove that no single read
    // asked for more than a window.
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        std::int64_t seen = largest.load();
        // A failed exchange reloads seen with the current maximum. The loop ends when this count
        // is stored or another thread has stored one at least as large, so parallel readers cannot
        // lower the record.
        while (count > seen && !largest.compare_exchange_weak(seen, count)) {}
        inner_.copySamples(destination, offset, count);
    }
    // Mutable because copySamples is const, and atomic because several workers may read at once.
    mutable std::atomic<std::int64_t> largest{0};

private:
    ArrayAudioSampleSource inner_;
};

// The model set is written and loaded once for the whole suite, and each test builds its own
// manager from it. Settings or a chunk processor installed by one test therefore do not carry over
// to the next.
class ChunkDriverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new mlrt::testing::TempDir();
        TdtFixtureOptions o;
        o.tokenIds = {HELLO, WORLD, AGAIN, DOT, kTdtBlank};
        o.blankId = kTdtBlank;
        o.encoderHidden = 1024;
        ScriptedEncoder speech(o, 188);
        // The chain runs from the blank to hello, to world and to the full stop, which reads
        // "hello world." once the pieces are joined. Only tests that decode through the models use
        // it; the others pass a decoder of their own.
        speech.set(2, kTdtBlank, HELLO, 2).set(5, HELLO, WORLD, 2).set(8, WORLD, DOT, 1);
        testing::writeModelSet(dir_->path() / "v3", o, speech, chunkPieces());
        models_ = new AsrModels(AsrModels::loadLocal(dir_->path() / "v3", AsrModelVersion::v3));
    }
    static void TearDownTestSuite() {
        // The models go before the folder they were loaded from.
        delete models_;
        delete dir_;
    }
    std::shared_ptr<AsrManager> manager(ASRConfig config = {}) { return AsrManager::create(config, *models_); }

    static mlrt::testing::TempDir* dir_;
    static AsrModels* models_;
};
mlrt::testing::TempDir* ChunkDriverTest::dir_ = nullptr;
AsrModels* ChunkDriverTest::models_ = nullptr;

TEST_F(ChunkDriverTest, ChunksAreMergedInOrderWithSeamWordsCollapsed) {
    ASRConfig config;
    // With repair on, the long stretch between frames 5 and 150 would be decoded again through the
    // same callback, adding requests to those counted below.
    config.seamGapRepair = false;
    auto m = manager(config);
    CountingSource source(steadyTone(500000));
    ChunkProcessor processor(source, 500000);
    std::mutex mutex;
    std::vector<ChunkRequest> seen;
    // Two workers may call this at the same time, so the list is guarded. The lock is released
    // before the answer is chosen, which depends only on the index.
    ChunkDecoder decode = [&](std::size_t, const ChunkRequest& r) {
        {
            std::lock_guard lock(mutex);
            seen.push_back(r);
        }
        switch (r.index) {
            case 0: return tokens({{HELLO, 5}, {WORLD, 150}, {THE_LOWER, 160}});
            case 1: return tokens({{THE_CAP, 175}, {AGAIN, 190}});
            default: return tokens({{CAT, 400}, {SAT, 410}});
        }
    };
    std::vector<double> progress;
    ASRResult r =
        processor.process(*m, 2, decode, std::chrono::steady_clock::now(), [&](double v) { progress.push_back(v); });
    // "The" at 175 comes 15 frames after "the" at 160, within the 25-frame limit, so the pair
    // becomes the lower-case word at 160.
    EXPECT_EQ(r.text, "hello world the again cat sat");
    EXPECT_DOUBLE_EQ(r.duration, 500000.0 / 16000.0);
    ASSERT_TRUE(r.tokenTimings);
    for (std::size_t i = 1; i < r.tokenTimings->size(); ++i)
        EXPECT_LE((*r.tokenTimings)[i - 1].startTime, (*r.tokenTimings)[i].startTime);

    // Workers finish in no fixed order, so requests are sorted by index before they are checked.
    std::sort(seen.begin(), seen.end(), [](auto& a, auto& b) { return a.index < b.index; });
    ASSERT_EQ(seen.size(), 3u);
    // Version-3 models without mel context: the chunk reaching the end is
    // widened to a full window and keeps tokens from its own start on.
    EXPECT_EQ(seen[0].globalFrameOffset, 0);
    EXPECT_EQ(seen[1].globalFrameOffset, 207360 / 1280);
    // The last chunk is moved back by 153600 samples, from frame 324 to 204, so the decoder gets a
    // full window. Tokens before frame 324 belong to the chunk before it, which is why the emit
    // limit stays at the original start.
    EXPECT_EQ(seen[2].globalFrameOffset, (414720 - 153600) / 1280);
    EXPECT_EQ(seen[2].emitTokensAfterGlobalFrame, 414720 / 1280);
    EXPECT_TRUE(seen[2].isLastChunk);
    EXPECT_FALSE(seen[1].isLastChunk);
    EXPECT_LE(source.largest.load(), AsrManager::modelWindowSamples) << "the recording is read chunk by chunk";
    // Progress is the end of a chunk over the total length: the second value is (207360 + 239360)
    // / 500000. The last chunk, which reaches the end, adds no value in this mode.
    EXPECT_EQ(progress, (std::vector<double>{239360.0 / 500000, 446720.0 / 500000}));
}

TEST_F(ChunkDriverTest, GapsLeftBetweenChunksAreDecodedAgainOnTheFirstWorker) {
    auto m = manager();  // repair is on by default
    ArrayAudioSampleSource source(steadyTone(500000));
    ChunkProcessor processor(source, 500000);
    std::mutex mutex;
    std::vector<std::size_t> repairWorkers;
    ChunkDecoder decode = [&](std::size_t worker, const ChunkRequest& r) {
        // Repair requests come through the same callback as ordinary chunks and are told apart by
        // this flag. The answer at frame 170 lies inside the gap between 150 and 200.
        if (r.seamRepair) {
            std::lock_guard lock(mutex);
            repairWorkers.push_back(worker);
            return tokens({{AGAIN, 170}});
        }
        // Both later chunks return the same word at the same frame, and merging leaves one of
        // them.
        return r.index == 0 ? tokens({{HELLO, 150}}) : tokens({{WORLD, 200}});
    };
    ASRResult r = processor.process(*m, 2, decode, std::chrono::steady_clock::now(), {});
    EXPECT_EQ(r.text, "hello again world");
    ASSERT_FALSE(repairWorkers.empty());
    // The first pass may use two workers, but repair has to begin on worker 0.
    EXPECT_EQ(repairWorkers.front(), 0u);
}

TEST_F(ChunkDriverTest, FirstFailingChunkStopsTheRestAndReachesTheCaller) {
    auto m = manager();
    ArrayAudioSampleSource source(steadyTone(900000));
    ChunkProcessor processor(source, 900000);
    // No lock is needed because the pool below has one worker, which also fixes the order of the
    // calls.
    std::vector<std::size_t> decoded;
    ChunkDecoder decode = [&](std::size_t, const ChunkRequest& r) {
        decoded.push_back(r.index);
        if (r.index == 1) throw ASRError::processingFailed("chunk one");
        return tokens({{HELLO, static_cast<int>(r.index) * 200}});
    };
    try {
        processor.process(*m, 1, decode, std::chrono::steady_clock::now(), {});
        FAIL() << "expected the chunk's error";
    } catch (const ASRError& e) {
        EXPECT_STREQ(e.what(), "ASR processing failed: chunk one");
    }
    // 900000 samples make more than two chunks, so a list ending at index 1 shows that nothing was
    // started after the failure.
    EXPECT_EQ(decoded, (std::vector<std::size_t>{0, 1}));
}

// A recording of any length whose samples are made when read: a steady tone.
class GeneratedToneSource final : public AudioSampleSource {
public:
    explicit GeneratedToneSource(std::int64_t samples) : samples_(samples) {}
    std::int64_t sampleCount() const override { return samples_; }
    // Computes the samples on demand; an hour held as floats would take about 230 MB. A negative
    // offset is read as 0, and copying stops at the end of the recording, leaving the rest of the
    // destination as it was.
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        offset = std::max<std::int64_t>(offset, 0);
        for (std::int64_t i = 0; i < count && offset + i < samples_; ++i)
            destination[i] = 0.1f * static_cast<float>(std::sin(0.17 * static_cast<double>(offset + i)));
    }

private:
    std::int64_t samples_;
};

TEST_F(ChunkDriverTest, ACancelledHourStopsWithTheWindowsAlreadyRunning) {
    ASRConfig config;
    config.seamGapRepair = false;
    // An hour at 16 kHz is 57600000 samples, far more chunks than the few that may run before the
    // stop takes effect.
    const std::int64_t hour = std::int64_t{3600} * 16000;
    GeneratedToneSource source(hour);
    for (const std::size_t pool : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(pool);
        auto m = manager(config);
        ChunkProcessor processor(source, hour);
        std::stop_source stop;
        std::atomic<int> started{0}, startedAfterStop{0}, sawStop{0};
        ChunkDecoder decode = [&](std::size_t, const ChunkRequest& r) {
            // Counted before this call can request the stop itself, so only windows that began
            // after an earlier request are included.
            if (stop.stop_requested()) ++startedAfterStop;
            // The caller gives up while the third window is being decoded.
            if (++started == 3) stop.request_stop();
            // A decoder polls the caller's token between its steps.
            if (base::isCancelled()) {
                ++sawStop;
                // Throws because the stop has been requested, so the return below is reached only
                // by windows that did not see it.
                base::checkCancellation();
            }
            return tokens({{HELLO, static_cast<int>(r.index) * 200}});
        };
        // The token is set for the current scope and is not an argument of process. The decoder
        // polls it through base::isCancelled(), so workers can notice the stop only if process
        // hands the token on to them.
        const base::StopTokenScope scope(stop.get_token());
        EXPECT_THROW(processor.process(*m, pool, decode, std::chrono::steady_clock::now(), {}),
                     base::CancellationError);
        // The window that saw the stop ends inside its decoding; no window
        // starts afterwards beyond those other workers had already begun.
        EXPECT_GE(sawStop.load(), 1);
        // One worker made the request, so at most the others can still begin a window: none with a
        // pool of 1, two with a pool of 3. The total is bound to 3 and 5 in the same way.
        EXPECT_LE(startedAfterStop.load(), static_cast<int>(pool) - 1);
        EXPECT_LE(started.load(), 3 + static_cast<int>(pool) - 1);
    }
}

TEST_F(ChunkDriverTest, WorkersDecodeConcurrentlyOnDistinctMembers) {
    ASRConfig config;
    config.seamGapRepair = false;
    auto m = manager(config);
    ArrayAudioSampleSource source(steadyTone(700000));
    ChunkProcessor processor(source, 700000);
    std::mutex mutex;
    std::condition_variable arrived;
    int waiting = 0, inFlight = 0, maxInFlight = 0;
    bool met = false;
    std::set<std::size_t> busy;
    bool workerShared = false;
    ChunkDecoder decode = [&](std::size_t worker, const ChunkRequest& r) {
        std::unique_lock lock(mutex);
        // insert reports false when the worker number is already in the set, meaning that two
        // chunks were using one pool member at once.
        workerShared |= !busy.insert(worker).second;
        maxInFlight = std::max(maxInFlight, ++inFlight);
        if (r.index < 2) {
            // The first two chunks wait for each other: they must run at once.
            ++waiting;
            arrived.notify_all();
            // Waiting releases the mutex, which lets the second chunk enter. The count never goes
            // down, so a thread that wakes late still finds the condition true. The time limit
            // turns a pool that runs chunks one after another into a failed check instead of a
            // hang.
            met |= arrived.wait_for(lock, std::chrono::seconds(20), [&] { return waiting >= 2; });
        }
        // The lock is held again after the wait, so the worker is marked free and the counter
        // lowered before another call can look at either.
        busy.erase(worker);
        --inFlight;
        return tokens({{HELLO, static_cast<int>(r.index) * 200}});
    };
    ASRResult r = processor.process(*m, 2, decode, std::chrono::steady_clock::now(), {});
    EXPECT_TRUE(met);
    EXPECT_EQ(maxInFlight, 2);
    EXPECT_FALSE(workerShared);
    // 700000 samples need four starts, the last at 622080, because a chunk from 414720 ends at
    // 654080. The words are 200 frames apart, too far to be taken for repeats at a seam.
    EXPECT_EQ(r.text, "hello hello hello hello");
}

TEST(SeamGaps, ThresholdFollowsTheLoudnessOfTheRecording) {
    struct Case {
        const char* name;
        float amplitude;
        float threshold;
    };
    // Results stay between 0.0005 and 0.008, and plain silence gets the upper limit instead of the
    // floor. The quiet tone would give 0.3 * 0.0001 / sqrt 2, about 0.00002, and is raised to the
    // floor; the loud one would give about 0.1 and is cut to the cap.
    for (Case c : {Case{"silence", 0.0f, 0.008f}, Case{"loud is capped", 0.5f, 0.008f},
                   Case{"quiet is floored", 0.0001f, 0.0005f}}) {
        SCOPED_TRACE(c.name);
        ArrayAudioSampleSource source(steadyTone(12800, c.amplitude));
        EXPECT_FLOAT_EQ(ChunkProcessor(source, 12800).adaptiveSpeechRmsThreshold(), c.threshold);
    }
    // In between: 0.3 of the 75th-percentile frame RMS (a tone of 0.01 has RMS 0.01 / sqrt 2).
    ArrayAudioSampleSource middle(steadyTone(12800, 0.01f));
    // The expected value is about 0.0021, clear of both limits. The tolerance is there because a
    // frame of 1280 samples does not hold a whole number of periods.
    EXPECT_NEAR(ChunkProcessor(middle, 12800).adaptiveSpeechRmsThreshold(), 0.3 * 0.01 / std::sqrt(2.0), 2e-5);
}

TEST(SeamGaps, SpeechBearingGapsAreDecodedAgain) {
    // Loud frames 100..106 (7 frames, 0.56 s) inside the gap 90..120.
    auto samples = std::vector<float>(400000, 0.0f);
    auto loud = steadyTone(7 * 1280);
    std::copy(loud.begin(), loud.end(), samples.begin() + 100 * 1280);
    ArrayAudioSampleSource source(samples);
    ChunkProcessor processor(source, 400000);
    const auto safe = ChunkProcessor::spliceSafeTokenIds(chunkVocabulary());

    struct Case {
        const char* name;
        std::vector<DecodedToken> input;
        std::vector<DecodedToken> decoded;
        std::string repaired;
    };
    // In the first case frames 90 and 119 lie on the edges of the gap and are dropped, while 91
    // and 118 are kept. In the second "the" at 95 is 6 frames after its anchor at 89 and goes, but
    // "mat" at 113 is 7 before 120 and stays. In the last case 1.5 s equals 18.75 frames and the
    // tokens are only 18 apart, so the decoder's "cat" never appears.
    const std::vector<Case> cases{
        {"tokens strictly inside the gap are inserted", tokens({{THE_LOWER, 89}, {MAT, 120}}),
         tokens({{EXTRA, 90}, {CAT, 91}, {SAT, 118}, {ON, 119}}), "_the@89 _cat@91 _sat@118 _mat@120"},
        {"a repeat of an anchor within 6 frames is dropped, at 7 it stays", tokens({{THE_LOWER, 89}, {MAT, 120}}),
         tokens({{THE_LOWER, 95}, {CAT, 100}, {MAT, 113}}), "_the@89 _cat@100 _mat@113 _mat@120"},
        {"pieces that only continue a word are dropped", tokens({{THE_LOWER, 89}, {MAT, 120}}),
         tokens({{S, 100}, {DOT, 101}}), "_the@89 _mat@120"},
        {"a gap one frame shorter than 1.5 s is left alone", tokens({{THE_LOWER, 89}, {MAT, 107}}),
         tokens({{CAT, 100}}), "_the@89 _mat@107"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ChunkRequest> requests;
        ChunkDecoder decode = [&](std::size_t, const ChunkRequest& r) {
            requests.push_back(r);
            return c.decoded;
        };
        EXPECT_EQ(show(processor.repairSeamGaps(c.input, decode, 1.5, 0.008f, safe, chunkVocabulary())), c.repaired);
    }

    // The window at the gap start finds nothing: the centred one is tried,
    // and the gap is never tried again.
    std::vector<int> offsets;
    ChunkDecoder empty = [&](std::size_t, const ChunkRequest& r) {
        offsets.push_back(r.globalFrameOffset);
        EXPECT_TRUE(r.seamRepair);
        return std::vector<DecodedToken>{};
    };
    processor.repairSeamGaps(tokens({{THE_LOWER, 89}, {MAT, 120}}), empty, 1.5, 0.008f, safe, chunkVocabulary());
    // The first window begins at the gap start, frame 90. The second is centred on the middle of
    // the gap, sample 134400, and begins half a chunk earlier at 14720, which is 11.5 frames and
    // is cut down to 11.
    EXPECT_EQ(offsets, (std::vector<int>{90, 11}));  // centred: (115200 + 153600) / 2 - 119680

    // A gap start is tried once per call, even when a later pass finds a
    // smaller gap with the same start.
    int calls = 0;
    ChunkDecoder changing = [&](std::size_t, const ChunkRequest&) {
        // "sat" at 112 leaves a gap from 90 to 112 that is still longer than 1.5 s and still holds
        // the loud frames. A second try at start 90 would insert "cat" at 100, so its absence
        // shows that the start was not used again.
        return ++calls == 1 ? tokens({{SAT, 112}}) : tokens({{CAT, 100}});
    };
    EXPECT_EQ(show(processor.repairSeamGaps(tokens({{THE_LOWER, 89}, {MAT, 120}}), changing, 1.5, 0.008f, safe,
                                            chunkVocabulary())),
              "_the@89 _sat@112 _mat@120");

    // Six loud frames are not enough speech.
    auto fewer = samples;
    // Silencing frame 106 leaves 100 to 105 loud, 0.48 s instead of 0.56 s.
    std::fill(fewer.begin() + 106 * 1280, fewer.begin() + 107 * 1280, 0.0f);
    ArrayAudioSampleSource quieter(fewer);
    // The empty decoder still records into this list, so the offsets of the earlier run must go
    // before the check that nothing was requested.
    offsets.clear();
    ChunkProcessor(quieter, 400000)
        .repairSeamGaps(tokens({{THE_LOWER, 89}, {MAT, 120}}), empty, 1.5, 0.008f, safe, chunkVocabulary());
    EXPECT_TRUE(offsets.empty());
}

TEST(DualDecode, ArbitrationRules) {
    using Stats = ChunkProcessor::ProbeStatistics;
    auto stats = [](float ratioB, float meanB, float ratioC, float agreement, float meanC) {
        Stats s;
        // The mean of A is fixed at 0.8, so the other means in the table can be read as a lead or
        // a deficit against it.
        s.meanA = 0.8f;
        s.ratioB = ratioB, s.meanB = meanB, s.ratioC = ratioC, s.agreement = agreement, s.meanC = meanC;
        return s;
    };
    struct Case {
        const char* name;
        Stats statistics;
        char choice;
    };
    const float inf = std::numeric_limits<float>::infinity();
    Stats nothing;
    // Minus infinity stands for a layout without probe tokens. B and C look confident here, yet A
    // must still win because there is nothing to compare them with.
    nothing.meanA = -inf, nothing.meanB = 0.9f, nothing.meanC = 0.9f;
    // C is taken with 1.2 times the tokens, agreement 0.8 and a mean 0.02 from A; agreement of 0.7
    // or a mean 0.04 away rules it out. B is taken with 0.8 of the tokens and a lead of 0.01, but
    // not with half the tokens, with as many as A, or with a lead of only 0.0005.
    const std::vector<Case> cases{
        {"C with more tokens, agreement and close confidence", stats(1, 0.8f, 1.2f, 0.8f, 0.82f), 'C'},
        {"C too far in confidence leaves it to B", stats(0.8f, 0.81f, 1.2f, 0.8f, 0.84f), 'B'},
        {"C with too little agreement", stats(1, 0.8f, 1.2f, 0.7f, 0.8f), 'A'},
        {"B far below A", stats(0.5f, 0.99f, 1, 1, 0.8f), 'A'},
        {"B barely more confident", stats(0.8f, 0.8005f, 1, 1, 0.8f), 'A'},
        {"B fewer tokens and more confident", stats(0.8f, 0.81f, 1, 1, 0.8f), 'B'},
        {"B as many tokens as A", stats(1, 0.99f, 1, 1, 0.8f), 'A'},
        {"no probe tokens in A", nothing, 'A'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChunkProcessor::arbitrate(c.statistics), c.choice);
    }
}

TEST_F(ChunkDriverTest, DualDecodeProbesThreeLayoutsAndDecodesTheRestOnOneWorker) {
    ASRConfig config;
    config.dualDecodeArbitration = true;
    auto m = manager(config);
    // A pause around frame 170 moves the silence-aligned second start off
    // the regular grid, so the regular layout is decoded separately.
    auto samples = steadyTone(900000);
    for (std::int64_t i = 169 * 1280; i < 171 * 1280; ++i) samples[static_cast<std::size_t>(i)] = 0.0f;
    ArrayAudioSampleSource source(samples);
    ChunkProcessor processor(source, 900000);
    std::vector<ChunkRequest> requests;
    // The regular layout hears more words, agreeing with the others.
    std::mutex mutex;
    ChunkDecoder decode = [&](std::size_t worker, const ChunkRequest& r) {
        std::lock_guard lock(mutex);
        // The call below offers two workers, but in this mode each window must be decoded on the
        // first.
        EXPECT_EQ(worker, 0u);
        requests.push_back(r);
        // Tokens are placed from the emit limit when there is one. B's window starts at 163 with
        // the limit at 170, so its words land on the same frames as those of A, whose window
        // starts at 170.
        int first = r.emitTokensAfterGlobalFrame.value_or(r.globalFrameOffset);
        auto list = tokens({{HELLO, first + 20}, {WORLD, first + 40}, {AGAIN, first + 60}});
        // 207360 / 1280 = 162 is the regular second start, which the pause moves to 170 in the
        // aligned layouts. Only the regular one therefore gets five words where the others get
        // three.
        if (r.globalFrameOffset == 162) {
            list.push_back({CAT, first + 80, 0.9f, 1});
            list.push_back({SAT, first + 90, 0.9f, 1});
        }
        return list;
    };
    std::vector<double> progress;
    ASRResult r =
        processor.process(*m, 2, decode, std::chrono::steady_clock::now(), [&](double v) { progress.push_back(v); });
    // Must stop the test when it fails, because the next lines index the first four requests.
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[0].globalFrameOffset, 0);
    EXPECT_EQ(requests[1].globalFrameOffset, 170) << "A's chunk 1 starts on the pause";
    EXPECT_EQ(requests[2].globalFrameOffset, 170 - 7) << "B adds a 0.56 s warm-up prefix";
    EXPECT_EQ(requests[2].emitTokensAfterGlobalFrame, 170);
    EXPECT_EQ(requests[3].globalFrameOffset, 162) << "C keeps the regular grid";
    // A window is identified by its start and its emit limit, with -1 for no limit. A failed
    // insert means that the same pair was decoded twice.
    std::set<std::pair<int, int>> windows;
    for (const ChunkRequest& q : requests)
        EXPECT_TRUE(windows.insert({q.globalFrameOffset, q.emitTokensAfterGlobalFrame.value_or(-1)}).second)
            << "a window identical to another is decoded once: " << q.globalFrameOffset;
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    EXPECT_NE(r.text.find("cat"), std::string::npos) << "the regular layout was chosen: " << r.text;
    ASSERT_TRUE(r.tokenTimings);
    for (std::size_t i = 1; i < r.tokenTimings->size(); ++i)
        EXPECT_LE((*r.tokenTimings)[i - 1].startTime, (*r.tokenTimings)[i].startTime);
}

TEST_F(ChunkDriverTest, LongRecordingsAndFilesTranscribeThroughTheModels) {
    // The scripted encoder speaks in a window's first frames: speech at the
    // start of the first two windows (the second begins one context frame
    // before its chunk start of 206080) gives "hello world." twice.
    auto samples = std::vector<float>(500000, 0.0f);
    auto speech = steadyTone(16000);
    // The second stretch starts at 206080 - 1280 = 204800, where the second window begins, so both
    // windows have sound in the frames for which the encoder has its script.
    for (std::size_t at : {0u, 204800u}) std::copy(speech.begin(), speech.end(), samples.begin() + at);

    ASRConfig config;
    // Mel context has to be asked for here: it gives the stride of 206080 on which the position of
    // the second stretch depends.
    config.melChunkContextOverride = true;
    config.parallelChunkConcurrency = 2;
    config.seamGapRepair = false;
    auto m = manager(config);
    auto state = TdtDecoderState::make(2);
    try {
        // Long audio needs the chunk processor. Until it is installed the call fails with an
        // error, and the same manager and state can be used again afterwards.
        m->transcribe(samples, state);
        FAIL();
    } catch (const ASRError& e) {
        EXPECT_STREQ(e.what(), "ASR processing failed: Long-audio chunk processing is not available");
    }
    installChunkProcessor(*m);
    ASRResult r = m->transcribe(samples, state);
    EXPECT_EQ(r.text, "hello world. hello world.");
    ASSERT_TRUE(r.tokenTimings);
    ASSERT_EQ(r.tokenTimings->size(), 6u);
    // Each window yields hello, world and the full stop, so index 3 is the second hello, expected
    // close to 12.8 s.
    EXPECT_NEAR((*r.tokenTimings)[3].startTime, 204800.0 / 16000 + 0.08, 0.2);
    for (std::size_t i = 1; i < r.tokenTimings->size(); ++i)
        EXPECT_LE((*r.tokenTimings)[i - 1].startTime, (*r.tokenTimings)[i].startTime);

    mlrt::testing::TempDir tmp;
    auto path = tmp.path() / "long.wav";
    {
        // The writer lives in a block of its own, so it is destroyed and the file finished before
        // it is read back. Samples are stored as 32-bit floats, which spares them the rounding of
        // an integer format.
        platform::AudioFileWriter writer(path, platform::AudioContainer::wav, platform::AudioEncoding::float32, 16000,
                                         1);
        writer.writeInterleaved(samples.data(), samples.size());
    }
    ASRResult fromFile = m->transcribeDiskBacked(path, state);
    EXPECT_EQ(fromFile.text, r.text);
}

}  // namespace
}  // namespace ossavin
