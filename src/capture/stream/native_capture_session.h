#pragma once
// Where system-audio capture plugs into the capture service: a session that
// records the audio other applications play (alone, or mixed with the
// microphone) and delivers it as a captured sample stream. The service
// creates one per capture for the sources other than the microphone alone.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/devices/audio_capture_source.h"
#include "capture/mixer/audio_capture_lane.h"
#include "capture/stream/captured_sample_stream.h"

namespace vantoril::capture {

class NativeCaptureSession {
public:
    virtual ~NativeCaptureSession() = default;
    // Starts capturing and returns the stream; throws the session's error.
    // Blocking; the service calls it from a background task.
    virtual CapturedSampleStream start() = 0;
    // Stops capturing and ends the stream. Never fails. Blocking.
    virtual void stop() = 0;
    // What each lane delivered, read after stop(); the archive's dropped
    // count is left 0 (the service fills it in).
    virtual AudioCaptureLaneActivity laneActivity() { return {}; }
};

class StereoLaneArchiveWriter;

// Makes the session for a capture. laneArchive, when given, receives every
// released pair of lane chunks. onLevel receives each delivered chunk's
// level (0...1) from any thread.
using NativeCaptureSessionFactory = std::function<std::unique_ptr<NativeCaptureSession>(
    AudioCaptureSource source, const std::optional<std::string>& inputDeviceUID,
    std::shared_ptr<StereoLaneArchiveWriter> laneArchive, std::function<void(float)> onLevel)>;

}  // namespace vantoril::capture
