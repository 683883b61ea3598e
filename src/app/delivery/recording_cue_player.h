#pragma once
// Plays the start and stop chimes and releases the audio output 0.3 s after
// the last cue has ended, so the output exists only around a cue.

#include <functional>
#include <memory>
#include <optional>

#include "app/delivery/recording_cue_synthesizer.h"
#include "base/concurrency/coroutine.h"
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
    // Waits the given time; returns early and silently when cancelled.
    using Wait = std::function<base::Async<void>(base::Clock::Duration)>;

    // The output and executor must outlive the player. Runs on the
    // executor's thread; `wait` defaults to a sleep on the continuous clock.
    RecordingCuePlayer(RecordingCueOutput& output, base::Executor& executor, Wait wait = {});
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
    Wait wait_;
    std::shared_ptr<const RecordingCueBuffer> startCue_;
    std::shared_ptr<const RecordingCueBuffer> stopCue_;
    std::optional<base::Async<void>> releaseTask_;
    // Lets a pending release see that the player is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vantoril::app
