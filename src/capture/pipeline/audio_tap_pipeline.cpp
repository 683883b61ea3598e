/*
 * Converts source buffers to mono at the capture rate and stamps the results from a running sample
 * clock. consume updates the clock, mixes channels, resamples if needed and passes the result to
 * emit, which reports the level before the samples. finish flushes the resampler through the same
 * emit. Finishing or failing sets isFinished_, after which buffers are ignored.
 */
#include "capture/pipeline/audio_tap_pipeline.h"

#include <algorithm>
#include <cmath>

#include "capture/errors/capture_error.h"
#include "platform/audio/mono_mixdown.h"

namespace vantoril::capture {

float chunkLevel(const std::vector<float>& samples) noexcept {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
    const auto rms = static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
    if (!(rms > 0)) return 0;  // also maps NaN to 0
    return rms > 1 ? 1.0f : rms;
}

std::shared_ptr<AudioTapPipeline> AudioTapPipeline::create(const platform::AudioFormat& sourceFormat,
                                                           SamplesHandler onSamples, LevelHandler onLevel,
                                                           FailureHandler onFailure) {
    // consume reads its input as float, so other sample formats are refused here.
    if (!sourceFormat.isValid() || sourceFormat.commonFormat != platform::SampleFormat::float32)
        throw CaptureError(CaptureError::Kind::couldNotCreateConverter);
    try {
        // The constructor is private, which rules out make_shared and ensures that a shared_ptr
        // owns each pipeline, as shared_from_this needs.
        return std::shared_ptr<AudioTapPipeline>(
            new AudioTapPipeline(sourceFormat, std::move(onSamples), std::move(onLevel), std::move(onFailure)));
    } catch (const CaptureError&) {
        throw;
    } catch (...) {
        throw CaptureError(CaptureError::Kind::couldNotCreateConverter, std::current_exception());
    }
}

AudioTapPipeline::AudioTapPipeline(const platform::AudioFormat& sourceFormat, SamplesHandler onSamples,
                                   LevelHandler onLevel, FailureHandler onFailure)
    : sourceFormat_(sourceFormat),
      outputFormat_(platform::AudioFormat::monoFloat(kCaptureSampleRate)),
      onSamples_(std::move(onSamples)),
      onLevel_(std::move(onLevel)),
      onFailure_(std::move(onFailure)) {
    // At equal rates there is no resampler and consume copies the samples through.
    if (sourceFormat_.sampleRate != kCaptureSampleRate)
        resampler_.emplace(sourceFormat_.sampleRate, kCaptureSampleRate);
}

AudioTapPipeline::TapBlock AudioTapPipeline::makeTapBlock() {
    auto self = shared_from_this();
    return [self](const float* interleaved, std::size_t frames, double hostTime) {
        self->consume(interleaved, frames, hostTime);
    };
}

bool AudioTapPipeline::isFinished() {
    std::lock_guard guard(lock_);
    return isFinished_;
}

// Expects lock_ to be held. The flag is set before the handler runs, so the pipeline has ended
// even if the handler throws.
void AudioTapPipeline::fail(std::exception_ptr error) {
    isFinished_ = true;
    if (onFailure_) onFailure_(std::move(error));
}

void AudioTapPipeline::emit(std::vector<float> chunk) {
    if (chunk.empty()) return;  // a resampler still filling its filter yields nothing
    // Needs anchor_ to be set. The stamp uses the count before this chunk is added: anchor 100.0 s
    // and 8000 samples emitted give 100.5 s.
    const double timestamp = *anchor_ + static_cast<double>(outputSamples_) / kCaptureSampleRate;
    outputSamples_ += static_cast<std::int64_t>(chunk.size());
    const float level = chunkLevel(chunk);
    if (onLevel_) onLevel_(level);
    if (onSamples_) onSamples_(std::move(chunk), timestamp);
}

void AudioTapPipeline::consume(const float* interleaved, std::size_t frames, double timestamp) {
    std::lock_guard guard(lock_);
    if (isFinished_) return;
    if (frames == 0 || interleaved == nullptr) return;
    // What this buffer says the host time of input frame 0 is.
    const double observed = timestamp - static_cast<double>(inputFrames_) / sourceFormat_.sampleRate;
    // At 48 kHz with 4800 frames consumed and the anchor at 10.000, a stamp of 10.102 implies
    // 10.002 and moves the anchor to 10.00002; a stamp of 10.110 implies 10.010 and replaces it.
    // The negated comparison is also true for NaN, so a NaN anchor gives way to the next stamp.
    if (!anchor_ || !(std::fabs(observed - *anchor_) <= kReanchorThreshold))
        anchor_ = observed;
    else
        *anchor_ += kAnchorFollowRate * (observed - *anchor_);
    // Counted after the clock has used the old total, which is this buffer's first frame index.
    inputFrames_ += static_cast<std::int64_t>(frames);
    try {
        const std::uint32_t channels = sourceFormat_.channelCount;
        const float* mono = interleaved;
        if (channels != 1) {
            mono_.resize(frames);
            platform::mixToMono(interleaved, frames, channels, mono_.data());
            mono = mono_.data();
        }
        std::vector<float> out;
        if (resampler_) {
            // Room for ceil(ratio × frames) plus slack, as the converter needs.
            out.reserve(static_cast<std::size_t>(
                            std::ceil(kCaptureSampleRate / sourceFormat_.sampleRate * static_cast<double>(frames))) +
                        32);
            resampler_->process({mono, frames}, out);
        } else {
            out.assign(mono, mono + frames);
        }
        // Handlers run inside this try, so an exception thrown by one of them also ends the
        // pipeline as a failure.
        emit(std::move(out));
    } catch (const std::bad_alloc&) {
        fail(std::make_exception_ptr(
            CaptureError(CaptureError::Kind::couldNotCreateConverter, std::current_exception())));
    } catch (const base::Error&) {
        fail(std::current_exception());
    } catch (...) {
        fail(std::make_exception_ptr(CaptureError(CaptureError::Kind::conversionFailed, std::current_exception())));
    }
}

void AudioTapPipeline::finish() {
    std::lock_guard guard(lock_);
    if (isFinished_) return;
    // Set before the flush, so an error cannot lead to a second one. emit does not check the flag
    // and still delivers the last chunk; the catches below call onFailure_ directly because
    // nothing is left to mark.
    isFinished_ = true;  // finished whatever happens next
    try {
        std::vector<float> out;
        // Without a resampler nothing is held back: out stays empty and emit returns without
        // calling a handler.
        if (resampler_) {
            out.reserve(4096);
            resampler_->finish(out);
        }
        // Nothing consumed means nothing to flush.
        if (!anchor_) return;
        emit(std::move(out));
    } catch (const std::bad_alloc&) {
        if (onFailure_)
            onFailure_(std::make_exception_ptr(
                CaptureError(CaptureError::Kind::couldNotCreateConverter, std::current_exception())));
    } catch (const base::Error&) {
        if (onFailure_) onFailure_(std::current_exception());
    } catch (...) {
        if (onFailure_)
            onFailure_(
                std::make_exception_ptr(CaptureError(CaptureError::Kind::conversionFailed, std::current_exception())));
    }
}

}  // namespace vantoril::capture
