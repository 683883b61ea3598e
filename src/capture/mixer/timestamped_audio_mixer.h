#pragma once
// Places the buffers of up to two lanes (microphone and system audio) on one
// sample timeline by their host-time stamps, adds them into one mix, and
// releases the mix in fixed chunks once every expected lane has delivered
// far enough. A lane that runs late is neither lost nor smeared over the
// other; a lane that never delivers holds release back by at most half a
// second. Optionally keeps each lane unmixed on the same timeline and hands
// every released pair of lane chunks to a handler (the lane archive).
//
// Timeline: position 0 is the sample whose host time is the origin; position
// p lies at origin + p / sampleRate seconds. Gaps of up to 30 s between
// buffers stay on the timeline as silence; a longer jump ahead moves the
// origin instead, so the buffer lands right after what was placed so far.
// Before anything was released, a buffer stamped earlier than the origin
// (by up to 30 s) moves the whole timeline back so that it keeps its place.
// About 10 s of released audio plus the unreleased tail stay in memory.
//
// Thread-safe: every operation takes the mixer's lock, and the aligned-chunk
// handler runs with that lock held, so it must not block and must not call
// back into the mixer. Lock order: the mixer's lock before the handler's
// own locks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "capture/mixer/audio_capture_lane.h"

namespace vantoril::capture {

class TimestampedAudioMixer {
public:
    using AlignedChunkHandler =
        std::function<void(const std::vector<float>& microphone, const std::vector<float>& system)>;

    static constexpr std::int64_t kMaximumLead = 8000;             // 0.5 s at 16 kHz
    static constexpr std::int64_t kMaximumDiscontinuity = 480000;  // 30 s at 16 kHz
    static constexpr std::int64_t kCompactionThreshold = 160000;   // 10 s at 16 kHz
    static constexpr float kActivityThreshold = 0.003f;

    TimestampedAudioMixer(std::set<AudioCaptureLane> expectedLanes, double sampleRate = 16000,
                          std::int64_t chunkSize = 1024, AlignedChunkHandler onAlignedChunk = nullptr);

    // Places samples (16 kHz mono) whose first sample has the host time
    // timestamp (seconds) and returns the chunks that became ready, each
    // chunkSize long. The aligned-chunk handler sees every ready chunk's lane
    // pair before this returns. An empty chunk in the result means the
    // position was already discarded; callers skip it.
    std::vector<std::vector<float>> append(const std::vector<float>& samples, AudioCaptureLane lane, double timestamp);

    // Every chunk still held, up to the furthest position any lane reached;
    // the last one may be shorter than chunkSize. Nothing without lane data.
    std::vector<std::vector<float>> drainRemaining();

    // Lane totals in milliseconds (rounded half away from zero), the given
    // rebuild count, and 0 dropped archive chunks (the caller fills that in).
    AudioCaptureLaneActivity activitySummary(std::int64_t deviceRebuildCount);

    // Observations for tests and diagnostics.
    // Floats the mixer holds room for (mix and lane storage): stays bounded
    // however long the capture runs.
    std::size_t storageCapacity();
    std::int64_t nextEmission();
    std::optional<double> origin();

    float laneGain() const noexcept { return laneGain_; }
    double sampleRate() const noexcept { return sampleRate_; }
    std::int64_t chunkSize() const noexcept { return chunkSize_; }

private:
    void updateOrigin(double timestamp);
    void add(const std::vector<float>& samples, AudioCaptureLane lane, std::int64_t position);
    std::int64_t emissionWatermark() const;
    void drain(std::int64_t limit, bool includePartial, std::vector<std::vector<float>>& out);
    void emitChunk(std::int64_t count, std::vector<std::vector<float>>& out);
    std::vector<float> laneSlice(AudioCaptureLane lane, std::int64_t offset, std::int64_t count);
    void compactIfNeeded();

    const double sampleRate_;
    const std::int64_t chunkSize_;
    const std::set<AudioCaptureLane> expectedLanes_;
    const float laneGain_;
    const AlignedChunkHandler onAlignedChunk_;

    std::mutex lock_;
    std::optional<double> origin_;
    std::map<AudioCaptureLane, std::int64_t> latestEnd_;
    std::vector<float> storage_;
    std::map<AudioCaptureLane, std::vector<float>> laneStorage_;
    std::int64_t storageStart_ = 0;
    std::int64_t nextEmission_ = 0;
    std::map<AudioCaptureLane, std::int64_t> laneSampleCount_;
    std::map<AudioCaptureLane, std::int64_t> laneActiveSampleCount_;
};

}  // namespace vantoril::capture
