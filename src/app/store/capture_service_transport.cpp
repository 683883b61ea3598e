/*
 * Starts and stops a capture on the service and, for a buffered microphone capture, puts a
 * detached relay between the service's stream and the one the caller reads. The relay copies each
 * chunk into a shared `Retained` buffer, then passes it on. `stop` ends the service first, waits
 * for the relay to drain, and only then takes the samples out.
 */
#include "app/store/capture_service_transport.h"

#include <algorithm>
#include <utility>

#include "capture/errors/capture_error.h"

namespace vantoril::app {

CaptureServiceTransport::CaptureServiceTransport(std::shared_ptr<capture::AudioCaptureService> service)
    : service_(std::move(service)) {}

CaptureServiceTransport::~CaptureServiceTransport() {
    // The relay holds its streams and buffer by value and never touches this object, so cancelling
    // without waiting is enough.
    if (relay_) relay_->cancel();
}

base::Async<AudioCaptureStartResult> CaptureServiceTransport::start(capture::AudioCaptureSource source,
                                                                    std::optional<std::string> inputDeviceUID,
                                                                    bool retainSamples) {
    // The service streams; keeping the samples is done here, on the way.
    auto begin = service_->start(source, std::move(inputDeviceUID), false);
    capture::CapturedSampleStream input = co_await begin;
    AudioCaptureStartResult result;
    // A request to retain is honoured for the microphone alone; callers must read this flag, not
    // their own argument.
    result.usesBufferedBatch = retainSamples && source == capture::AudioCaptureSource::microphone;
    if (!result.usesBufferedBatch) {
        result.stream = input;
        retained_.reset();
        co_return result;
    }
    auto retained = std::make_shared<Retained>();
    retained_ = retained;
    capture::CapturedSampleStream output = result.stream;
    if (relay_) relay_->cancel();
    relay_ = std::make_shared<base::Task<void>>(base::Task<void>::detached([input, output, retained] {
        try {
            while (auto chunk = input.next()) {
                {
                    std::lock_guard lock(retained->mutex);
                    const auto room = maximumRetainedSampleCount - static_cast<std::int64_t>(retained->samples.size());
                    // With room for 100 samples, a chunk of 480 keeps its first 100; the whole
                    // chunk still goes to the output before the stream ends with the limit error.
                    if (static_cast<std::int64_t>(chunk->size()) > room) {
                        retained->overflowed = true;
                        retained->samples.insert(retained->samples.end(), chunk->begin(),
                                                 chunk->begin() + std::max<std::int64_t>(0, room));
                    } else {
                        retained->samples.insert(retained->samples.end(), chunk->begin(), chunk->end());
                    }
                }
                // The move empties the chunk, so it has to follow the copy into the buffer.
                capture::offerCapturedChunk(output, std::move(*chunk));
                if (retained->overflowed) {
                    input.cancel();
                    output.finish(std::make_exception_ptr(
                        capture::CaptureError(capture::CaptureError::Kind::retainedAudioLimit)));
                    return;
                }
            }
            output.finish();
        } catch (...) {
            output.finish(std::current_exception());
        }
    }));
    co_return result;
}

base::Async<std::optional<std::vector<float>>> CaptureServiceTransport::stop() {
    auto end = service_->stop();
    co_await end;
    auto retained = std::move(retained_);
    retained_.reset();
    if (auto relay = std::move(relay_)) {
        // The service's stream has ended: the relay passes on what is left.
        co_await *relay;
    }
    // Absent means nothing was retained; a retaining capture that received no audio returns an
    // empty vector instead.
    if (!retained) co_return std::nullopt;
    std::lock_guard lock(retained->mutex);
    co_return std::move(retained->samples);
}

}  // namespace vantoril::app
