#include "ossavin/asr/streaming/nemotron_mel_extractor.h"

namespace ossavin {

AudioMelSpectrogram::Options NemotronMelExtractor::options(int melFeatures) {
    AudioMelSpectrogram::Options options;
    options.sampleRate = 16000;
    options.nMels = melFeatures;
    options.nFFT = 512;
    options.hopLength = 160;
    options.winLength = 400;
    options.preemph = 0.97f;
    options.padTo = 1;
    options.logFloor = 5.9604645e-08f;
    options.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
    options.windowPeriodic = false;
    return options;
}

NemotronMelExtractor NemotronMelExtractor::make(int melFeatures) {
    NemotronMelExtractor extractor;
    extractor.mel = std::make_shared<AudioMelSpectrogram>(options(melFeatures));
    extractor.nMels = melFeatures;
    return extractor;
}

mlrt::MultiArray NemotronMelExtractor::melSpectrogram(std::span<const float> samples) const {
    if (samples.empty()) return mlrt::MultiArray({1, nMels, 1}, mlrt::MultiArrayDataType::Float32);
    const auto flat = mel->computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    const std::int64_t frames = flat.numFrames;
    mlrt::MultiArray out({1, nMels, frames}, mlrt::MultiArrayDataType::Float32);
    float* dst = out.dataAs<float>();
    // Time-major in, channel-major out.
    for (std::int64_t t = 0; t < frames; ++t)
        for (int m = 0; m < nMels; ++m)
            dst[static_cast<std::size_t>(m) * frames + t] = flat.mel[static_cast<std::size_t>(t) * nMels + m];
    return out;
}

}  // namespace ossavin
