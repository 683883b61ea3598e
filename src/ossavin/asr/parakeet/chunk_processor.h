#pragma once
// Decoding of recordings longer than one model window: overlapping chunks are
// laid over the audio, decoded on a pool of recognisers that share one model
// set, and their timed token lists are merged across each overlap.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "ossavin/asr/parakeet/asr_manager.h"
#include "ossavin/asr/parakeet/asr_types.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_sample_source.h"

namespace ossavin {

// One decoded token; `timestamp` is an encoder frame of the whole recording.
struct DecodedToken {
    int token = 0;
    int timestamp = 0;
    float confidence = 0.0f;
    int duration = 0;
    bool operator==(const DecodedToken&) const = default;
};

struct ChunkStartDecision {
    std::int64_t start = 0;
    bool useWarmupPrefix = false;
    bool operator==(const ChunkStartDecision&) const = default;
};

struct ChunkLayout {
    std::int64_t chunkSamples = 0;
    std::int64_t strideSamples = 0;
    std::int64_t melContextSamples = 0;
    std::int64_t warmupPrefixSamples = 0;
    bool operator==(const ChunkLayout&) const = default;
};

// One chunk as the driver hands it to a decoder: the samples to decode
// (already read, not yet padded) and where they sit in the recording.
struct ChunkRequest {
    std::size_t index = 0;
    std::vector<float> samples;
    std::int64_t contextSamples = 0;
    int globalFrameOffset = 0;
    bool isLastChunk = false;
    std::optional<int> emitTokensAfterGlobalFrame;  // set when a warm-up prefix leads the chunk
    bool seamRepair = false;                        // a window decoded again over a silent-looking gap
};

// Decodes one chunk on pool member `worker`. Calls with distinct workers run
// concurrently.
using ChunkDecoder = std::function<std::vector<DecodedToken>(std::size_t worker, const ChunkRequest&)>;

using SpliceSafeIds = std::optional<std::set<int>>;
using CaseVariantIds = std::optional<std::map<int, int>>;

class ChunkProcessor {
public:
    static constexpr std::int64_t modelWindowSamples = 240000;
    static constexpr std::int64_t frameSamples = 1280;
    static constexpr std::int64_t windowGuardSamples = 160;

    ChunkProcessor(const AudioSampleSource& sampleSource, std::int64_t totalSamples, double overlapSeconds = 2.0,
                   std::int64_t melContextSamples = 1280, std::int64_t noMelWarmupPrefixFrames = 0);

    // --- Layout ------------------------------------------------------------
    ChunkLayout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
    std::vector<ChunkStartDecision> regularChunkStarts(std::int64_t strideSamples) const;
    std::vector<ChunkStartDecision> silenceAlignedChunkStarts(std::int64_t chunkSamples, std::int64_t strideSamples,
                                                              bool canUseWarmupPrefix) const;
    // End of the last 80 ms block holding sound; the full length when quiet.
    std::int64_t speechEndSamples() const;

    // --- Merging -----------------------------------------------------------
    std::vector<DecodedToken> mergeChunks(const std::vector<DecodedToken>& left, const std::vector<DecodedToken>& right,
                                          const SpliceSafeIds& spliceSafeTokenIds,
                                          const CaseVariantIds& caseVariantIds) const;
    static SpliceSafeIds spliceSafeTokenIds(const Vocabulary& vocabulary);
    static CaseVariantIds caseVariantCanonicalIds(const Vocabulary& vocabulary);
    static std::vector<DecodedToken> enforceMonotonicTimestamps(std::vector<DecodedToken> tokens);
    // Drops one of two neighbouring case-variant words near a seam ("the The").
    std::vector<DecodedToken> collapseSeamWordDuplicates(const std::vector<DecodedToken>& tokens,
                                                         const Vocabulary& vocabulary) const;

    // --- Seam gaps ---------------------------------------------------------
    // A speech threshold from the loudness of the whole recording.
    float adaptiveSpeechRmsThreshold() const;
    // Seconds of frames louder than `threshold` in [from, to).
    double speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold) const;
    // Decodes windows again (on worker 0 of `decode`) over speech-bearing
    // gaps of the merged list and inserts the tokens found inside them.
    std::vector<DecodedToken> repairSeamGaps(std::vector<DecodedToken> tokens, const ChunkDecoder& decode,
                                             double minGapSeconds, float speechRmsThreshold,
                                             const SpliceSafeIds& spliceSafeTokenIds,
                                             const Vocabulary& vocabulary) const;

    // --- Dual decode -------------------------------------------------------
    struct ProbeStatistics {
        int countA = 0, countB = 0, countC = 0;
        float meanA = 0, meanB = 0, meanC = 0;
        float ratioB = 1, ratioC = 1, agreement = 1;
    };
    // 'A' (silence-aligned starts), 'B' (with warm-up prefixes) or 'C'
    // (regular starts) from the probe statistics.
    static char arbitrate(const ProbeStatistics& statistics);
    // Probes the first chunks under three layouts, picks one and decodes the
    // rest of the recording under it, one chunk after another on worker 0.
    ASRResult processWithDualDecodeArbitration(AsrManager& manager, const ChunkDecoder& decode,
                                               std::chrono::steady_clock::time_point startTime,
                                               const std::function<void(double)>& progressHandler) const;

    // --- Driving -----------------------------------------------------------
    // Decodes the recording with `manager`'s settings; `decode` runs each
    // chunk on one of `poolSize` workers. The first failing chunk stops the
    // scheduling of further chunks; running ones are awaited and its error is
    // thrown.
    ASRResult process(AsrManager& manager, std::size_t poolSize, const ChunkDecoder& decode,
                      std::chrono::steady_clock::time_point startTime,
                      const std::function<void(double)>& progressHandler) const;
    // The same over a pool of recognisers sharing `manager`'s loaded models.
    ASRResult process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                      const std::function<void(double)>& progressHandler, std::optional<Language> language) const;

    const AudioSampleSource& sampleSource() const noexcept { return source_; }
    std::int64_t totalSamples() const noexcept { return totalSamples_; }
    double overlapSeconds() const noexcept { return overlapSeconds_; }

private:
    std::vector<float> read(std::int64_t offset, std::int64_t count) const;
    std::int64_t strideSamplesFor(std::int64_t chunkSamples) const;
    float boundaryEnergyScore(std::int64_t centre, std::int64_t halfWindow) const;
    bool shouldUseWarmupPrefix(std::int64_t position) const;
    std::vector<DecodedToken> decodeOneChunk(std::int64_t chunkStart, std::int64_t chunkSamples,
                                             std::int64_t warmupSamples, std::int64_t speechEnd,
                                             const ChunkDecoder& decode) const;
    ASRResult buildResult(AsrManager& manager, const std::vector<DecodedToken>& tokens,
                          std::chrono::steady_clock::time_point startTime) const;

    const AudioSampleSource& source_;
    std::int64_t totalSamples_;
    AppLogger logger_;
    double overlapSeconds_;
    std::int64_t melContextSamples_;
    std::int64_t noMelWarmupPrefixFrames_;
};

// Makes `manager` transcribe long and disk-backed inputs through chunking.
void installChunkProcessor(AsrManager& manager);

}  // namespace ossavin
