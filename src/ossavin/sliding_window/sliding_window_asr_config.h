#pragma once
// Window geometry and confirmation rule of the sliding-window recogniser,
// and the update it publishes for every decoded window.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ossavin/asr/parakeet/asr_types.h"
#include "ossavin/asr/parakeet/tdt_config.h"
#include "ossavin/shared/token_language_filter.h"

namespace ossavin {

struct SlidingWindowAsrConfig {
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t maxWindowSamples = 240000;  // the model's input of 15 s

    double chunkSeconds = 11.0;               // centre of each window; also the step between windows
    double hypothesisChunkSeconds = 2.0;      // stored only
    double leftContextSeconds = 2.0;          // audio before the centre that each window decodes too
    double rightContextSeconds = 2.0;         // audio after the centre that regular windows wait for
    double minContextForConfirmation = 10.0;  // seconds received before any window may be confirmed
    double confirmationThreshold = 0.85;      // lowest window confidence that confirms
    std::optional<TdtConfig> tdtConfig;
    std::optional<Language> language;

    static SlidingWindowAsrConfig defaultConfig();
    static SlidingWindowAsrConfig streaming();
    // Chunk `chunkDuration`, hypothesis chunk min(chunkDuration / 2, 1), 2 s
    // contexts, 10 s minimum context.
    static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

    SlidingWindowAsrConfig applying(std::optional<TdtConfig> tdt) const;
    SlidingWindowAsrConfig applying(std::optional<Language> hint) const;

    // Sample counts of the three parts (each truncated toward zero); only
    // meaningful for a configuration that validate() accepts.
    std::int64_t chunkSamples() const;
    std::int64_t leftContextSamples() const;
    std::int64_t rightContextSamples() const;
    std::int64_t windowSamples() const;
    ASRConfig asrConfig() const;
    // Throws SlidingWindowAsrError::invalidConfiguration when the window is
    // larger than the model's input, when a duration is not finite, when a
    // context is negative or when the chunk holds less than one sample.
    void validate() const;

    bool operator==(const SlidingWindowAsrConfig&) const = default;
};

// One decoded window as published to the caller.
struct SlidingWindowTranscriptionUpdate {
    std::string text;  // this window's text only
    bool isConfirmed = false;
    float confidence = 0;
    std::chrono::system_clock::time_point timestamp;
    std::vector<int> tokenIds;
    std::vector<TokenTiming> tokenTimings;  // seconds from the start of the stream
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    std::vector<std::string> tokens() const;
};

}  // namespace ossavin
