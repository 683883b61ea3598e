#pragma once
// Values the recognisers exchange with their callers: the recognition
// manager's configuration, the result with its per-token timings, and the
// word timings derived from those.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json/json.h"
#include "ossavin/asr/parakeet/tdt_config.h"
#include "ossavin/shared/asr_performance_metrics.h"

namespace ossavin {

// Token id -> vocabulary piece.
using Vocabulary = std::unordered_map<int, std::string>;

struct ASRConfig {
    std::int64_t sampleRate = 16000;
    TdtConfig tdtConfig = TdtConfig::defaultConfig();
    std::int64_t encoderHiddenSize = 1024;
    std::int64_t parallelChunkConcurrency = 4;  // never below 1
    bool streamingEnabled = true;
    std::int64_t streamingThreshold = 480000;  // samples
    std::optional<bool> melChunkContextOverride;
    bool dualDecodeArbitration = false;
    bool seamGapRepair = true;
    double seamGapRepairMinGapSeconds = 1.5;  // never below 0.5

    // Stores max(1, parallelChunkConcurrency) and max(0.5, seamGapRepairMinGapSeconds).
    static ASRConfig make(std::int64_t sampleRate, TdtConfig tdtConfig, std::int64_t encoderHiddenSize,
                          std::int64_t parallelChunkConcurrency, bool streamingEnabled, std::int64_t streamingThreshold,
                          std::optional<bool> melChunkContext, bool dualDecodeArbitration, bool seamGapRepair,
                          double seamGapRepairMinGapSeconds);
    static const ASRConfig& defaultConfig();

    // The override when given, otherwise true.
    bool melChunkContext() const noexcept { return melChunkContextOverride.value_or(true); }

    bool operator==(const ASRConfig&) const = default;
};

struct TokenTiming {
    std::string token;  // vocabulary piece; a word start begins with "▁"
    std::int64_t tokenId = 0;
    double startTime = 0;  // seconds from the start of the audio
    double endTime = 0;
    float confidence = 0;

    bool operator==(const TokenTiming&) const = default;
    static TokenTiming decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;
};

struct WordTiming {
    std::string word;
    double startTime = 0;
    double endTime = 0;

    bool operator==(const WordTiming&) const = default;
    static WordTiming decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;
};

struct ASRResult {
    std::string text;
    float confidence = 0;
    double duration = 0;        // seconds of audio
    double processingTime = 0;  // wall-clock seconds
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    // duration / processingTime in single precision; no guard against 0.
    float rtfx() const noexcept;
    ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied) const;

    bool operator==(const ASRResult&) const = default;
    static ASRResult decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;
};

// Groups token pieces into words: a piece starting with "▁" or a space starts
// a word, other pieces continue it; "<blank>", "<pad>" and empty pieces are
// skipped without ending the word.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

// Seconds from a steady-clock mark until now: the processing times results
// report.
double secondsElapsedSince(std::chrono::steady_clock::time_point mark);

}  // namespace ossavin
