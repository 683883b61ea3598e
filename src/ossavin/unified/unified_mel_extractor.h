#pragma once
// One window of 16 kHz samples to the Unified encoder's two inputs: log-mel
// features normalised per mel bin over the valid frames ("mel", [1, nMels,
// totalFrames], zero past the valid frames) and the valid frame count
// ("mel_length", [1]). Stateless between windows; one caller at a time (the
// front end keeps scratch buffers).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "ossavin/shared/audio_mel_spectrogram.h"

namespace ossavin {

struct UnifiedMelExtractor {
    std::shared_ptr<AudioMelSpectrogram> mel;
    std::int64_t nMels = 0;
    std::int64_t hopLength = 160;
    std::int64_t windowSamples = 0;
    std::int64_t totalFrames = 0;

    // The front end both Unified recognisers use: 16 kHz, 512-point FFT,
    // hop 160, window 400 (symmetric Hann), pre-emphasis 0.97, log floor
    // 2^-24 added before the logarithm.
    static UnifiedMelExtractor make(std::int64_t nMels, std::int64_t windowSamples);

    struct Features {
        mlrt::MultiArray mel;     // Float32 [1, nMels, totalFrames]
        mlrt::MultiArray length;  // Int32 [1]
        std::int64_t validFrames = 0;
    };
    // `window` holds exactly windowSamples samples, the real audio first;
    // `validCount` of them are real. Throws std::invalid_argument otherwise.
    Features features(std::span<const float> window, std::int64_t validCount) const;

    // Per bin over the first validFrames frames of a frame-major array:
    // (x − mean) / (sample standard deviation + 1e-5), every later frame 0.
    static void normalizePerFeature(std::vector<float>& flat, std::int64_t nMels, std::int64_t frames,
                                    std::int64_t validFrames);
};

}  // namespace ossavin
