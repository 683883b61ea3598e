/*
 * Synthesises a cue in three steps: render sums the tones into mono samples and fades their tail,
 * normalize fixes the level as render's last step, and makeBuffer copies the result to two
 * channels. The rate given to render does not travel with the samples: makeBuffer stamps the
 * buffer with the class constant, so samples meant for it have to be rendered at that rate.
 */
#include "app/delivery/recording_cue_synthesizer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vantoril::app {

const std::vector<RecordingCueTone>& RecordingCueSynthesizer::startTones() {
    static const std::vector<RecordingCueTone> tones = {{523.25, 0, 1.0}, {783.99, 0.095, 0.92}};
    return tones;
}

const std::vector<RecordingCueTone>& RecordingCueSynthesizer::stopTones() {
    static const std::vector<RecordingCueTone> tones = {{783.99, 0, 0.88}, {523.25, 0.095, 1.0}};
    return tones;
}

std::vector<float> RecordingCueSynthesizer::render(std::span<const RecordingCueTone> tones, double rate) {
    constexpr double pi = std::numbers::pi;
    // At 48000 this is 24000 samples. A zero or negative rate gives none, and the empty vector
    // then passes through every later step unchanged.
    const auto n = static_cast<std::size_t>(std::max(0.0, std::floor(rate * 0.5)));
    std::vector<float> samples(n, 0.0f);
    for (const RecordingCueTone& tone : tones) {
        const auto s0 = static_cast<std::size_t>(std::max(0.0, std::floor(rate * tone.start)));
        if (s0 >= n) continue;
        const double w = 2 * pi * tone.frequency;
        for (std::size_t j = s0; j < n; ++j) {
            // Time restarts at zero for each tone, so its attack and decay begin at its own onset,
            // while the sum lets an earlier tone ring on beneath it.
            const double t = static_cast<double>(j - s0) / rate;
            const double wave = std::sin(w * t) + 0.22 * std::sin(2 * w * t) + 0.06 * std::sin(3 * w * t);
            const double attack = t < 0.006 ? (1 - std::cos(pi * t / 0.006)) / 2 : 1.0;
            const double decay = std::exp(-t / 0.085);
            samples[j] += static_cast<float>(wave * decay * attack * tone.gain);
        }
    }
    const std::size_t fade = std::min(n, static_cast<std::size_t>(std::max(0.0, std::floor(rate * 0.06))));
    for (std::size_t i = 0; i < fade; ++i) {
        // Counting from i + 1 makes the last factor (1 + cos(pi)) / 2 = 0, so the cue ends in
        // silence without a click.
        const double factor = (1 + std::cos(pi * static_cast<double>(i + 1) / static_cast<double>(fade))) / 2;
        float& sample = samples[n - fade + i];
        sample = static_cast<float>(sample * factor);
    }
    normalize(samples);
    return samples;
}

void RecordingCueSynthesizer::normalize(std::vector<float>& samples) {
    float peak = 0;
    for (float sample : samples) peak = std::max(peak, std::fabs(sample));
    // Silent or empty input leaves the peak at 0, and the division below would turn the scale into
    // infinity.
    if (!(peak > 0)) return;
    const float scale = 0.3f / peak;
    for (float& sample : samples) sample *= scale;
}

std::shared_ptr<const RecordingCueBuffer> RecordingCueSynthesizer::makeBuffer(const std::vector<float>& samples) {
    if (samples.empty()) return nullptr;
    auto buffer = std::make_shared<RecordingCueBuffer>();
    buffer->sampleRate = sampleRate;
    buffer->channels = 2;
    buffer->frameCount = samples.size();
    buffer->interleaved.reserve(samples.size() * 2);
    for (float sample : samples) {
        buffer->interleaved.push_back(sample);
        buffer->interleaved.push_back(sample);
    }
    return buffer;
}

}  // namespace vantoril::app
