/*
 * Turns samples into the encoder's mel input by running the shared spectrogram and transposing its
 * flat output. make() builds the spectrogram and must run before melSpectrogram() gets any
 * samples, since `mel` starts out null.
 */
#include "ossavin/asr/streaming/nemotron_mel_extractor.h"

namespace ossavin {

AudioMelSpectrogram::Options NemotronMelExtractor::options(int melFeatures) {
    // The spectrogram's defaults are this front end's settings.
    AudioMelSpectrogram::Options options;
    options.nMels = melFeatures;
    return options;
}

NemotronMelExtractor NemotronMelExtractor::make(int melFeatures) {
    NemotronMelExtractor extractor;
    extractor.mel = std::make_shared<AudioMelSpectrogram>(options(melFeatures));
    // Must equal the spectrogram's band count, because the transpose uses it as the row stride.
    extractor.nMels = melFeatures;
    return extractor;
}

mlrt::MultiArray NemotronMelExtractor::melSpectrogram(std::span<const float> samples) const {
    if (samples.empty()) return mlrt::MultiArray({1, nMels, 1}, mlrt::MultiArrayDataType::Float32);
    const auto flat = mel->computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    const std::int64_t frames = flat.numFrames;
    mlrt::MultiArray out({1, nMels, frames}, mlrt::MultiArrayDataType::Float32);
    // With 128 bands and 101 frames, band 2 of frame 5 moves from 5 * 128 + 2 = 642 to 2 * 101 + 5
    // = 207.
    float* dst = out.dataAs<float>();
    // Time-major in, channel-major out.
    for (std::int64_t t = 0; t < frames; ++t)
        for (int m = 0; m < nMels; ++m)
            dst[static_cast<std::size_t>(m) * frames + t] = flat.mel[static_cast<std::size_t>(t) * nMels + m];
    return out;
}

}  // namespace ossavin
