/*
 * Resampled audio goes into the chunk model and the chunks' probabilities come out into one
 * timeline, by two routes. Live audio takes addAudio(), process() and at the end
 * finalizeSession(); a whole recording takes processComplete(), which clears the timeline first
 * and does the rest in one call. Both routes share the timeline object and the finalized_ flag,
 * which addAudio() tests.
 */
#include "ossavin/diarizer/nemotron3/nemotron3_streaming_diarizer.h"

#include <algorithm>
#include <utility>

namespace ossavin {

namespace {

// Samples per 10 ms frame at 16 kHz.
constexpr std::int64_t samplesPerFrame = 160;

}  // namespace

Nemotron3StreamingDiarizer::Nemotron3StreamingDiarizer(const Nemotron3Config& config, Nemotron3Models models,
                                                       std::optional<DiarizerTimelineConfig> timelineConfig)
    : diarizer_(config, std::move(models)),
      timeline_(std::make_shared<DiarizerTimeline>(
          timelineConfig.value_or(DiarizerTimelineConfig::defaultConfig(config.numSpeakers, 0.01f)))) {
    // The argument is still intact here because value_or() copied it. The default is built from
    // config.numSpeakers, so only a supplied configuration can disagree.
    if (timelineConfig && timelineConfig->numSpeakers != config.numSpeakers)
        throw Nemotron3Error::invalidState("the timeline has " + std::to_string(timelineConfig->numSpeakers) +
                                           " speakers, the model " + std::to_string(config.numSpeakers));
}

std::vector<float> Nemotron3StreamingDiarizer::at16k(std::span<const float> samples,
                                                     std::optional<double> sourceSampleRate) const {
    if (!sourceSampleRate || *sourceSampleRate == 16000.0) return {samples.begin(), samples.end()};
    return converter_.resample(samples, *sourceSampleRate);
}

void Nemotron3StreamingDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    // Tested before resampling, so a refused call buffers nothing. process(samples) comes through
    // here and throws the same way.
    if (finalized_)
        throw Nemotron3Error::invalidState("the session is finalized; reset the diarizer before adding audio");
    diarizer_.appendAudio(at16k(samples, sourceSampleRate));
}

// The sink holds a reference to the caller's `last`, so it must not outlive the call it is made
// for. Each chunk overwrites the value: when one process() runs three chunks, the timeline gets
// all three and the caller gets the third update.
Nemotron3Diarizer::ChunkSink Nemotron3StreamingDiarizer::timelineSink(std::optional<DiarizerTimelineUpdate>& last) {
    return [this, &last](Nemotron3ChunkResult result) {
        last = timeline_->addPredictions(std::move(result.probabilities), {});
    };
}

std::optional<DiarizerTimelineUpdate> Nemotron3StreamingDiarizer::process() {
    std::optional<DiarizerTimelineUpdate> last;
    diarizer_.processBufferedAudio(timelineSink(last));
    return last;
}

std::optional<DiarizerTimelineUpdate> Nemotron3StreamingDiarizer::process(std::span<const float> samples,
                                                                          std::optional<double> sourceSampleRate) {
    addAudio(samples, sourceSampleRate);
    return process();
}

std::shared_ptr<DiarizerTimeline> Nemotron3StreamingDiarizer::processComplete(
    std::span<const float> samples, std::optional<double> sourceSampleRate, std::optional<bool> keepingEnrolledSpeakers,
    bool finalizeOnCompletion, const DiarizerProgressCallback& progressCallback) {
    // Resampled before the reset, so a conversion that throws leaves the earlier timeline and
    // finalized_ as they were.
    const std::vector<float> audio = at16k(samples, sourceSampleRate);
    timeline_->reset(keepingEnrolledSpeakers.value_or(true));
    finalized_ = false;
    // Chunks reach the timeline as they run, so a cancelled recording keeps
    // the ones already run (not finalized).
    const auto total = static_cast<std::int64_t>(audio.size());
    std::int64_t frames = 0, chunks = 0;
    (void)diarizer_.processComplete(audio, std::nullopt, [&](Nemotron3ChunkResult chunk) {
        frames += chunk.frameCount;
        ++chunks;
        timeline_->addPredictions(std::move(chunk.probabilities), {});
        // Frames can cover more samples than the recording has, so the count is capped: 101 frames
        // make 16160 samples, reported as 16100 for a recording of that length.
        if (progressCallback) progressCallback(std::min(total, frames * samplesPerFrame), total, chunks);
    });
    if (finalizeOnCompletion) {
        timeline_->finalize();
        finalized_ = true;
    }
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> Nemotron3StreamingDiarizer::processComplete(
    const std::filesystem::path& audioFile, std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    const DiarizerProgressCallback& progressCallback) {
    const std::vector<float> audio = converter_.resampleAudioFile(audioFile);
    return processComplete(audio, std::nullopt, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

void Nemotron3StreamingDiarizer::reset() {
    diarizer_.reset();
    timeline_->reset(true);
    finalized_ = false;
}

// Differs from reset() only in the argument to the timeline: false drops the enrolled speakers
// that reset() keeps.
void Nemotron3StreamingDiarizer::cleanup() {
    diarizer_.reset();
    timeline_->reset(false);
    finalized_ = false;
}

std::shared_ptr<DiarizerSpeaker> Nemotron3StreamingDiarizer::enrollSpeaker(std::span<const float>,
                                                                           std::optional<double>,
                                                                           std::optional<std::string>, bool) {
    return nullptr;
}

std::optional<DiarizerTimelineUpdate> Nemotron3StreamingDiarizer::finalizeSession() {
    if (finalized_) return std::nullopt;
    std::optional<DiarizerTimelineUpdate> last;
    // Cancelled, the session stays open for another finalizeSession().
    diarizer_.finishStream(timelineSink(last));
    // Comes after finishStream(), so the stream's last chunks are in the timeline before it is
    // closed.
    timeline_->finalize();
    finalized_ = true;
    return last;
}

}  // namespace ossavin
