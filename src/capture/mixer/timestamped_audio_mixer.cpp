/*
 * Lays lane buffers on one sample timeline, sums them and cuts the sum into chunks. append settles
 * the origin, turns the stamp into a position, adds the samples, advances the lane's end and
 * releases whole chunks up to a watermark. Index 0 of the mix and lane buffers is position
 * storageStart_, which never passes nextEmission_, the first unreleased position. The private
 * methods rely on the lock their public callers hold.
 */
#include "capture/mixer/timestamped_audio_mixer.h"

#include <algorithm>
#include <cmath>

namespace vantoril::capture {

namespace {

std::int64_t roundHalfAway(double value) { return static_cast<std::int64_t>(std::llround(value)); }

void padTo(std::vector<float>& v, std::int64_t length) {
    if (static_cast<std::int64_t>(v.size()) < length) v.resize(static_cast<std::size_t>(length), 0.0f);
}

}  // namespace

// With two lanes each is halved, so two full-scale signals sum to at most 1; a single lane keeps
// its level. A chunk size below 1 becomes 1, since the release loops would otherwise never
// advance.
TimestampedAudioMixer::TimestampedAudioMixer(std::set<AudioCaptureLane> expectedLanes, double sampleRate,
                                             std::int64_t chunkSize, AlignedChunkHandler onAlignedChunk)
    : sampleRate_(sampleRate),
      chunkSize_(std::max<std::int64_t>(1, chunkSize)),
      expectedLanes_(std::move(expectedLanes)),
      laneGain_(expectedLanes_.size() < 2 ? 1.0f : 0.5f),
      onAlignedChunk_(std::move(onAlignedChunk)) {}

std::vector<std::vector<float>> TimestampedAudioMixer::append(const std::vector<float>& samples, AudioCaptureLane lane,
                                                              double timestamp) {
    std::lock_guard guard(lock_);
    const auto n = static_cast<std::int64_t>(samples.size());
    updateOrigin(timestamp);
    // With the origin at 10.0 s and 16 kHz, a stamp of 10.25 s gives position 4000. A stamp still
    // before the origin lands at 0.
    std::int64_t position = std::max<std::int64_t>(0, roundHalfAway((timestamp - *origin_) * sampleRate_));

    // The jump is measured from the furthest point released or reached by a lane, so a lane that
    // catches up with the other is no discontinuity.
    std::int64_t floor = nextEmission_;
    for (const auto& [l, end] : latestEnd_) floor = std::max(floor, end);
    if (position - floor > kMaximumDiscontinuity) {
        // A jump far ahead (a sleep, a stalled device): keep the audio
        // contiguous instead of storing minutes of silence.
        origin_ = timestamp - static_cast<double>(floor) / sampleRate_;
        position = floor;
    }

    add(samples, lane, position);

    std::int64_t active = 0;
    for (float s : samples)
        if (std::fabs(s) >= kActivityThreshold) ++active;
    laneSampleCount_[lane] += n;
    laneActiveSampleCount_[lane] += active;
    auto& end = latestEnd_[lane];
    // An overlapping or older buffer must not pull the lane's end back.
    end = std::max(end, position + n);

    std::vector<std::vector<float>> out;
    const std::int64_t watermark = emissionWatermark();
    // Only whole chunks leave here: a watermark of 2500 with chunks of 1024 releases two and keeps
    // the last 452 positions for later.
    while (nextEmission_ + chunkSize_ <= watermark) {
        emitChunk(chunkSize_, out);
        nextEmission_ += chunkSize_;
    }
    compactIfNeeded();
    return out;
}

void TimestampedAudioMixer::updateOrigin(double timestamp) {
    if (!origin_) {
        origin_ = timestamp;
        return;
    }
    // Once a chunk is released its positions are fixed, so the timeline can no longer move back.
    if (timestamp >= *origin_ || nextEmission_ != 0) return;
    const std::int64_t shift = roundHalfAway((*origin_ - timestamp) * sampleRate_);
    if (shift < 1 || shift > kMaximumDiscontinuity) return;
    // The mix, the lane buffers and the ends must shift together to stay aligned. An origin of 5.0
    // s and a stamp of 4.5 s shift them by 8000 at 16 kHz. storageStart_ is still 0, as nothing
    // was released.
    storage_.insert(storage_.begin(), static_cast<std::size_t>(shift), 0.0f);
    for (auto& [l, lane] : laneStorage_) lane.insert(lane.begin(), static_cast<std::size_t>(shift), 0.0f);
    for (auto& [l, end] : latestEnd_) end += shift;
    origin_ = timestamp;
}

void TimestampedAudioMixer::add(const std::vector<float>& samples, AudioCaptureLane lane, std::int64_t position) {
    const auto n = static_cast<std::int64_t>(samples.size());
    // Samples before storageStart_ have no storage left and are cut off. With storageStart_
    // 160000, position 159900 and 500 samples, the first 100 are skipped and 400 go in from index
    // 0.
    const std::int64_t skip = std::max<std::int64_t>(0, storageStart_ - position);
    if (skip >= n) return;
    const std::int64_t offset = std::max(position, storageStart_) - storageStart_;
    const std::int64_t needed = offset + n - skip;
    padTo(storage_, needed);
    std::vector<float>* own = nullptr;
    if (onAlignedChunk_) {
        for (AudioCaptureLane expected : expectedLanes_) padTo(laneStorage_[expected], needed);
        own = &laneStorage_[lane];
        padTo(*own, needed);
    }
    for (std::int64_t i = skip; i < n; ++i) {
        const auto index = static_cast<std::size_t>(offset + i - skip);
        const float s = samples[static_cast<std::size_t>(i)];
        // Overlaps add up in the mix, so the clamp also covers a lane that overlaps itself. The
        // lane copy below takes the sample without gain and overwrites.
        storage_[index] = std::clamp(storage_[index] + laneGain_ * s, -1.0f, 1.0f);
        if (own) (*own)[index] = s;
    }
}

// Release may go as far as the slowest expected lane, or to 8000 behind the fastest if that is
// further. Ends of 20000 and 15000 give 15000; ends of 20000 and 9000 give 12000. While a lane has
// no end yet, only the second limit applies.
std::int64_t TimestampedAudioMixer::emissionWatermark() const {
    std::optional<std::int64_t> largest, smallest;
    bool everyExpectedHasEnd = true;
    for (AudioCaptureLane lane : expectedLanes_) {
        auto it = latestEnd_.find(lane);
        if (it == latestEnd_.end()) {
            everyExpectedHasEnd = false;
            continue;
        }
        largest = largest ? std::max(*largest, it->second) : it->second;
        smallest = smallest ? std::min(*smallest, it->second) : it->second;
    }
    if (!largest) return nextEmission_;
    std::int64_t watermark = std::max(nextEmission_, *largest - kMaximumLead);
    if (everyExpectedHasEnd) watermark = std::max(watermark, *smallest);
    return watermark;
}

void TimestampedAudioMixer::emitChunk(std::int64_t count, std::vector<std::vector<float>>& out) {
    const std::int64_t e = nextEmission_;
    if (e < storageStart_) {
        out.emplace_back();
        return;
    }
    const std::int64_t offset = e - storageStart_;
    // Both slices have the length of the mix chunk; a lane without storage is delivered as
    // silence.
    if (onAlignedChunk_) {
        const auto microphone = laneSlice(AudioCaptureLane::microphone, offset, count);
        const auto system = laneSlice(AudioCaptureLane::system, offset, count);
        onAlignedChunk_(microphone, system);
    }
    padTo(storage_, offset + count);
    out.emplace_back(storage_.begin() + offset, storage_.begin() + offset + count);
}

std::vector<float> TimestampedAudioMixer::laneSlice(AudioCaptureLane lane, std::int64_t offset, std::int64_t count) {
    auto it = laneStorage_.find(lane);
    if (it == laneStorage_.end()) return std::vector<float>(static_cast<std::size_t>(count), 0.0f);
    padTo(it->second, offset + count);
    return std::vector<float>(it->second.begin() + offset, it->second.begin() + offset + count);
}

void TimestampedAudioMixer::drain(std::int64_t limit, bool includePartial, std::vector<std::vector<float>>& out) {
    while (nextEmission_ + chunkSize_ <= limit) {
        emitChunk(chunkSize_, out);
        nextEmission_ += chunkSize_;
    }
    // The rest goes out unpadded: from 0 to a limit of 2500 with chunks of 1024, the last chunk
    // has 452 samples.
    if (includePartial && nextEmission_ < limit) {
        emitChunk(limit - nextEmission_, out);
        nextEmission_ = limit;
    }
    compactIfNeeded();
}

std::vector<std::vector<float>> TimestampedAudioMixer::drainRemaining() {
    std::lock_guard guard(lock_);
    std::int64_t limit = nextEmission_;
    bool any = false;
    // Takes the furthest end of the lanes that delivered, so the longer lane is drained in full
    // and the shorter one counts as silence there.
    for (const auto& [lane, end] : latestEnd_) {
        limit = any ? std::max(limit, end) : end;
        any = true;
    }
    if (!any) limit = nextEmission_;
    std::vector<std::vector<float>> out;
    drain(limit, true, out);
    return out;
}

void TimestampedAudioMixer::compactIfNeeded() {
    const std::int64_t released = nextEmission_ - storageStart_;
    // Erasing moves the whole tail forward, so it waits until enough has been released instead of
    // running for every chunk.
    if (released < kCompactionThreshold) return;
    const auto drop = [&](std::vector<float>& v) {
        // A lane buffer can be shorter than the released span, so the erase is bounded by its
        // size.
        const auto n = std::min<std::size_t>(static_cast<std::size_t>(released), v.size());
        v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    };
    drop(storage_);
    for (auto& [lane, v] : laneStorage_) drop(v);
    storageStart_ = nextEmission_;
}

AudioCaptureLaneActivity TimestampedAudioMixer::activitySummary(std::int64_t deviceRebuildCount) {
    std::lock_guard guard(lock_);
    // 24000 samples at 16 kHz give 1500 ms; a lane that never delivered gives 0.
    const auto ms = [&](const std::map<AudioCaptureLane, std::int64_t>& counts, AudioCaptureLane lane) {
        auto it = counts.find(lane);
        if (it == counts.end()) return std::int64_t{0};
        return std::max<std::int64_t>(0, roundHalfAway(static_cast<double>(it->second) / sampleRate_ * 1000.0));
    };
    return AudioCaptureLaneActivity(
        ms(laneSampleCount_, AudioCaptureLane::microphone), ms(laneActiveSampleCount_, AudioCaptureLane::microphone),
        ms(laneSampleCount_, AudioCaptureLane::system), ms(laneActiveSampleCount_, AudioCaptureLane::system),
        std::max<std::int64_t>(0, deviceRebuildCount), 0);
}

std::size_t TimestampedAudioMixer::storageCapacity() {
    std::lock_guard guard(lock_);
    std::size_t total = storage_.capacity();
    for (const auto& [lane, v] : laneStorage_) total += v.capacity();
    return total;
}

std::int64_t TimestampedAudioMixer::nextEmission() {
    std::lock_guard guard(lock_);
    return nextEmission_;
}

std::optional<double> TimestampedAudioMixer::origin() {
    std::lock_guard guard(lock_);
    return origin_;
}

}  // namespace vantoril::capture
