/*
 * Turns audio from buffers, arrays and files into one vector of mono floats at the target rate.
 * Buffers already in the target format are copied; others go through convertBuffer, which mixes to
 * mono and then converts the rate with resampleMono, or hands three or more channels to
 * linearResample. Files take their own path, decoded in chunks through a single streaming
 * resampler. Mixing comes before rate conversion, so only one channel is ever filtered, and
 * non-finite samples are zeroed ahead of the filter. Library failures are translated into
 * AudioConverterError, while file errors keep their type.
 */
#include "ossavin/shared/audio_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "ossavin/shared/audio_converter_error.h"
#include "ossavin/shared/mono_file_decoding.h"
#include "base/format/number_description.h"
#include "platform/audio/audio_file_error.h"
#include "platform/audio/audio_file_reader.h"
#include "platform/audio/resampler.h"

namespace ossavin {
namespace {

// The most audio the whole-file conversion reserves room for before reading.
constexpr double kReservedSecondsAtMost = 600;

// Channel 0 of a buffer whose format is the 32-bit float target.
std::vector<float> copyChannelZero(const platform::PcmBuffer& buffer) {
    const float* data = buffer.floatChannelData(0);
    if (!data || buffer.frameLength() == 0) return {};
    std::vector<float> out(buffer.frameLength());
    // The stride is the distance between neighbouring samples of one channel. With a stride of 2
    // the loop reads data[0], data[2], data[4]; a block copy is right only when it is 1.
    const std::uint32_t stride = buffer.stride();
    if (stride == 1) {
        std::memcpy(out.data(), data, out.size() * sizeof(float));
    } else {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = data[i * stride];
    }
    zeroNonFinite(out.data(), out.size());
    return out;
}

// The buffer's frames averaged into one channel at its own rate.
std::vector<float> mixBufferToMono(const platform::PcmBuffer& buffer) {
    const std::uint32_t frames = buffer.frameLength();
    const std::uint32_t channels = buffer.format().channelCount;
    std::vector<float> mono(frames);
    // Two channels holding 0.2 and 0.4 in a frame give 0.6 × 0.5 = 0.3.
    const float scale = 1.0f / static_cast<float>(channels);
    for (std::uint32_t i = 0; i < frames; ++i) {
        if (channels == 1) {
            mono[i] = buffer.sampleAsFloat(0, i);
            continue;
        }
        float sum = 0.0f;
        for (std::uint32_t c = 0; c < channels; ++c) sum += buffer.sampleAsFloat(c, i);
        mono[i] = sum * scale;
    }
    // Cleaning follows the mix, so a NaN in one channel makes the sum NaN and the whole frame
    // becomes 0, not the average of the remaining channels.
    zeroNonFinite(mono.data(), mono.size());
    return mono;
}

}  // namespace

AudioConverter::AudioConverter(std::optional<platform::AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"),
      targetFormat_(targetFormat.value_or(platform::AudioFormat::monoFloat(16000.0))),
      debug_(debug) {}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : AudioConverter(platform::AudioFormat::monoFloat(sampleRate), debug) {}

// The rate is compared exactly, with no tolerance: a format that differs in any of the four fields
// is converted instead of copied.
bool AudioConverter::isTargetFormat(const platform::AudioFormat& format) const noexcept {
    return format.sampleRate == targetFormat_.sampleRate && format.channelCount == targetFormat_.channelCount &&
           format.commonFormat == targetFormat_.commonFormat && format.interleaved == targetFormat_.interleaved;
}

std::vector<float> AudioConverter::resampleBuffer(const platform::PcmBuffer& buffer) const {
    if (isTargetFormat(buffer.format())) return copyChannelZero(buffer);
    return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::resampleMono(std::vector<float> mono, double sourceRate, double targetRate) const {
    // Equal rates skip the filter altogether, so the samples come back unaltered.
    if (mono.empty() || sourceRate == targetRate) return mono;
    try {
        return platform::Resampler::resample(mono, sourceRate, targetRate, platform::ResamplerQuality::high);
    } catch (const std::invalid_argument&) {
        throw AudioConverterError::failedToCreateConverter();
    } catch (const std::exception&) {
        throw AudioConverterError::conversionFailed(std::current_exception());
    }
}

std::vector<float> AudioConverter::convertBuffer(const platform::PcmBuffer& buffer,
                                                 const platform::AudioFormat& format) const {
    // The channel count alone picks the method: one or two channels get the band-limited filter,
    // more get linear interpolation, even when the rates are equal and only mixing is left to do.
    if (buffer.format().channelCount >= 3) return linearResample(buffer, format);
    const double sourceRate = buffer.format().sampleRate;
    if (!format.isValid()) throw AudioConverterError::failedToCreateConverter();
    std::vector<float> result = resampleMono(mixBufferToMono(buffer), sourceRate, format.sampleRate);
    if (debug_) {
        // Output frames per input frame, so 48000 frames becoming 16000 log about 0.333. An empty
        // buffer logs 0 instead of dividing by zero.
        const double ratio = buffer.frameLength() == 0
                                 ? 0.0
                                 : static_cast<double>(result.size()) / static_cast<double>(buffer.frameLength());
        logger_.debug("Audio conversion: " + std::to_string(buffer.frameLength()) + " samples → " +
                      std::to_string(result.size()) + " samples, ratio: " + base::format::description(ratio));
    }
    return result;
}

std::vector<float> AudioConverter::linearResample(const platform::PcmBuffer& buffer,
                                                  const platform::AudioFormat& format) const {
    const std::uint32_t channels = buffer.format().channelCount;
    // This path requires float channel data and gives up before mixing when there is none.
    if (!buffer.floatChannelData(0)) throw AudioConverterError::failedToCreateBuffer();
    const std::size_t frames = buffer.frameLength();
    std::vector<float> mono = mixBufferToMono(buffer);
    const double sourceRate = buffer.format().sampleRate;
    const double targetRate = format.sampleRate;
    std::vector<float> output;
    if (sourceRate == targetRate) {
        output = std::move(mono);
    } else {
        // Input frames per output sample. From 48000 to 16000 Hz it is 3, so 48000 frames give
        // 16000 samples; a fractional length is cut down, dropping the incomplete last sample.
        const double ratio = sourceRate / targetRate;
        const auto length = static_cast<std::size_t>(static_cast<double>(frames) / ratio);
        output.resize(length);
        for (std::size_t i = 0; i < length; ++i) {
            // Computed afresh from i, not by adding ratio each time, so rounding errors do not
            // build up over a long buffer. From 44100 to 16000 Hz, i = 1 lands at 2.75625: k is 2
            // and the result is about 0.244 × mono[2] + 0.756 × mono[3].
            const double position = ratio * static_cast<double>(i);
            const auto k = static_cast<std::size_t>(position);
            const float fraction = static_cast<float>(position - static_cast<double>(k));
            if (k + 1 < frames) {
                output[i] = (1.0f - fraction) * mono[k] + mono[k + 1] * fraction;
            } else if (k < frames) {
                output[i] = mono[k];
            } else {
                output[i] = 0.0f;
            }
        }
    }
    if (debug_) {
        logger_.debug("Manual resampling: " + std::to_string(channels) + " channels → mono, " +
                      base::format::description(sourceRate) + "Hz → " + base::format::description(targetRate) + "Hz");
    }
    return output;
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sourceRate) const {
    if (samples.empty()) return {};
    std::vector<float> mono(samples.begin(), samples.end());
    // Done before the rate comparison, so samples already at the target rate are cleaned too.
    zeroNonFinite(mono.data(), mono.size());
    if (sourceRate == targetFormat_.sampleRate) return mono;
    // Written as a negated comparison so that NaN is refused along with zero and negative rates;
    // infinity needs the separate test.
    if (!(sourceRate > 0) || !std::isfinite(sourceRate)) throw AudioConverterError::failedToCreateSourceFormat();
    return resampleMono(std::move(mono), sourceRate, targetFormat_.sampleRate);
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& file,
                                                     std::optional<double> maximumSeconds) const {
    platform::AudioFileReader reader(file);
    const double rate = reader.sampleRate();
    const double targetRate = targetFormat_.sampleRate;
    // About one second of audio per read, and at least 4096 frames when the rate is lower than
    // that.
    const std::size_t chunk = std::max<std::size_t>(4096, static_cast<std::size_t>(rate));
    // Channels are reduced chunk by chunk at the file's rate; the rate
    // conversion runs as one continuous stream over the whole mono signal
    // (the same result as converting it in one piece, without holding it).
    std::optional<platform::Resampler> resampler;
    // Left empty when the rates match; decodeMonoFile then receives a null pointer.
    if (rate != targetRate) {
        try {
            resampler.emplace(rate, targetRate, platform::ResamplerQuality::high);
        } catch (const std::invalid_argument&) {
            throw AudioConverterError::failedToCreateConverter();
        }
    }
    std::vector<float> result;
    MonoFileDecoding decoding;
    try {
        // Room for the announced length, but never more than a few minutes
        // up front: the header is the file's word, not a fact.
        std::optional<std::int64_t> maximumFrames;
        // Rounded up to whole frames: 1.5 s at 44100 Hz is 66150. A negative limit becomes 0, and
        // the 9.0e18 cap keeps the cast within the range of a 64-bit integer.
        if (maximumSeconds)
            maximumFrames =
                static_cast<std::int64_t>(std::ceil(std::min(std::max(0.0, *maximumSeconds) * rate, 9.0e18)));
        double announced = static_cast<double>(reader.length());
        if (maximumFrames) announced = std::min(announced, static_cast<double>(*maximumFrames));
        // The announced length is in file frames and the vector holds target-rate samples. Half an
        // hour at 44100 Hz is 79380000 frames, or 28800000 samples at 16000 Hz, of which at most
        // 600 s, 9600000 samples, are reserved; beyond that the vector grows as needed.
        const double expected = announced * (resampler ? targetRate / rate : 1.0);
        result.reserve(static_cast<std::size_t>(std::min(expected, targetRate * kReservedSecondsAtMost)) + 16);
        decoding = decodeMonoFile(reader, resampler ? &*resampler : nullptr, chunk, result, {}, PartialRead::keepRead,
                                  maximumFrames);
    } catch (const platform::AudioFileError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw AudioConverterError::failedToCreateBuffer();
    } catch (const std::exception&) {
        throw AudioConverterError::conversionFailed(std::current_exception());
    }
    // framesRead is divided by the file's own rate, so frame 88200 of a 44100 Hz file is reported
    // as 2.000 s.
    if (decoding.stoppedBy) {
        // A damaged file gives the audio before the damage: a shorter
        // transcript is worth more than none.
        logger_.warning(fmt::format(
            "Reading the audio file stopped at frame {} ({:.3f} s): {}; converting the audio "
            "read before it",
            decoding.framesRead, static_cast<double>(decoding.framesRead) / rate, decoding.stoppedBy->what()));
    }
    return result;
}

platform::PcmBuffer AudioConverter::extractPcmBuffer(const platform::SampleBuffer& sampleBuffer) const {
    if (!sampleBuffer.formatDescription) throw AudioConverterError::sampleBufferFormatMissing();
    const platform::AudioFormat& format = *sampleBuffer.formatDescription;
    if (!format.isValid()) throw AudioConverterError::failedToCreateSourceFormat();
    // The count must fit the buffer's 32-bit frame length; checking first keeps the narrowing cast
    // below from wrapping to a wrong size.
    if (sampleBuffer.numSamples < 0 || sampleBuffer.numSamples > static_cast<std::int64_t>(UINT32_MAX)) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    const auto frames = static_cast<std::uint32_t>(sampleBuffer.numSamples);
    platform::PcmBuffer buffer(format, frames);
    buffer.setFrameLength(frames);
    // With no frames the copy is skipped and an empty buffer in the source format is returned.
    if (frames > 0) {
        const std::int32_t status = platform::copyPcmData(sampleBuffer, frames, buffer);
        if (status != 0) throw AudioConverterError::sampleBufferCopyFailed(status);
    }
    return buffer;
}

std::vector<float> AudioConverter::resampleSampleBuffer(const platform::SampleBuffer& sampleBuffer) const {
    // Goes straight to convertBuffer without the target-format shortcut; mono input at the target
    // rate still passes unfiltered, through resampleMono's early return.
    return convertBuffer(extractPcmBuffer(sampleBuffer), targetFormat_);
}

}  // namespace ossavin
