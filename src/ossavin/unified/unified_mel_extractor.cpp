/*
 * Computes the encoder's mel input for a window of fixed size. make sets up the front end and the
 * frame count; features then runs the whole window through it, normalises each mel bin over the
 * frames backed by real audio and rearranges the values from frame-major to bin-major order.
 * Copies of an extractor share one front end through the shared pointer.
 */
#include "ossavin/unified/unified_mel_extractor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ossavin {

UnifiedMelExtractor UnifiedMelExtractor::make(std::int64_t nMels, std::int64_t windowSamples) {
    AudioMelSpectrogram::Options options;
    options.sampleRate = 16000;
    options.nMels = static_cast<int>(nMels);
    options.nFFT = 512;
    options.hopLength = 160;
    options.winLength = 400;
    options.preemph = 0.97f;
    options.padTo = 1;
    options.logFloor = 5.9604645e-08f;
    options.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
    options.windowPeriodic = false;
    UnifiedMelExtractor extractor;
    extractor.mel = std::make_shared<AudioMelSpectrogram>(options);
    extractor.nMels = nMels;
    extractor.hopLength = 160;
    extractor.windowSamples = windowSamples;
    // Centred frames number one more than the whole hops: 16000 samples make 16000 / 160 + 1 = 101
    // frames.
    extractor.totalFrames = windowSamples / 160 + 1;
    return extractor;
}

UnifiedMelExtractor::Features UnifiedMelExtractor::features(std::span<const float> window,
                                                            std::int64_t validCount) const {
    if (static_cast<std::int64_t>(window.size()) != windowSamples)
        throw std::invalid_argument("UnifiedMelExtractor: the window must hold exactly windowSamples samples");
    if (validCount < 0 || validCount > windowSamples)
        throw std::invalid_argument("UnifiedMelExtractor: validCount outside the window");
    auto flat = mel->computeFlatTransposed(window, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                           static_cast<int>(totalFrames));
    std::vector<float>& values = flat.mel;
    // Guarantees the size that the loops below index, with zeros for any frames the front end did
    // not return.
    values.resize(static_cast<std::size_t>(totalFrames * nMels), 0.0f);
    // Rounds down, so a partial hop does not count: 1000 real samples give 6 valid frames.
    const std::int64_t validFrames = std::min(totalFrames, validCount / hopLength);
    normalizePerFeature(values, nMels, totalFrames, validFrames);

    Features out;
    out.mel = mlrt::MultiArray({1, nMels, totalFrames}, mlrt::MultiArrayDataType::Float32);
    float* dst = out.mel.dataAs<float>();
    // Moves bin m of frame j from j * nMels + m to m * totalFrames + j: with 80 bins and 101
    // frames, j = 2 and m = 3 go from 163 to 305.
    for (std::int64_t j = 0; j < totalFrames; ++j)
        for (std::int64_t m = 0; m < nMels; ++m)
            dst[m * totalFrames + j] = values[static_cast<std::size_t>(j * nMels + m)];
    out.length = mlrt::MultiArray({1}, mlrt::MultiArrayDataType::Int32);
    out.length.dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(validFrames);
    out.validFrames = validFrames;
    return out;
}

void UnifiedMelExtractor::normalizePerFeature(std::vector<float>& flat, std::int64_t nMels, std::int64_t frames,
                                              std::int64_t validFrames) {
    const std::int64_t n = validFrames;
    if (n < 1) {
        std::fill(flat.begin(), flat.end(), 0.0f);
        return;
    }
    // For a single frame n - 1 would be zero; dividing by 1 instead makes that frame come out as
    // 0.
    const float divisor = n > 1 ? static_cast<float>(n - 1) : 1.0f;
    for (std::int64_t m = 0; m < nMels; ++m) {
        auto at = [&](std::int64_t j) -> float& { return flat[static_cast<std::size_t>(j * nMels + m)]; };
        float sum = 0.0f;
        for (std::int64_t j = 0; j < n; ++j) sum += at(j);
        const float mean = sum / static_cast<float>(n);
        float squares = 0.0f;
        for (std::int64_t j = 0; j < n; ++j) {
            const float d = at(j) - mean;
            squares += d * d;
        }
        // Values 1 and 3 have mean 2 and deviation about 1.414, so they become about -0.707 and
        // 0.707. The small addend keeps a constant bin from dividing by zero.
        const float scale = std::sqrt(squares / divisor) + 0.00001f;
        for (std::int64_t j = 0; j < frames; ++j) at(j) = j < n ? (at(j) - mean) / scale : 0.0f;
    }
}

}  // namespace ossavin
