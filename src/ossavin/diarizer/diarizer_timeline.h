#pragma once
// The output store of a neural diarizer: it keeps the per-frame speaker
// probabilities it is handed, turns them into speaker turns with a
// hysteresis segmenter and keeps the turns per slot in DiarizerSpeaker
// objects.
//
// Each block has finalized frames, over which the segmenter advances its
// per-slot state, and tentative frames after them, which are evaluated from
// that state on every block and leave nothing behind. So a chunk costs work
// in proportion to its own frames; earlier frames are never revisited.
//
// One non-recursive lock guards the timeline; speakers have their own locks,
// always taken after the timeline's.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ossavin/diarizer/diarizer_contract.h"

namespace ossavin {

class DiarizerTimeline {
public:
    // The segmenter state of one slot at the end of the finalized frames.
    struct SegmentScratch {
        static constexpr std::int64_t noFrame = std::numeric_limits<std::int64_t>::min();
        bool speaking = false;              // a run of speech is open
        bool hasSegment = false;            // a completed turn waits for a possible merge
        std::int64_t startFrame = noFrame;  // padded bounds of the pending (or reopened) turn
        std::int64_t endFrame = noFrame;
        float activitySum = 0;
        std::int64_t activeFrameCount = 0;
        std::int64_t unmergedStartFrame = noFrame;  // padded start of the open run
        float unmergedActivitySum = 0;
        std::int64_t unmergedActiveFrameCount = 0;

        bool operator==(const SegmentScratch&) const = default;
    };

    struct Snapshot {
        std::map<int, DiarizerSpeaker::Snapshot> speakers;
        std::vector<float> finalizedPredictions;
        std::vector<float> tentativePredictions;
        std::int64_t numFinalizedFrames = 0;
        std::vector<SegmentScratch> scratches;
    };

    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };

    enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    // Built from complete prediction blocks (finalized when `isComplete`).
    // Throws DiarizerTimelineError for a block that is not whole frames.
    DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                     DiarizerTimelineConfig config, bool isComplete);
    DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete);
    // Speakers are restored only when `config` stores segments.
    DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
    explicit DiarizerTimeline(const ConfiguredSnapshot& snapshot);
    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    // Lock-free: fixed at creation.
    const DiarizerTimelineConfig& config() const noexcept { return config_; }
    int speakerCapacity() const noexcept { return config_.numSpeakers; }

    std::vector<float> finalizedPredictions() const;
    std::vector<float> tentativePredictions() const;
    // Frames dropped by the storage limit still count.
    std::int64_t numFinalizedFrames() const;
    std::int64_t numTentativeFrames() const;
    std::int64_t numFrames() const;
    float finalizedDuration() const;
    float tentativeDuration() const;
    float duration() const;
    // A copy of the slot map; the speakers themselves are shared.
    std::map<int, std::shared_ptr<DiarizerSpeaker>> speakers() const;
    bool hasSegments() const;
    // NaN outside the stored finalized (respectively tentative) frames.
    float probability(int speaker, std::int64_t frame) const;
    float tentativeProbability(int speaker, std::int64_t frame) const;
    Snapshot takeSnapshot() const;

    // Adds a block whose finalized part starts at the cursor.
    DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions,
                                          std::vector<float> tentativePredictions);
    DiarizerTimelineUpdate addChunk(DiarizerChunkResult chunk);
    // Everything tentative becomes finalized. The segmenter starts afresh
    // after this, so a later chunk never emits a turn again that was already
    // finalized here.
    void finalize();
    void reset(bool keepingSpeakers);
    // Clears like reset and keeps the speakers the predicate accepts; the
    // predicate runs under the timeline's lock and must not call it.
    void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate);
    DiarizerTimelineUpdate rebuild(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   bool keepingSpeakers, bool isComplete);
    void rollback(const Snapshot& snapshot, bool keepingSpeakers);

    // Names the speaker of a slot (the lowest free slot when none is given),
    // creating it when needed; absent for a slot outside 0..<S or no free slot.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> name,
                                                   std::optional<int> atIndex = std::nullopt);
    // Puts `speaker` into a slot. With `transferCurrentSegment`, the slot's
    // open turn moves from its previous speaker to this one.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker, std::optional<int> atIndex,
                                                   bool transferCurrentSegment);
    std::shared_ptr<DiarizerSpeaker> removeSpeaker(int atIndex, bool clearCurrentSegment);

private:
    struct Emitted {
        std::vector<DiarizerSegment> finalized;
        std::vector<DiarizerSegment> tentative;
    };

    void verifyPredictionCounts(const std::vector<float>& finalized, const std::vector<float>& tentative) const;
    DiarizerTimelineUpdate addChunkUnlocked(DiarizerChunkResult chunk);
    void finalizeUnlocked();
    void resetUnlocked(bool keepingSpeakers);
    void updateSegments(const std::vector<float>& predictions, bool isFinalized, bool addTrailingTentative,
                        Emitted& out);
    void emit(int slot, const SegmentScratch& scratch, bool finalized, Emitted& out);
    void trimPredictions();
    std::optional<int> slotFor(std::optional<int> atIndex) const;
    std::int64_t frameCount(std::size_t values) const noexcept;

    mutable std::mutex lock_;
    const DiarizerTimelineConfig config_;
    std::map<int, std::shared_ptr<DiarizerSpeaker>> speakers_;
    std::vector<float> finalizedPredictions_;
    std::vector<float> tentativePredictions_;
    std::int64_t finalizedCursorFrame_ = 0;
    std::vector<SegmentScratch> scratches_;
};

}  // namespace ossavin
