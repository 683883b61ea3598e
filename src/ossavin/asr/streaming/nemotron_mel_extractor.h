#pragma once
// The log-mel front end of the Nemotron streaming encoders: 512-point frames
// every 160 samples with a centred 400-sample symmetric Hann window,
// pre-emphasis 0.97, zero centre padding, Slaney mel bands from 0 to
// 8000 Hz, ln(energy + 2^-24), no normalisation. Every call starts from
// silence before its first sample.
//
// Not thread-safe: the shared spectrogram's scratch buffers serve one caller
// at a time.

#include <cstdint>
#include <memory>
#include <span>

#include "mlrt/array/multi_array.h"
#include "ossavin/shared/audio_mel_spectrogram.h"

namespace ossavin {

struct NemotronMelExtractor {
    std::shared_ptr<AudioMelSpectrogram> mel;
    int nMels = 128;
    int hopLength = 160;

    // The front end's settings for `melFeatures` bands; the end-of-utterance
    // encoder reads the same front end.
    static AudioMelSpectrogram::Options options(int melFeatures);
    static NemotronMelExtractor make(int melFeatures);

    // [1, nMels, T] float, channel-major, T = (N + 112) / 160 + 1; an empty
    // input gives one frame of zeros.
    mlrt::MultiArray melSpectrogram(std::span<const float> samples) const;
};

}  // namespace ossavin
