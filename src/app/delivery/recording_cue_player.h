#pragma once
// Plays the start and stop chimes and releases the audio output 0.3 s after
// the last cue has ended, so the output exists only around a cue.

#include <memory>
#include <optional>

#include "app/delivery/delayed_call.h"
#include "app/delivery/recording_cue_synthesizer.h"
#include "base/concurrency/executor.h"
#include "base/time/clock.h"

namespace vantoril::app {

class RecordingCuePlaying {
public:
    virtual ~RecordingCuePlaying() = default;
    virtual void playStartCue() = 0;
    virtual void playStopCue() = 0;
};

// Where cues sound. Both calls return at once and are carried out in the
// order given.
class RecordingCueOutput {
public:
    virtual ~RecordingCueOutput() = default;
    // Cuts off a cue still sounding and plays this one.
    virtual void play(std::shared_ptr<const RecordingCueBuffer> buffer) = 0;
    // Stops playing and gives the audio output back.
    virtual void release() = 0;
};

class RecordingCuePlayer final : public RecordingCuePlaying {
public:
    // The output, executor and clock must outlive the player. Runs on the
    // executor's thread; the release delay is measured on the clock.
    RecordingCuePlayer(RecordingCueOutput& output, base::Executor& executor,
                       base::Clock& clock = base::continuousClock());
    ~RecordingCuePlayer() override;
    RecordingCuePlayer(const RecordingCuePlayer&) = delete;
    RecordingCuePlayer& operator=(const RecordingCuePlayer&) = delete;

    void playStartCue() override { play(startCue_); }
    void playStopCue() override { play(stopCue_); }

    const std::shared_ptr<const RecordingCueBuffer>& startCue() const { return startCue_; }
    const std::shared_ptr<const RecordingCueBuffer>& stopCue() const { return stopCue_; }

    static constexpr double releaseDelay = 0.3;  // seconds after a cue ends

private:
    void play(const std::shared_ptr<const RecordingCueBuffer>& buffer);

    RecordingCueOutput* output_;
    base::Executor* executor_;
    base::Clock* clock_;
    std::shared_ptr<const RecordingCueBuffer> startCue_;
    std::shared_ptr<const RecordingCueBuffer> stopCue_;
    // The pending release; a new cue or the player's end cancels it.
    std::optional<DelayedCall> release_;
};

}  // namespace vantoril::app
