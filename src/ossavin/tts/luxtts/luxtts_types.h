#pragma once
// What every piece of the LuxTTS engine shares: its fixed numbers, its one
// error type and the record a synthesis returns.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace ossavin {

namespace LuxTtsConstants {
inline constexpr int melSampleRate = 24000;     // prompt audio and mel front end
inline constexpr int outputSampleRate = 48000;  // synthesized audio
inline constexpr int nFFT = 1024;               // FFT size and window length of the mel front end
inline constexpr int hopLength = 256;           // mel hop in 24 kHz samples
inline constexpr int nMels = 100;
inline constexpr float logMelFloor = 1e-7f;  // floor before the logarithm; ln of it pads the vocoder
inline constexpr float featScale = 0.1f;     // log-mel values to decoder features
inline constexpr int maxTokens = 256;        // text encoder length; the last slot is the pad slot
inline constexpr int maxFrames = 1024;       // decoder length; the largest features length
inline constexpr int featDim = 100;          // values per feature frame and per token embedding
inline constexpr int numSteps = 4;           // Euler steps of the flow-matching decoder
inline constexpr double tShift = 0.5;        // time-step shift of the schedule
inline constexpr float guidanceScale = 3.0f;
inline constexpr float defaultSpeed = 1.0f;
inline constexpr float targetRms = 0.1f;                 // a quieter prompt is raised to this RMS
inline constexpr double maxPromptSeconds = 5.0;          // longer prompts are cut to their first 5 s
inline constexpr std::size_t maxPromptSamples = 120000;  // 5 s at 24 kHz
inline constexpr std::array<int, 2> vocoderBuckets{282, 555};
inline constexpr int hop48k = 512;  // output samples per generated frame
inline constexpr std::uint64_t defaultSeed = 42;
}  // namespace LuxTtsConstants

struct LuxTtsSynthesisResult {
    std::vector<float> samples;  // mono, 48 kHz, each within [-1, 1]
    int sampleRate = LuxTtsConstants::outputSampleRate;
    int promptFrames = 0;     // mel frames of the (cut) prompt
    int generatedFrames = 0;  // frames generated for the text
    int featuresLength = 0;   // promptFrames + generatedFrames
};

class LuxTtsError : public base::Error {
public:
    enum class Kind {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        tokenizerFailed,
        invalidPromptAudio,
        inputTooLong,
        degenerateDuration,
        inferenceFailed,
        notInitialized
    };

    // "LuxTTS model download failed: <detail>"
    static LuxTtsError downloadFailed(const std::string& detail);
    // "LuxTTS model file not found: <file>"
    static LuxTtsError modelFileNotFound(const std::string& file);
    // "LuxTTS model <file> failed to load: <underlying>"
    static LuxTtsError corruptedModel(const std::string& file, const std::string& underlying);
    // "LuxTTS tokenizer failure: <detail>"
    static LuxTtsError tokenizerFailed(const std::string& detail);
    // "LuxTTS prompt audio invalid: <detail>"
    static LuxTtsError invalidPromptAudio(const std::string& detail);
    // "LuxTTS input exceeds the fixed model shape bucket: <detail>"
    static LuxTtsError inputTooLong(const std::string& detail);
    // Fewer feature frames than tokens: every frame would fall on the pad slot.
    static LuxTtsError degenerateDuration(std::int64_t featuresLength, std::int64_t tokensCount);
    // "LuxTTS inference failed at <stage>: <underlying>"
    static LuxTtsError inferenceFailed(const std::string& stage, const std::string& underlying);
    // "LuxTTS is not initialized. Call initialize() first."
    static LuxTtsError notInitialized();

    Kind kind() const noexcept { return kind_; }
    // The case's text payload (file name, stage or detail); empty for the
    // cases without one.
    const std::string& payload() const noexcept { return payload_; }

private:
    LuxTtsError(Kind kind, const std::string& message, std::string payload);
    Kind kind_;
    std::string payload_;
};

}  // namespace ossavin
