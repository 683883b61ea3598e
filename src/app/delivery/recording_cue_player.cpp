/*
 * Renders both cues once at construction, then hands them to the output on request and schedules
 * its release after each. A new cue replaces the pending release, so only the latest countdown is
 * alive.
 */
#include "app/delivery/recording_cue_player.h"

namespace vantoril::app {

RecordingCuePlayer::RecordingCuePlayer(RecordingCueOutput& output, base::Executor& executor, base::Clock& clock)
    : output_(&output),
      executor_(&executor),
      clock_(&clock),
      startCue_(RecordingCueSynthesizer::makeBuffer(
          RecordingCueSynthesizer::render(RecordingCueSynthesizer::startTones(), RecordingCueSynthesizer::sampleRate))),
      stopCue_(RecordingCueSynthesizer::makeBuffer(RecordingCueSynthesizer::render(
          RecordingCueSynthesizer::stopTones(), RecordingCueSynthesizer::sampleRate))) {}

RecordingCuePlayer::~RecordingCuePlayer() = default;

void RecordingCuePlayer::play(const std::shared_ptr<const RecordingCueBuffer>& buffer) {
    if (!buffer) return;
    // A cue that starts now must never be stopped by the last one's release.
    release_.reset();
    output_->play(buffer);
    // Counted from the start of the cue: one lasting 0.2 s is released after 0.5 s.
    const base::Clock::Duration delay = base::secondsToDuration(buffer->duration() + releaseDelay);
    RecordingCueOutput* output = output_;
    release_.emplace(*clock_, *executor_, delay, [output] { output->release(); });
}

}  // namespace vantoril::app
