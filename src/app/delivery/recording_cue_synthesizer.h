#pragma once
// The two-note chimes that mark the start (rising) and the stop (falling)
// of a recording, synthesised once at start-up rather than loaded from files.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace vantoril::app {

// A ready-made cue: the same samples on both channels, interleaved.
struct RecordingCueBuffer {
    double sampleRate = 0;
    unsigned channels = 0;
    std::size_t frameCount = 0;
    std::vector<float> interleaved;

    double duration() const { return sampleRate > 0 ? static_cast<double>(frameCount) / sampleRate : 0; }
};

struct RecordingCueTone {
    double frequency = 0;  // hertz
    double start = 0;      // seconds from the beginning of the cue
    double gain = 0;       // relative amplitude
};

struct RecordingCueSynthesizer {
    RecordingCueSynthesizer() = delete;

    static constexpr double sampleRate = 48000;
    static const std::vector<RecordingCueTone>& startTones();
    static const std::vector<RecordingCueTone>& stopTones();

    // Half a second of the tones, each ringing from its start to the end
    // with a 6 ms attack and an exponential decay, faded out over the last
    // 60 ms and scaled so the loudest sample is 0.3.
    static std::vector<float> render(std::span<const RecordingCueTone> tones, double sampleRate);
    // Scales the samples so the largest magnitude is 0.3; silence stays.
    static void normalize(std::vector<float>& samples);
    // A stereo buffer at 48 kHz; no buffer for no samples.
    static std::shared_ptr<const RecordingCueBuffer> makeBuffer(const std::vector<float>& samples);
};

}  // namespace vantoril::app
