#include "app/delivery/recording_cue_player.h"

#include "app/delivery/clock_sleep.h"
#include "base/concurrency/cancellation.h"

namespace vantoril::app {

namespace {

base::Async<void> releaseAfter(RecordingCuePlayer::Wait wait, base::Clock::Duration delay, RecordingCueOutput* output,
                               std::weak_ptr<bool> player) {
    co_await wait(delay);
    // A cue that started meanwhile cancelled this release: never stop it.
    if (player.expired() || base::isCancelled()) co_return;
    output->release();
}

}  // namespace

RecordingCuePlayer::RecordingCuePlayer(RecordingCueOutput& output, base::Executor& executor, Wait wait)
    : output_(&output),
      executor_(&executor),
      wait_(wait ? std::move(wait)
                 : Wait([](base::Clock::Duration d) { return sleepQuietly(&base::continuousClock(), d); })),
      startCue_(RecordingCueSynthesizer::makeBuffer(
          RecordingCueSynthesizer::render(RecordingCueSynthesizer::startTones(), RecordingCueSynthesizer::sampleRate))),
      stopCue_(RecordingCueSynthesizer::makeBuffer(RecordingCueSynthesizer::render(
          RecordingCueSynthesizer::stopTones(), RecordingCueSynthesizer::sampleRate))) {}

RecordingCuePlayer::~RecordingCuePlayer() {
    if (releaseTask_) releaseTask_->cancel();
}

void RecordingCuePlayer::play(const std::shared_ptr<const RecordingCueBuffer>& buffer) {
    if (!buffer) return;
    if (releaseTask_) releaseTask_->cancel();
    output_->play(buffer);
    const base::Clock::Duration delay = base::secondsToDuration(buffer->duration() + releaseDelay);
    releaseTask_.emplace(releaseAfter(wait_, delay, output_, alive_));
    releaseTask_->start(*executor_);
}

}  // namespace vantoril::app
