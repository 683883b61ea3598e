/*
 * Gives lanes their text names and builds, reads and writes the per-capture lane statistics.
 * Values computed in the program pass through the clamping constructor, while decoded ones are
 * assigned field by field and skip it.
 */
#include "capture/mixer/audio_capture_lane.h"

#include <algorithm>

namespace vantoril::capture {

std::string toString(AudioCaptureLane lane) { return lane == AudioCaptureLane::system ? "system" : "microphone"; }

// Each initializer reads the parameter that hides the member of the same name. An argument of -5
// is stored as 0; active and total are clamped separately and not compared with each other.
AudioCaptureLaneActivity::AudioCaptureLaneActivity(std::int64_t microphoneTotalMs, std::int64_t microphoneActiveMs,
                                                   std::int64_t systemTotalMs, std::int64_t systemActiveMs,
                                                   std::int64_t deviceRebuildCount,
                                                   std::int64_t laneArchiveDroppedChunkCount)
    : microphoneTotalMs(std::max<std::int64_t>(0, microphoneTotalMs)),
      microphoneActiveMs(std::max<std::int64_t>(0, microphoneActiveMs)),
      systemTotalMs(std::max<std::int64_t>(0, systemTotalMs)),
      systemActiveMs(std::max<std::int64_t>(0, systemActiveMs)),
      deviceRebuildCount(std::max<std::int64_t>(0, deviceRebuildCount)),
      laneArchiveDroppedChunkCount(std::max<std::int64_t>(0, laneArchiveDroppedChunkCount)) {}

// Starts from a default object instead of calling the clamping constructor, so a stored -5 comes
// back as -5.
AudioCaptureLaneActivity AudioCaptureLaneActivity::decode(const base::json::ObjectReader& r) {
    AudioCaptureLaneActivity a;
    a.microphoneTotalMs = r.required<std::int64_t>("microphoneTotalMs");
    a.microphoneActiveMs = r.required<std::int64_t>("microphoneActiveMs");
    a.systemTotalMs = r.required<std::int64_t>("systemTotalMs");
    a.systemActiveMs = r.required<std::int64_t>("systemActiveMs");
    a.deviceRebuildCount = r.required<std::int64_t>("deviceRebuildCount");
    a.laneArchiveDroppedChunkCount = r.required<std::int64_t>("laneArchiveDroppedChunkCount");
    return a;
}

// The keys must stay spelled as in decode, which requires each of them; a rename on one side only
// breaks reading back.
void AudioCaptureLaneActivity::encode(base::json::ObjectWriter& w) const {
    w.encode("microphoneTotalMs", microphoneTotalMs);
    w.encode("microphoneActiveMs", microphoneActiveMs);
    w.encode("systemTotalMs", systemTotalMs);
    w.encode("systemActiveMs", systemActiveMs);
    w.encode("deviceRebuildCount", deviceRebuildCount);
    w.encode("laneArchiveDroppedChunkCount", laneArchiveDroppedChunkCount);
}

}  // namespace vantoril::capture
