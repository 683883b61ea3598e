#pragma once
// The StyleTTS2 engine's fixed numbers and its one error type. Each error
// case has one fixed English message built from its data (integers in plain
// decimal); the message is what() and the only text of the error.

#include <array>
#include <cstdint>
#include <string>

#include "base/error/error.h"

namespace ossavin {

namespace StyleTTS2Constants {
inline constexpr int sampleRate = 24000;
inline constexpr int hopSamples = 300;
// Samples cut from the end of every pipeline result.
inline constexpr int tailTrimSamples = 50;
// Token length of the default BERT and sampler models; longer lists use a bucket.
inline constexpr int defaultBertTokens = 57;
// Token lengths of the bucket models, in the order they are tried.
inline constexpr std::array<int, 3> bucketTokenSizes{64, 128, 256};
// The longest phoneme chunk the manager sends: with the leading pad id it
// makes at most the largest bucket's 256 ids.
inline constexpr int maxPhonemeChunkChars = bucketTokenSizes.back() - 1;
inline constexpr int melNFFT = 2048;
inline constexpr int melWinLength = 1200;
inline constexpr int melHopLength = 300;
inline constexpr int melNMels = 80;
// The mel filterbank is laid out as if the audio were sampled at 16 kHz.
inline constexpr int melFilterSampleRate = 16000;
inline constexpr float melLogMean = -4.0f;
inline constexpr float melLogStd = 4.0f;
inline constexpr float melLogEpsilon = 0.00001f;
inline constexpr int diffusionSteps = 5;
inline constexpr double sigmaMin = 0.0001;
inline constexpr double sigmaMax = 3.0;
inline constexpr double rhoSchedule = 9.0;
// Weight of the predicted style in the acoustic (alpha) and prosodic (beta)
// halves of the style vector; the reference gets the rest.
inline constexpr float defaultAlpha = 0.3f;
inline constexpr float defaultBeta = 0.7f;
inline constexpr int styleDim = 256;
inline constexpr int refSplit = 128;
inline constexpr bool applyHifiganAsrShift = true;
// The most acoustic frames one pipeline call may align (about 205 s of
// speech at 12.5 ms a frame); durations beyond it are refused before the
// alignment matrix is made.
inline constexpr std::int64_t maxTotalFrames = 16384;
// The most reference audio read from a file, in seconds at 24 kHz: a voice
// needs a few seconds, and the spectrogram of a longer file only costs time
// and memory. Reading stops there; the rest of the file is never decoded.
inline constexpr double maxReferenceSeconds = 30.0;
}  // namespace StyleTTS2Constants

class StyleTTS2Error : public base::Error {
public:
    // Declaration order; the numeric code of each case is its position.
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedReferenceAudio,
        textTooLong,
        noBucketAvailable,
        phonemizationFailed,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
    };

    // "StyleTTS2 model file not found: <name>"
    static StyleTTS2Error modelFileNotFound(const std::string& fileName);
    // "StyleTTS2 model appears corrupted: <name> (<underlying>)"
    static StyleTTS2Error corruptedModel(const std::string& fileName, const std::string& underlying);
    // "StyleTTS2 download failed: <message>"
    static StyleTTS2Error downloadFailed(const std::string& message);
    // "StyleTTS2 reference audio could not be loaded: <message>"
    static StyleTTS2Error unsupportedReferenceAudio(const std::string& message);
    // "Text produced <n> tokens; StyleTTS2 max bucket holds <max>."
    static StyleTTS2Error textTooLong(std::int64_t tokenCount, std::int64_t maxLength);
    // "No StyleTTS2 token-axis bucket fits <n> tokens (max bucket = 256)."
    static StyleTTS2Error noBucketAvailable(std::int64_t tokenCount);
    // "StyleTTS2 phonemization failed: <message>"
    static StyleTTS2Error phonemizationFailed(const std::string& message);
    // "StyleTTS2 <stage> inference failed: <underlying>"
    static StyleTTS2Error inferenceFailed(const std::string& stage, const std::string& underlying);
    // "StyleTTS2 <stage> tensor shape mismatch: expected <expected>, got <got>"
    static StyleTTS2Error invalidTensorShape(const std::string& stage, const std::string& expected,
                                             const std::string& got);
    // "StyleTTS2 manager has not been initialized. Call initialize() first."
    static StyleTTS2Error notInitialized();

    Kind kind() const noexcept { return kind_; }

private:
    StyleTTS2Error(Kind kind, const std::string& message);
    Kind kind_;
};

}  // namespace ossavin
