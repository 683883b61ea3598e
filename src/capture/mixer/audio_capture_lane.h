#pragma once
// The two lanes of a meeting capture, and what each lane delivered during
// one capture.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"

namespace vantoril::capture {

enum class AudioCaptureLane { system, microphone };

std::string toString(AudioCaptureLane lane);

// Per-capture lane statistics, kept in the capture's diagnostics. Durations
// are in milliseconds; "active" counts samples of magnitude at least 0.003.
struct AudioCaptureLaneActivity {
    std::int64_t microphoneTotalMs = 0;
    std::int64_t microphoneActiveMs = 0;
    std::int64_t systemTotalMs = 0;
    std::int64_t systemActiveMs = 0;
    // How often the system-audio input was rebuilt after a device change.
    std::int64_t deviceRebuildCount = 0;
    // Chunk pairs the lane archive writer had to drop.
    std::int64_t laneArchiveDroppedChunkCount = 0;

    AudioCaptureLaneActivity() = default;
    // Negative arguments become 0.
    AudioCaptureLaneActivity(std::int64_t microphoneTotalMs, std::int64_t microphoneActiveMs,
                             std::int64_t systemTotalMs, std::int64_t systemActiveMs, std::int64_t deviceRebuildCount,
                             std::int64_t laneArchiveDroppedChunkCount);

    bool operator==(const AudioCaptureLaneActivity&) const = default;

    // JSON: the six keys above, each an integer and each required; decoding
    // takes the values as they are.
    static AudioCaptureLaneActivity decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;
};

}  // namespace vantoril::capture

template <>
struct std::hash<vantoril::capture::AudioCaptureLaneActivity> {
    std::size_t operator()(const vantoril::capture::AudioCaptureLaneActivity& a) const noexcept {
        std::size_t h = 0;
        for (std::int64_t v : {a.microphoneTotalMs, a.microphoneActiveMs, a.systemTotalMs, a.systemActiveMs,
                               a.deviceRebuildCount, a.laneArchiveDroppedChunkCount})
            h = h * 1000003u ^ std::hash<std::int64_t>()(v);
        return h;
    }
};
