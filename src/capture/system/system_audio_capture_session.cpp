/*
 * Runs one capture: a system-audio tap, a microphone controller or both feed timestamped samples
 * into one mixer, and the chunks it releases go to the consumer's stream. start() installs the
 * stream before it starts the lanes, the tap first; the lanes' callbacks reach the state in Shared
 * through weak pointers. stop() stops the lanes, drains the mixer and ends the stream. An
 * overflow, a lane error, a failed start and stop() all end the stream through Shared::finish(),
 * where the first one wins.
 */
#include "capture/system/system_audio_capture_session.h"

#include "base/concurrency/cancellation.h"
#include "base/concurrency/sleep.h"
#include "capture/errors/capture_error.h"
#include "capture/pipeline/audio_tap_pipeline.h"
#include "capture/system/system_audio_capture_error.h"

namespace vantoril::capture {

namespace {

std::set<AudioCaptureLane> lanesFor(AudioCaptureSource source) {
    switch (source) {
        case AudioCaptureSource::microphone: return {AudioCaptureLane::microphone};
        case AudioCaptureSource::systemAudio: return {AudioCaptureLane::system};
        case AudioCaptureSource::microphoneAndSystem: return {AudioCaptureLane::system, AudioCaptureLane::microphone};
    }
    return {};
}

}  // namespace

// What the lanes' handlers reach; they hold it weakly, so a released
// session ignores late deliveries.
struct SystemAudioCaptureSession::Shared {
    // Member order matters: the mixer is built from laneArchive, because archive has been moved
    // from by then, and it is destroyed before laneArchive, so the raw writer pointer in the
    // handler stays valid. Without an archive the mixer gets a null handler.
    Shared(AudioCaptureSource source, std::shared_ptr<StereoLaneArchiveWriter> archive,
           std::function<void(float)> level)
        : onLevel(std::move(level)),
          laneArchive(std::move(archive)),
          mixer(lanesFor(source), 16000, 1024,
                laneArchive ? TimestampedAudioMixer::AlignedChunkHandler(
                                  [writer = laneArchive.get()](const std::vector<float>& m,
                                                               const std::vector<float>& s) { writer->append(m, s); })
                            : nullptr) {}

    std::function<void(float)> onLevel;
    std::shared_ptr<StereoLaneArchiveWriter> laneArchive;  // kept alive while the mixer may call it
    TimestampedAudioMixer mixer;
    std::mutex emissionLock;
    std::mutex stateLock;  // guards continuation and deviceRebuildCount
    std::optional<CapturedSampleStream> continuation;
    std::int64_t deviceRebuildCount = 0;

    void deliver(const std::vector<float>& samples, AudioCaptureLane lane, double timestamp) {
        // Held across both the append and the delivery, so that when two lanes call at once their
        // chunks reach the stream in the order the mixer released them.
        std::lock_guard emission(emissionLock);
        emit(mixer.append(samples, lane, timestamp));
    }

    // Called with the emission lock held.
    void emit(std::vector<std::vector<float>> chunks) {
        for (auto& chunk : chunks) {
            if (chunk.empty()) continue;
            if (onLevel) onLevel(chunkLevel(chunk));
            std::optional<CapturedSampleStream> stream;
            {
                // The lock covers only the copy: finish() below takes it again, and a std::mutex
                // must not be locked twice by one thread.
                std::lock_guard guard(stateLock);
                stream = continuation;
            }
            if (!stream) return;  // ended: the rest is discarded
            if (stream->yield(std::move(chunk)).isDropped()) {
                finish(std::make_exception_ptr(CaptureError(CaptureError::Kind::bufferOverflow)));
                return;
            }
        }
    }

    // Ends the stream once: with error when given, normally otherwise.
    void finish(std::exception_ptr error) {
        std::optional<CapturedSampleStream> stream;
        {
            std::lock_guard guard(stateLock);
            stream = std::move(continuation);
            // A moved-from optional still holds a value, so without the reset a second finish()
            // would not return early.
            continuation.reset();
        }
        if (!stream) return;
        if (error)
            stream->finish(error);
        else
            stream->finish();
    }
};

// Shuts a tap attempt out until it has succeeded. The gate starts closed and opens at the end of
// startSystemTapAttempt(), so callbacks of a failed attempt never reach the shared stream, which
// the retry goes on using.
struct SystemAudioCaptureSession::AttemptGate {
    std::mutex lock;
    bool active = false;
    bool isActive() {
        std::lock_guard guard(lock);
        return active;
    }
};

SystemAudioCaptureSession::SystemAudioCaptureSession(AudioCaptureSource source,
                                                     std::optional<std::string> inputDeviceUID,
                                                     std::shared_ptr<StereoLaneArchiveWriter> laneArchive,
                                                     std::function<void(float)> onLevel, base::Clock& clock)
    : source_(source),
      inputDeviceUID_(std::move(inputDeviceUID)),
      clock_(clock),
      shared_(std::make_shared<Shared>(source, std::move(laneArchive), std::move(onLevel))) {}

SystemAudioCaptureSession::~SystemAudioCaptureSession() { stopComponents(); }

CapturedSampleStream SystemAudioCaptureSession::start() {
    CapturedSampleStream stream = makeCapturedSampleStream();
    {
        std::lock_guard guard(shared_->stateLock);
        shared_->continuation = stream;
    }
    try {
        if (source_ == AudioCaptureSource::microphone) {
            startMicrophone();
            return stream;
        }
        base::checkCancellation();
        for (int attempt = 1;; ++attempt) {
            try {
                systemTap_ = startSystemTapAttempt();
                break;
            } catch (const SystemAudioCaptureError& e) {
                const bool retryable = e.kind() == SystemAudioCaptureError::Kind::aggregateNotReady ||
                                       e.kind() == SystemAudioCaptureError::Kind::startupTimedOut;
                // There are at most two attempts: aggregateNotReady or startupTimedOut on the
                // first leads to one more after kRetryPause, while another kind, or a failure of
                // the second attempt, leaves the loop.
                if (attempt > 1 || !retryable) throw;
            }
            base::sleepFor(kRetryPause, clock_);
            base::checkCancellation();
        }
        if (source_ == AudioCaptureSource::microphoneAndSystem) startMicrophone();
        return stream;
    } catch (...) {
        auto error = std::current_exception();
        stopComponents();
        shared_->finish(error);
        throw;
    }
}

std::shared_ptr<SystemAudioTap> SystemAudioCaptureSession::startSystemTapAttempt() {
    auto gate = std::make_shared<AttemptGate>();
    std::weak_ptr<Shared> weak = shared_;
    auto tap = SystemAudioTap::create(
        [gate, weak](std::vector<float> samples, double timestamp) {
            if (!gate->isActive()) return;
            if (auto s = weak.lock()) s->deliver(samples, AudioCaptureLane::system, timestamp);
        },
        [gate, weak](std::exception_ptr error) {
            if (!gate->isActive()) return;
            if (auto s = weak.lock()) s->finish(error);
        },
        [gate, weak] {
            if (!gate->isActive()) return;
            if (auto s = weak.lock()) {
                std::lock_guard guard(s->stateLock);
                ++s->deviceRebuildCount;
            }
        },
        clock_);
    tap->start();
    // The tap is not in systemTap_ yet, so stopComponents() could not reach it; it has to be
    // stopped here before the throw.
    if (base::isCancelled()) {
        tap->stop();
        throw base::CancellationError();
    }
    std::lock_guard guard(gate->lock);
    gate->active = true;
    return tap;
}

// This lane has no gate, unlike the tap, because it is started once and not retried.
// microphoneController_ is set only after start() has returned.
void SystemAudioCaptureSession::startMicrophone() {
    std::weak_ptr<Shared> weak = shared_;
    auto controller = MicrophoneCaptureController::create(
        inputDeviceUID_,
        [weak](std::vector<float> samples, double timestamp) {
            if (auto s = weak.lock()) s->deliver(samples, AudioCaptureLane::microphone, timestamp);
        },
        [weak](std::exception_ptr error) {
            if (auto s = weak.lock()) s->finish(error);
        });
    controller->start();
    microphoneController_ = std::move(controller);
}

// Moving the pointers out leaves them null, so a second call does nothing, as when the destructor
// runs after stop().
void SystemAudioCaptureSession::stopComponents() noexcept {
    if (auto tap = std::move(systemTap_)) tap->stop();
    if (auto controller = std::move(microphoneController_)) controller->stop();
}

void SystemAudioCaptureSession::stop() {
    // Stopping the lanes flushes their converters into the mixer first.
    stopComponents();
    // Taken only once the lanes have stopped, because their last flush goes through deliver(),
    // which takes this lock itself. If the stream has already ended, the drained chunks are
    // discarded and finish(nullptr) does nothing.
    std::lock_guard emission(shared_->emissionLock);
    shared_->emit(shared_->mixer.drainRemaining());
    shared_->finish(nullptr);
}

AudioCaptureLaneActivity SystemAudioCaptureSession::laneActivity() {
    return shared_->mixer.activitySummary(deviceRebuildCount());
}

std::int64_t SystemAudioCaptureSession::deviceRebuildCount() {
    // The tap's rebuild callback raises the count under this same lock.
    std::lock_guard guard(shared_->stateLock);
    return shared_->deviceRebuildCount;
}

}  // namespace vantoril::capture
