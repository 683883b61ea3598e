#pragma once
// The vocabulary of the end-to-end neural diarizers: how per-frame speaker
// probabilities become speaker turns (the configuration and the activity
// measure), the records those turns and chunks travel in, the speaker slot
// object that holds a slot's turns, and the contract every streaming
// end-to-end diarizer fulfils.
//
// Frames are model output steps counted from the session start (frame 0);
// times are seconds, time = frame × frameDurationSeconds. Probabilities are
// frame-major: slot s of frame f in a block of S slots sits at f × S + s.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/value/uuid.h"

namespace ossavin {

// How a turn's activity is measured from its frames' probabilities.
enum class DiarizerActivityType {
    sigmoids,  // the probability itself
    logits,    // the log-odds of the probability, clamped to [1e-6, 0.999999]
};

// The activity of one probability under `type`; a NaN stays NaN.
float evaluateActivity(DiarizerActivityType type, float probability) noexcept;

struct DiarizerTimelineConfig {
    int numSpeakers = 1;
    float frameDurationSeconds = 0.08f;
    // A silent slot starts speaking where the probability is strictly above
    // the onset threshold and keeps speaking while it is at least the offset.
    float onsetThreshold = 0.5f;
    float offsetThreshold = 0.5f;
    int onsetPadFrames = 0;
    int offsetPadFrames = 0;
    // Shortest accepted run, pads not counted.
    int minFramesOn = 0;
    // Largest gap across which a turn and the next run of its slot merge.
    int minFramesOff = 0;
    // Finalized frames of probabilities kept; absent = all, 0 = none.
    std::optional<std::int64_t> maxStoredFrames;
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
    // Whether the timeline keeps turns in its speakers or only returns them.
    bool storeSegments = true;

    // Frame-based: an absent slot count is 1, an absent frame duration 0.08 s.
    static DiarizerTimelineConfig frames(std::optional<int> numSpeakers, std::optional<float> frameDurationSeconds,
                                         float onsetThreshold, float offsetThreshold, int onsetPadFrames,
                                         int offsetPadFrames, int minFramesOn, int minFramesOff,
                                         DiarizerActivityType activityType = DiarizerActivityType::sigmoids,
                                         std::optional<std::int64_t> maxStoredFrames = std::nullopt,
                                         bool storeSegments = true);
    // Seconds-based: each duration becomes round(seconds / frame duration)
    // frames, halves away from zero.
    static DiarizerTimelineConfig seconds(std::optional<int> numSpeakers, std::optional<float> frameDurationSeconds,
                                          float onsetThreshold, float offsetThreshold, float onsetPadSeconds,
                                          float offsetPadSeconds, float minDurationOn, float minDurationOff,
                                          DiarizerActivityType activityType = DiarizerActivityType::sigmoids,
                                          std::optional<std::int64_t> maxStoredFrames = std::nullopt,
                                          bool storeSegments = true);
    // Thresholds 0.5, no pads, no minimums, unlimited storage, sigmoids, turns stored.
    static DiarizerTimelineConfig defaultConfig(int numSpeakers, float frameDurationSeconds);
    // Four slots of 0.08 s with the default settings.
    static DiarizerTimelineConfig sortformerDefault();

    // Seconds views of the four frame counts.
    float onsetPadSeconds() const noexcept { return secondsOf(onsetPadFrames); }
    float offsetPadSeconds() const noexcept { return secondsOf(offsetPadFrames); }
    float minDurationOn() const noexcept { return secondsOf(minFramesOn); }
    float minDurationOff() const noexcept { return secondsOf(minFramesOff); }
    void setOnsetPadSeconds(float value) { onsetPadFrames = framesOf(value); }
    void setOffsetPadSeconds(float value) { offsetPadFrames = framesOf(value); }
    void setMinDurationOn(float value) { minFramesOn = framesOf(value); }
    void setMinDurationOff(float value) { minFramesOff = framesOf(value); }

    bool operator==(const DiarizerTimelineConfig&) const = default;

private:
    float secondsOf(int frames) const noexcept { return frameDurationSeconds * static_cast<float>(frames); }
    int framesOf(float seconds) const;
};

// One speaker turn: the half-open frame range [startFrame, endFrame) of a slot.
struct DiarizerSegment {
    DiarizerSegment(int speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                    float frameDurationSeconds, float activity);
    // Frames are the times divided by the frame duration, rounded half away from zero.
    static DiarizerSegment fromTimes(int speakerIndex, float startTime, float endTime, bool finalized,
                                     float frameDurationSeconds, float activity);

    base::UUID id;
    int speakerIndex = 0;
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
    bool isFinalized = false;
    float frameDurationSeconds = 0.08f;
    // Mean activity of the frames that were active in the turn.
    float activity = 0;

    std::int64_t length() const noexcept { return endFrame - startFrame; }
    float duration() const noexcept { return frameDurationSeconds * static_cast<float>(length()); }
    float startTime() const noexcept { return frameDurationSeconds * static_cast<float>(startFrame); }
    float endTime() const noexcept { return frameDurationSeconds * static_cast<float>(endFrame); }
    std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

    // Touching turns overlap.
    bool overlaps(const DiarizerSegment& other) const noexcept {
        return endFrame >= other.startFrame && other.endFrame >= startFrame;
    }
    // Spans both turns; the activity becomes the length-weighted mean.
    void absorb(const DiarizerSegment& other) noexcept;
    void extendEnd(std::int64_t frame) noexcept { endFrame = std::max(endFrame, frame); }
    void extendStart(std::int64_t frame) noexcept { startFrame = std::min(startFrame, frame); }

    // Equal when start, end and slot are; ordered by start, end, slot.
    bool operator==(const DiarizerSegment& other) const noexcept {
        return startFrame == other.startFrame && endFrame == other.endFrame && speakerIndex == other.speakerIndex;
    }
    bool operator<(const DiarizerSegment& other) const noexcept;
    bool operator>(const DiarizerSegment& other) const noexcept { return other < *this; }
    bool operator<=(const DiarizerSegment& other) const noexcept { return !(other < *this); }
    bool operator>=(const DiarizerSegment& other) const noexcept { return !(*this < other); }
};

// The speaker of one slot with its turns. Shared between the timeline and
// its readers; its own lock guards the two turn lists, and it never calls
// back into a timeline.
class DiarizerSpeaker {
public:
    struct Snapshot {
        std::optional<std::string> name;
        int index = 0;
        std::vector<DiarizerSegment> finalizedSegments;
        std::vector<DiarizerSegment> tentativeSegments;
    };

    DiarizerSpeaker(base::UUID id, int index, std::optional<std::string> name = std::nullopt);
    // A new identity with the snapshot's name, slot and turns.
    explicit DiarizerSpeaker(const Snapshot& snapshot);
    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    const base::UUID& id() const noexcept { return id_; }
    std::optional<std::string> name() const;
    int index() const;

    std::vector<DiarizerSegment> finalizedSegments() const;
    std::vector<DiarizerSegment> tentativeSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    void setTentativeSegments(std::vector<DiarizerSegment> segments);

    // The name when set (also an empty one), else "Speaker <slot>".
    std::string description() const;
    bool hasSegments() const;
    std::size_t segmentCount() const;
    std::size_t finalizedSegmentCount() const;
    std::size_t tentativeSegmentCount() const;
    // The last tentative turn, else the last finalized one.
    std::optional<DiarizerSegment> lastSegment() const;
    float speechDuration() const;
    float finalizedSpeechDuration() const;
    float tentativeSpeechDuration() const;
    std::int64_t numSpeechFrames() const;
    std::int64_t numFinalizedSpeechFrames() const;
    std::int64_t numTentativeSpeechFrames() const;

    void rename(std::optional<std::string> name);
    void reassign(int slot);
    // Moves every tentative turn, in order and unchanged, behind the finalized ones.
    void finalize();
    // Empties both lists; name and slot stay.
    void reset();
    void rollback(const Snapshot& snapshot, bool keepingName);
    Snapshot takeSnapshot() const;
    void clearTentative(bool keepingCapacity);
    void appendTentative(const DiarizerSegment& segment);
    void appendFinalized(const DiarizerSegment& segment);
    // Into the list the turn's own flag names.
    void append(const DiarizerSegment& segment);
    std::optional<DiarizerSegment> popLastTentative();
    std::optional<DiarizerSegment> popLastFinalized();
    std::optional<DiarizerSegment> popLast(bool fromFinalized);
    // The last tentative turn, else the last finalized one.
    std::optional<DiarizerSegment> popLast();
    // Removes and returns the turn popLast() would when `predicate` accepts
    // it; the predicate runs under the speaker's lock and may throw.
    std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate);

private:
    mutable std::mutex lock_;
    base::UUID id_;
    std::optional<std::string> name_;
    int index_ = 0;
    std::vector<DiarizerSegment> finalized_;
    std::vector<DiarizerSegment> tentative_;
};

// One block of probabilities: finalized frames that will not change and the
// tentative frames that follow them.
struct DiarizerChunkResult {
    std::int64_t startFrame = 0;  // session frame of the first finalized frame
    std::vector<float> finalizedPredictions;
    std::int64_t finalizedFrameCount = 0;
    std::vector<float> tentativePredictions;
    std::int64_t tentativeFrameCount = 0;

    std::int64_t tentativeStartFrame() const noexcept { return startFrame + finalizedFrameCount; }
    // Chunk-relative frames; 0 beyond the block or the slot count.
    float probability(int speaker, std::int64_t frame, int numSpeakers) const noexcept;
    float tentativeProbability(int speaker, std::int64_t frame, int numSpeakers) const noexcept;
};

struct DiarizerTimelineUpdate {
    std::vector<DiarizerSegment> finalizedSegments;  // finalized by the operation
    std::vector<DiarizerSegment> tentativeSegments;  // the current tentative turns
    DiarizerChunkResult chunkResult;                 // what was added
};

class DiarizerTimelineError : public base::Error {
public:
    enum class Kind { misalignedFinalizedPredictions, misalignedTentativePredictions };
    // "The number of finalized predictions (10) isn't a multiple of the speaker count (4)."
    static DiarizerTimelineError misalignedFinalizedPredictions(std::size_t count, int speakers);
    static DiarizerTimelineError misalignedTentativePredictions(std::size_t count, int speakers);

    Kind kind() const noexcept { return kind_; }
    std::size_t count() const noexcept { return count_; }
    int speakers() const noexcept { return speakers_; }

private:
    DiarizerTimelineError(Kind kind, std::size_t count, int speakers);
    Kind kind_;
    std::size_t count_;
    int speakers_;
};

class DiarizerTimeline;

// Samples processed so far, samples to process, chunks processed so far.
using DiarizerProgressCallback = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;

// A streaming end-to-end diarizer: audio in, per-frame speaker probabilities
// into its timeline. One caller at a time.
class Diarizer {
public:
    virtual ~Diarizer() = default;

    // True once a model is loaded and audio can be processed.
    virtual bool isAvailable() const = 0;
    // Model output frames processed since the last reset.
    virtual std::int64_t numFramesProcessed() const = 0;
    virtual std::optional<int> targetSampleRate() const = 0;
    virtual std::optional<double> modelFrameHz() const = 0;
    virtual std::optional<int> numSpeakers() const = 0;
    virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

    // Buffers audio; an absent rate means the target rate. An empty buffer
    // does nothing; otherwise fails when no model is loaded.
    virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) = 0;
    // Runs the buffered audio that is ready; absent when nothing was.
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate = std::nullopt) = 0;
    // Diarizes a whole recording from a fresh session. Speakers are kept when
    // asked, or, when not said, only if nothing was diarized since the last
    // reset.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(
        std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt,
        std::optional<bool> keepingEnrolledSpeakers = std::nullopt, bool finalizeOnCompletion = true,
        const DiarizerProgressCallback& progressCallback = {}) = 0;
    virtual std::shared_ptr<DiarizerTimeline> processComplete(
        const std::filesystem::path& audioFile, std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
        bool finalizeOnCompletion = true, const DiarizerProgressCallback& progressCallback = {}) = 0;
    // Clears the streaming state and the timeline (speakers dropped); the model stays.
    virtual void reset() = 0;
    // Releases the model and the streaming state.
    virtual void cleanup() = 0;
    // Learns a voice from a short recording into the slot it occupies;
    // absent (and nothing changed) when no slot can take it.
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                           std::optional<double> sourceSampleRate,
                                                           std::optional<std::string> name,
                                                           bool overwritingAssignedSpeakerName) = 0;
    // Processes what is still buffered, finalizes the timeline and returns
    // the last update; absent when already finalized.
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

}  // namespace ossavin
