/*
 * Public calls become jobs on one serial control queue, where the functions ending in
 * Synchronously run and share the connection, stream and pipeline without a lock. A start
 * connects, subscribes to output changes, then opens a record stream on the default sink's
 * monitor, whose buffers pass through the pipeline to the samples handler. Output and stream
 * events lead to a debounced recovery job, which compares the input with the server's present
 * state and, if they differ, tears it down and builds it again. Event callbacks hold weak
 * references, so they do not keep a dropped tap alive.
 */
#include "capture/system/system_audio_tap.h"

#include <pulse/def.h>

#include <stop_token>
#include <thread>

#include "base/concurrency/cancellation.h"
#include "base/value/uuid.h"
#include "capture/devices/audio_input_device_catalog.h"
#include "capture/errors/capture_error.h"
#include "capture/system/system_audio_capture_error.h"
#include "capture/system/system_audio_start_completion.h"
#include "platform/pulse/pulse_error.h"

namespace vantoril::capture {

namespace {

using Kind = SystemAudioCaptureError::Kind;

SystemAudioCaptureError operationFailed(const char* operation, const platform::PulseError& e) {
    return SystemAudioCaptureError::operationFailed(operation, e.code());
}

}  // namespace

std::shared_ptr<SystemAudioTap> SystemAudioTap::create(SamplesHandler onSamples, FailureHandler onFailure,
                                                       RebuildHandler onDeviceRebuild, base::Clock& clock) {
    // std::make_shared could not reach the private constructor. Shared ownership is required,
    // since the methods call shared_from_this and weak_from_this.
    return std::shared_ptr<SystemAudioTap>(
        new SystemAudioTap(std::move(onSamples), std::move(onFailure), std::move(onDeviceRebuild), clock));
}

SystemAudioTap::SystemAudioTap(SamplesHandler onSamples, FailureHandler onFailure, RebuildHandler onDeviceRebuild,
                               base::Clock& clock)
    : onSamples_(std::move(onSamples)),
      onFailure_(std::move(onFailure)),
      onDeviceRebuild_(std::move(onDeviceRebuild)),
      clock_(clock),
      controlQueue_(std::make_shared<SerialQueue>("app.vantoril.capture.system-audio-control." +
                                                  base::UUID::random().uuidString())) {}

SystemAudioTap::~SystemAudioTap() {
    // The last reference goes either on the control queue (a job held it) or
    // with no job left that could touch the state.
    listeners_.reset();
    // The stream goes before the pipeline, as in teardownIOSynchronously, so that the final flush
    // follows the last buffer.
    if (stream_) stream_->stop();
    stream_.reset();
    if (pipeline_) pipeline_->finish();
    pipeline_.reset();
}

void SystemAudioTap::start() {
    auto completion = std::make_shared<SystemAudioStartCompletion>();
    // If the stop was requested before this line, the callback runs inside its own constructor.
    // The job below is still posted; its success is then refused and it stops the capture again.
    std::stop_callback onCancel(base::currentStopToken(), [completion] {
        completion->resume(std::make_exception_ptr(base::CancellationError()));
    });
    std::weak_ptr<SystemAudioTap> weak = weak_from_this();
    // The job owns the tap and the completion, because after a timeout or a cancellation start()
    // returns while the job may still be waiting or running.
    controlQueue_->post([self = shared_from_this(), completion] {
        try {
            self->startSynchronously();
        } catch (...) {
            // Nothing needs undoing here: startSynchronously has already released what it built
            // before it rethrows.
            completion->resume(std::current_exception());
            return;
        }
        // The caller already gave up (time limit or cancellation): undo.
        if (!completion->resume(nullptr)) self->stopSynchronously();
    });
    // The limit runs from here and not from the moment the job begins, so time the job spends
    // behind earlier work on the queue counts towards the 5 s.
    const auto timer = clock_.startTimer(base::addSaturating(clock_.now(), kStartTimeout), [completion] {
        completion->resume(std::make_exception_ptr(SystemAudioCaptureError::make(Kind::startupTimedOut)));
    });
    try {
        completion->wait();
    } catch (...) {
        clock_.cancelTimer(timer);
        throw;
    }
    clock_.cancelTimer(timer);
}

void SystemAudioTap::stop() {
    // sync returns only after the job has run, so capturing the bare this is enough.
    controlQueue_->sync([this] { stopSynchronously(); });
}

std::string SystemAudioTap::currentSinkName() {
    std::string name;
    controlQueue_->sync([&] { name = currentSinkName_.value_or(""); });
    return name;
}

bool SystemAudioTap::isStarted() {
    bool result = false;
    controlQueue_->sync([&] { result = started_; });
    return result;
}

void SystemAudioTap::startSynchronously() {
    try {
        connectSynchronously();
        buildIOSynchronously();
    } catch (...) {
        stopSynchronously();
        throw;
    }
    // Set only once both steps have succeeded. An output event during the start merely queues a
    // job, which runs after this one and then finds the flag set, or finds it false after a
    // failure and does nothing.
    started_ = true;
}

void SystemAudioTap::stopSynchronously() noexcept {
    // recoveryPending_ stays as it is: a recovery job that is still delayed clears it and then
    // leaves, because started_ is false.
    started_ = false;
    listeners_.reset();
    teardownIOSynchronously();
    connection_.reset();
}

void SystemAudioTap::connectSynchronously() {
    // A rebuild on a live connection keeps both the connection and its subscription. Otherwise the
    // subscription is dropped before the connection it was made from.
    if (connection_ && connection_->isConnected()) return;
    listeners_.reset();
    connection_.reset();
    try {
        connection_ = platform::PulseConnection::connect(AudioInputDeviceCatalog::kClientName);
    } catch (const platform::PulseError& e) {
        throw operationFailed("create the system-audio tap", e);
    }
    // Any change of the outputs or of the default one is assessed after the
    // debounce; a listener that cannot be registered is skipped (a broken
    // stream still triggers recovery).
    std::weak_ptr<SystemAudioTap> weak = weak_from_this();
    std::weak_ptr<SerialQueue> queue = controlQueue_;
    try {
        // The callback only posts to the control queue, to which the state is confined. A strong
        // reference to the tap here would form a cycle through listeners_.
        listeners_ = connection_->subscribeOutputs([weak, queue](platform::PulseOutputEvent, std::uint32_t) {
            if (auto q = queue.lock())
                q->post([weak] {
                    if (auto self = weak.lock()) self->scheduleRecoverySynchronously();
                });
        });
    } catch (const platform::PulseError&) {
        listeners_.reset();
    }
}

void SystemAudioTap::buildIOSynchronously() {
    platform::PulseServerInfo server;
    try {
        server = connection_->serverInfo();
    } catch (const platform::PulseError& e) {
        throw operationFailed("read the default system-output device", e);
    }
    if (server.defaultSinkName.empty()) throw SystemAudioCaptureError::make(Kind::noSystemOutputDevice);
    std::optional<platform::PulseSinkInfo> sink;
    try {
        sink = connection_->sinkNamed(server.defaultSinkName);
    } catch (const platform::PulseError& e) {
        throw operationFailed("read the default system-output identifier", e);
    }
    if (!sink) throw SystemAudioCaptureError::make(Kind::noSystemOutputDevice);
    if (sink->monitorSourceName.empty()) throw SystemAudioCaptureError::make(Kind::aggregateNotReady);
    if (!(sink->sampleRate > 0) || sink->channels == 0) throw SystemAudioCaptureError::make(Kind::invalidTapFormat);

    const platform::AudioFormat format{sink->sampleRate, sink->channels, platform::SampleFormat::float32, true};
    // The pipeline has to exist before the stream, which takes its sample callback from
    // makeTapBlock.
    pipeline_ = AudioTapPipeline::create(
        format, onSamples_, [](float) {}, onFailure_);

    platform::PulseRecordRequest request;
    request.sourceName = sink->monitorSourceName;  // pinned: a vanished sink breaks the stream
    request.format = {format.sampleRate, format.channelCount};
    // At a sink rate of 48000 Hz, 480 frames are 10 ms of audio; at 44100 Hz they are about 10.9
    // ms.
    request.bufferFrames = kBufferFrames;
    request.streamName = "System audio";
    std::weak_ptr<SystemAudioTap> weak = weak_from_this();
    std::weak_ptr<SerialQueue> queue = controlQueue_;
    auto onEvent = [weak, queue](platform::PulseStreamEvent) {
        if (auto q = queue.lock())
            q->post([weak] {
                if (auto self = weak.lock()) {
                    // The flag forces a rebuild even when the default sink and its format are
                    // unchanged, which the comparison alone would take for a healthy input.
                    self->streamBroken_ = true;
                    self->scheduleRecoverySynchronously();
                }
            });
    };
    // An event of the new stream can set this only in a later job, so clearing it before the
    // stream opens loses nothing.
    streamBroken_ = false;
    try {
        stream_ = connection_->record(request, {pipeline_->makeTapBlock(), onEvent});
    } catch (const platform::PulseError& e) {
        // The monitor went away between reading the sink and connecting.
        if (e.code() == PA_ERR_NOENTITY) throw SystemAudioCaptureError::make(Kind::aggregateNotReady);
        throw operationFailed("start system-audio capture", e);
    }
    // Recorded only after the stream has opened, so needsRebuildSynchronously can read a missing
    // name or format as having no input.
    currentSinkName_ = sink->name;
    inputFormat_ = request.format;
}

// Leaves the connection and the subscription in place for a rebuild. The checks matter because a
// failed build can leave a pipeline without a stream.
void SystemAudioTap::teardownIOSynchronously() noexcept {
    if (stream_) stream_->stop();
    stream_.reset();
    // The flush reaches onSamples now, placed right after the last buffer.
    if (pipeline_) pipeline_->finish();
    pipeline_.reset();
    inputFormat_.reset();
    currentSinkName_.reset();
}

void SystemAudioTap::scheduleRecoverySynchronously() {
    // The delay counts from the first event and is not extended by later ones: events at 0, 100
    // and 250 ms give one recovery at 300 ms, and one at 310 ms schedules another for 610 ms.
    if (!started_ || recoveryPending_) return;
    recoveryPending_ = true;
    std::weak_ptr<SystemAudioTap> weak = weak_from_this();
    controlQueue_->postAfter(
        kRecoveryDebounce,
        [weak] {
            if (auto self = weak.lock()) self->recoverSynchronously();
        },
        clock_);
}

bool SystemAudioTap::needsRebuildSynchronously() {
    if (!currentSinkName_ || !inputFormat_ || streamBroken_) return true;
    if (!connection_ || !connection_->isConnected()) return true;
    try {
        // Follow the default output; rebuild when the recorded sink is gone
        // or plays another sample format now.
        if (connection_->serverInfo().defaultSinkName != *currentSinkName_) return true;
        const auto sink = connection_->sinkNamed(*currentSinkName_);
        if (!sink) return true;
        // A sink that went from 48000 Hz to 44100 Hz under the same name differs here and is
        // rebuilt.
        return platform::PulseStreamFormat{sink->sampleRate, sink->channels} != *inputFormat_;
    } catch (const platform::PulseError&) {
        return true;
    }
}

void SystemAudioTap::recoverSynchronously() {
    // Cleared before the early returns; left set, it would block the scheduling of later
    // recoveries.
    recoveryPending_ = false;
    if (!started_) return;
    if (!needsRebuildSynchronously()) return;
    teardownIOSynchronously();
    for (int attempt = 1; attempt <= kRebuildAttempts; ++attempt) {
        try {
            connectSynchronously();
            buildIOSynchronously();
            if (onDeviceRebuild_) onDeviceRebuild_();
            return;
        } catch (...) {
            teardownIOSynchronously();
            // Three attempts have two pauses between them. The pause holds the control queue, so a
            // stop() called meanwhile waits for it, and it runs in real time, not on clock_.
            if (attempt < kRebuildAttempts) std::this_thread::sleep_for(kRetryDelay);
        }
    }
    // With the flag down, later output events schedule nothing more. The connection and
    // subscription remain until stop() or the destructor.
    started_ = false;
    if (onFailure_) onFailure_(std::make_exception_ptr(SystemAudioCaptureError::make(Kind::deviceRecoveryFailed)));
}

}  // namespace vantoril::capture
