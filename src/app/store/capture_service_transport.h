#pragma once
// The capture road's audio transport over the capture service. A capture
// that keeps its samples for one batch transcription still streams them:
// every chunk is passed on to the store's stream, which writes the
// recording as it arrives, and is kept in memory for the batch. A crash
// therefore leaves the audio captured so far on disk.
//
// Runs on the store's executor, like the capture service.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/store/capture_road_services.h"
#include "base/concurrency/coroutine.h"
#include "base/concurrency/task.h"
#include "capture/service/audio_capture_service.h"

namespace vantoril::app {

class CaptureServiceTransport {
public:
    // At most this many samples are kept in memory (the service's own bound).
    static constexpr std::int64_t maximumRetainedSampleCount = capture::AudioCaptureService::maximumRetainedSampleCount;

    explicit CaptureServiceTransport(std::shared_ptr<capture::AudioCaptureService> service);
    ~CaptureServiceTransport();

    base::Async<AudioCaptureStartResult> start(capture::AudioCaptureSource source,
                                               std::optional<std::string> inputDeviceUID, bool retainSamples);
    // Stops the capture and returns the kept samples of a retaining capture.
    base::Async<std::optional<std::vector<float>>> stop();

    capture::AudioCaptureService& service() noexcept { return *service_; }

private:
    struct Retained {
        std::mutex mutex;
        std::vector<float> samples;
        bool overflowed = false;
    };

    std::shared_ptr<capture::AudioCaptureService> service_;
    std::shared_ptr<Retained> retained_;
    std::shared_ptr<base::Task<void>> relay_;
};

}  // namespace vantoril::app
