/*
 * Reads an audio file block by block and measures its level, clipping and silence in one pass.
 * inspect takes rms, peak and clipping over the samples of all channels but judges silence per
 * frame, and turns the counts into fractions and seconds only after the last block. The result
 * type applies the same usability rule as AudioSignalSummary and is stored as JSON under keys that
 * decode and encode must spell alike.
 */
#include "capture/analysis/audio_signal_inspector.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "capture/analysis/audio_signal_accumulator.h"
#include "platform/audio/audio_file_reader.h"

namespace vantoril::capture {

bool AudioFileSignalInspection::hasUsableSignal() const noexcept {
    return capture::hasUsableSignal(nonFiniteSampleCount, duration, peak, rms);
}

AudioFileSignalInspection AudioFileSignalInspection::decode(const base::json::ObjectReader& r) {
    AudioFileSignalInspection v;
    v.duration = r.required<double>("duration");
    v.sampleRate = r.required<double>("sampleRate");
    v.channels = r.required<std::int64_t>("channels");
    v.frameCount = r.required<std::int64_t>("frameCount");
    v.rms = r.required<float>("rms");
    v.peak = r.required<float>("peak");
    v.clippedFraction = r.required<double>("clippedFraction");
    v.silentFrameFraction = r.required<double>("silentFrameFraction");
    v.leadingSilence = r.required<double>("leadingSilence");
    v.trailingSilence = r.required<double>("trailingSilence");
    v.nonFiniteSampleCount = r.required<std::int64_t>("nonFiniteSampleCount");
    return v;
}

void AudioFileSignalInspection::encode(base::json::ObjectWriter& w) const {
    w.encode("duration", duration);
    w.encode("sampleRate", sampleRate);
    w.encode("channels", channels);
    w.encode("frameCount", frameCount);
    w.encode("rms", rms);
    w.encode("peak", peak);
    w.encode("clippedFraction", clippedFraction);
    w.encode("silentFrameFraction", silentFrameFraction);
    w.encode("leadingSilence", leadingSilence);
    w.encode("trailingSilence", trailingSilence);
    w.encode("nonFiniteSampleCount", nonFiniteSampleCount);
}

// Code, number and message are the same for each kind, so only kind_ tells kinds apart.
AudioSignalInspectionError::AudioSignalInspectionError(Kind kind)
    : base::Error("VantorilCapture.AudioSignalInspectionError", "unsupportedAudio", 0,
                  "Audio inspection requires a decodable PCM file"),
      kind_(kind) {}

AudioFileSignalInspection AudioSignalInspector::inspect(const std::filesystem::path& url) {
    platform::AudioFileReader reader(url);
    const auto format = reader.processingFormat();
    // The block buffer holds floats and the levels are compared with float magnitudes, so other
    // sample formats are refused before anything is read.
    if (format.commonFormat != platform::SampleFormat::float32) throw AudioSignalInspectionError();
    const std::size_t channels = format.channelCount;
    const double sampleRate = format.sampleRate;

    // Room for kReadBlockFrames interleaved frames; the minimum of one channel keeps the size from
    // collapsing to zero when the file reports none.
    std::vector<float> block(kReadBlockFrames * std::max<std::size_t>(channels, 1));
    std::int64_t framesRead = 0, samplesRead = 0, clipped = 0, silentFrames = 0, nonFinite = 0;
    float peak = 0;
    double sumSquares = 0;
    // Empty means no loud frame so far, which an index of 0 could not express.
    std::optional<std::int64_t> firstLoud, lastLoud;

    // A stream whose length is not known until it is read (one without its
    // end marker) is read to its end, where the reader reports the damage,
    // instead of being taken as empty.
    while (!reader.lengthKnown() || reader.framePosition() < reader.length()) {
        const auto want =
            !reader.lengthKnown()
                ? kReadBlockFrames
                : static_cast<std::size_t>(std::min<std::int64_t>(reader.length() - reader.framePosition(),
                                                                  static_cast<std::int64_t>(kReadBlockFrames)));
        const std::size_t got = channels == 0 ? 0 : reader.readInterleaved(block.data(), want);
        // Ends the loop even when the length promises more frames, so a reader that delivers
        // nothing cannot keep it spinning. Zero channels also leave here, on the first round.
        if (got == 0) break;
        for (std::size_t j = 0; j < got; ++j) {
            bool loud = false;
            for (std::size_t c = 0; c < channels; ++c) {
                const float s = block[j * channels + c];
                const float magnitude = std::fabs(s);
                // Skipped samples add nothing to peak, clipping or loudness, so a frame holding
                // only non-finite samples counts as silent.
                if (!std::isfinite(magnitude)) {
                    ++nonFinite;
                    continue;
                }
                if (magnitude >= kClippingLevel) ++clipped;
                if (magnitude > peak) peak = magnitude;
                sumSquares += static_cast<double>(s) * static_cast<double>(s);
                if (magnitude >= kSilenceLevel) loud = true;
            }
            // framesRead still holds only the frames of earlier blocks here, which makes index a
            // position in the whole file.
            const std::int64_t index = framesRead + static_cast<std::int64_t>(j);
            if (loud) {
                if (!firstLoud) firstLoud = index;
                lastLoud = index;
            } else {
                ++silentFrames;
            }
        }
        framesRead += static_cast<std::int64_t>(got);
        samplesRead += static_cast<std::int64_t>(got * channels);
    }

    AudioFileSignalInspection result;
    const double F = static_cast<double>(framesRead);
    const double N = static_cast<double>(samplesRead);
    result.duration = sampleRate > 0 ? F / sampleRate : 0;
    result.sampleRate = sampleRate;
    result.channels = static_cast<std::int64_t>(channels);
    result.frameCount = framesRead;
    // N includes the non-finite samples, whereas AudioSignalAccumulator divides by the finite ones
    // alone.
    result.rms = samplesRead >= 1 ? static_cast<float>(std::sqrt(sumSquares / N)) : 0.0f;
    result.peak = peak;
    // Clipping is a share of samples, silence a share of frames: in 4 stereo frames, 2 clipped
    // samples give 2 / 8 and 1 silent frame gives 1 / 4. With no frames read, the silent share is
    // 1.
    result.clippedFraction = samplesRead >= 1 ? static_cast<double>(clipped) / N : 0;
    result.silentFrameFraction = framesRead >= 1 ? static_cast<double>(silentFrames) / F : 1;
    // With 100 frames, the first loud one at 20 and the last at 89, the silences are 20 and 100 -
    // 89 - 1 = 10 frames. Without a loud frame, both cover the whole file.
    const double leadingFrames = firstLoud ? static_cast<double>(*firstLoud) : F;
    const double trailingFrames =
        lastLoud ? static_cast<double>(std::max<std::int64_t>(framesRead - *lastLoud - 1, 0)) : F;
    result.leadingSilence = sampleRate > 0 ? leadingFrames / sampleRate : 0;
    result.trailingSilence = sampleRate > 0 ? trailingFrames / sampleRate : 0;
    result.nonFiniteSampleCount = nonFinite;
    return result;
}

}  // namespace vantoril::capture
