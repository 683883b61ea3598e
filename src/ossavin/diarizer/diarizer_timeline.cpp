/*
 * Turns blocks of speaker probabilities into speaker turns and keeps the stored probabilities, the
 * finalized frame cursor, one segmenter scratch per slot and the speakers under one lock. New
 * blocks are segmented twice over: the finalized frames advance the saved scratches, then the
 * tentative frames run on copies that are thrown away, so the next block can replace them. Emitted
 * turns go into the returned update and, if turns are stored, into the slot's speaker. The helpers
 * that touch this state without locking expect the caller to hold lock_.
 */
#include "ossavin/diarizer/diarizer_timeline.h"

#include <algorithm>
#include <cmath>

namespace ossavin {

// A negative slot count is clamped first, because cast to size_t it would ask for an enormous
// vector.
DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(config), scratches_(static_cast<std::size_t>(std::max(config.numSpeakers, 0))) {}

DiarizerTimeline::DiarizerTimeline(std::vector<float> finalizedPredictions, std::vector<float> tentativePredictions,
                                   DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(config) {
    // Misaligned blocks make rebuild() throw, and so the constructor too.
    rebuild(std::move(finalizedPredictions), std::move(tentativePredictions), false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(std::vector<float> allPredictions, DiarizerTimelineConfig config, bool isComplete)
    : DiarizerTimeline(std::move(allPredictions), {}, config, isComplete) {}

DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : config_(config),
      finalizedPredictions_(snapshot.finalizedPredictions),
      tentativePredictions_(snapshot.tentativePredictions),
      finalizedCursorFrame_(snapshot.numFinalizedFrames),
      scratches_(snapshot.scratches) {
    // The snapshot may come from a timeline with another slot count: surplus scratches are dropped
    // and added ones start silent, so indexing by slot stays in range.
    scratches_.resize(static_cast<std::size_t>(std::max(config.numSpeakers, 0)));
    if (!config_.storeSegments) return;
    for (const auto& [slot, speaker] : snapshot.speakers) speakers_[slot] = std::make_shared<DiarizerSpeaker>(speaker);
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& snapshot)
    : DiarizerTimeline(snapshot.snapshot, snapshot.config) {}

// Rounds down to whole frames, so 10 values in 4 slots count as 2. Without slots it returns 0
// instead of dividing by zero.
std::int64_t DiarizerTimeline::frameCount(std::size_t values) const noexcept {
    return config_.numSpeakers > 0 ? static_cast<std::int64_t>(values / static_cast<std::size_t>(config_.numSpeakers))
                                   : 0;
}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    std::lock_guard guard(lock_);
    return finalizedPredictions_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
    std::lock_guard guard(lock_);
    return tentativePredictions_;
}

std::int64_t DiarizerTimeline::numFinalizedFrames() const {
    std::lock_guard guard(lock_);
    return finalizedCursorFrame_;
}

std::int64_t DiarizerTimeline::numTentativeFrames() const {
    std::lock_guard guard(lock_);
    return frameCount(tentativePredictions_.size());
}

std::int64_t DiarizerTimeline::numFrames() const {
    std::lock_guard guard(lock_);
    return finalizedCursorFrame_ + frameCount(tentativePredictions_.size());
}

float DiarizerTimeline::finalizedDuration() const {
    return config_.frameDurationSeconds * static_cast<float>(numFinalizedFrames());
}

float DiarizerTimeline::tentativeDuration() const {
    return config_.frameDurationSeconds * static_cast<float>(numTentativeFrames());
}

float DiarizerTimeline::duration() const { return config_.frameDurationSeconds * static_cast<float>(numFrames()); }

// Copies the map but not the speakers: the caller shares the live objects, whose turns go on
// changing as chunks arrive.
std::map<int, std::shared_ptr<DiarizerSpeaker>> DiarizerTimeline::speakers() const {
    std::lock_guard guard(lock_);
    return speakers_;
}

bool DiarizerTimeline::hasSegments() const {
    std::lock_guard guard(lock_);
    return std::any_of(speakers_.begin(), speakers_.end(),
                       [](const auto& entry) { return entry.second->hasSegments(); });
}

float DiarizerTimeline::probability(int speaker, std::int64_t frame) const {
    std::lock_guard guard(lock_);
    const std::int64_t slots = config_.numSpeakers;
    const auto count = static_cast<std::int64_t>(finalizedPredictions_.size());
    // The stored block ends at the cursor and may have lost its oldest frames, so the index is
    // counted back from its end. With 4 slots, cursor 100 and 40 stored values, frame 95 gives -5
    // × 4 + 40 = 20, while the trimmed frame 89 gives -4 and so NaN.
    const std::int64_t k = (frame - finalizedCursorFrame_) * slots + count;
    if (k < 0 || k >= count || speaker < 0 || speaker >= slots) return std::nanf("");
    return finalizedPredictions_[static_cast<std::size_t>(k + speaker)];
}

float DiarizerTimeline::tentativeProbability(int speaker, std::int64_t frame) const {
    std::lock_guard guard(lock_);
    const std::int64_t slots = config_.numSpeakers;
    // The tentative block starts at the cursor: with cursor 100 and 4 slots, frame 102 begins at
    // value 8.
    const std::int64_t k = (frame - finalizedCursorFrame_) * slots;
    if (k < 0 || k >= static_cast<std::int64_t>(tentativePredictions_.size()) || speaker < 0 || speaker >= slots)
        return std::nanf("");
    return tentativePredictions_[static_cast<std::size_t>(k + speaker)];
}

// Holding the lock throughout keeps probabilities, cursor and scratches from the same moment.
// Speaker locks are taken inside the timeline's lock; keep that order everywhere.
DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    std::lock_guard guard(lock_);
    Snapshot snapshot;
    for (const auto& [slot, speaker] : speakers_) snapshot.speakers.emplace(slot, speaker->takeSnapshot());
    snapshot.finalizedPredictions = finalizedPredictions_;
    snapshot.tentativePredictions = tentativePredictions_;
    snapshot.numFinalizedFrames = finalizedCursorFrame_;
    snapshot.scratches = scratches_;
    return snapshot;
}

void DiarizerTimeline::verifyPredictionCounts(const std::vector<float>& finalized,
                                              const std::vector<float>& tentative) const {
    const int slots = config_.numSpeakers;
    // Without slots only an empty block counts as whole, which also avoids a modulo by zero.
    auto whole = [slots](std::size_t count) {
        return slots > 0 ? count % static_cast<std::size_t>(slots) == 0 : count == 0;
    };
    if (!whole(finalized.size())) throw DiarizerTimelineError::misalignedFinalizedPredictions(finalized.size(), slots);
    if (!whole(tentative.size())) throw DiarizerTimelineError::misalignedTentativePredictions(tentative.size(), slots);
}

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
    std::lock_guard guard(lock_);
    DiarizerChunkResult chunk;
    // The frame counts may be rounded down here; addChunkUnlocked() rejects a misaligned block
    // before it changes any state.
    chunk.startFrame = finalizedCursorFrame_;
    chunk.finalizedFrameCount = frameCount(finalizedPredictions.size());
    chunk.tentativeFrameCount = frameCount(tentativePredictions.size());
    chunk.finalizedPredictions = std::move(finalizedPredictions);
    chunk.tentativePredictions = std::move(tentativePredictions);
    return addChunkUnlocked(std::move(chunk));
}

// The chunk is placed at the current cursor whatever its startFrame says. Its finalizedFrameCount
// must match its finalized values, since the cursor advances by that field while the segmenter
// counts frames from the values.
DiarizerTimelineUpdate DiarizerTimeline::addChunk(DiarizerChunkResult chunk) {
    std::lock_guard guard(lock_);
    return addChunkUnlocked(std::move(chunk));
}

DiarizerTimelineUpdate DiarizerTimeline::addChunkUnlocked(DiarizerChunkResult chunk) {
    verifyPredictionCounts(chunk.finalizedPredictions, chunk.tentativePredictions);
    // With a limit of 0 nothing is appended; an absent limit compares unequal to 0 and so stores
    // everything.
    if (config_.maxStoredFrames != std::optional<std::int64_t>(0)) {
        finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                     chunk.finalizedPredictions.end());
        trimPredictions();
    }
    tentativePredictions_ = chunk.tentativePredictions;
    // The previous tentative turns are withdrawn before segmenting, because the tentative pass
    // below emits the current ones anew and they would otherwise pile up.
    for (auto& entry : speakers_) entry.second->clearTentative(true);
    Emitted emitted;
    updateSegments(chunk.finalizedPredictions, true, false, emitted);
    // The segmenter numbers frames from the cursor, so it moves after the finalized pass and
    // before the tentative one. That second pass runs even without tentative frames, so that an
    // open or pending turn is still reported.
    finalizedCursorFrame_ += chunk.finalizedFrameCount;
    updateSegments(chunk.tentativePredictions, false, true, emitted);
    return DiarizerTimelineUpdate{std::move(emitted.finalized), std::move(emitted.tentative), std::move(chunk)};
}

// Each slot is a small state machine. A run is collected in the unmerged fields and joins the turn
// only once it has ended and proved long enough; hasSegment then marks a closed turn that is held
// back because the next run may still merge into it.
void DiarizerTimeline::updateSegments(const std::vector<float>& predictions, bool isFinalized,
                                      bool addTrailingTentative, Emitted& out) {
    if (predictions.empty() && !addTrailingTentative) return;
    const int slots = config_.numSpeakers;
    if (slots <= 0) return;
    const std::int64_t frames = frameCount(predictions.size());
    const std::int64_t first = finalizedCursorFrame_;
    const std::int64_t chunkEnd = first + frames;
    const std::int64_t padTotal = std::int64_t{config_.onsetPadFrames} + config_.offsetPadFrames;
    const std::int64_t minLength = padTotal + config_.minFramesOn;
    const std::int64_t trailingEnd = chunkEnd + config_.offsetPadFrames;
    // A held turn may go out once no later run can reach it. With chunkEnd 100, minFramesOff 5 and
    // pads of 2 and 3 the bound is 90: a turn ending at 89 is emitted, one ending at 90 waits. The
    // next run could start at 98 at the earliest, so the offset pad adds some margin.
    const std::int64_t finalizeBefore = chunkEnd - config_.minFramesOff - padTotal;
    const DiarizerActivityType activityType = config_.activityType;

    for (int s = 0; s < slots; ++s) {
        // Works on a copy; only the finalized pass writes it back.
        SegmentScratch w = scratches_[static_cast<std::size_t>(s)];
        for (std::int64_t t = 0; t < frames; ++t) {
            const std::int64_t f = first + t;
            const float p = predictions[static_cast<std::size_t>(t * slots + s)];
            // With onset 0.6 and offset 0.4, the probabilities 0.5, 0.7, 0.5, 0.3 stay silent,
            // open a run, continue it and close it. A NaN fails both comparisons and so counts as
            // silence.
            if (w.speaking) {
                if (p >= config_.offsetThreshold) {
                    w.unmergedActiveFrameCount += 1;
                    w.unmergedActivitySum += evaluateActivity(activityType, p);
                    continue;
                }
                w.speaking = false;
                const std::int64_t end = f + config_.offsetPadFrames;
                // Both sides contain the pads, so only the active frames are measured. With pads 2
                // and 3 and minFramesOn 4, minLength is 9: a run over frames 10 to 12 spans 8 to
                // 16 and is dropped, while one over 10 to 13 spans 8 to 17 and is kept.
                if (end < w.unmergedStartFrame + minLength) {
                    // Too short: dropped; a reopened turn becomes pending again.
                    w.hasSegment = w.endFrame >= w.startFrame + minLength;
                } else {
                    // Counts and sums join the turn only here, so dropped runs and the gaps
                    // between runs don't weigh on its mean activity.
                    w.activeFrameCount += w.unmergedActiveFrameCount;
                    w.activitySum += w.unmergedActivitySum;
                    w.endFrame = end;
                    w.hasSegment = true;
                }
            } else if (p > config_.onsetThreshold) {
                const std::int64_t start = f - config_.onsetPadFrames;
                w.unmergedStartFrame = start;
                w.unmergedActiveFrameCount = 1;
                w.unmergedActivitySum = evaluateActivity(activityType, p);
                w.speaking = true;
                // The gap is measured between padded ends, and one equal to minFramesOff still
                // merges: with minFramesOff 3, a turn ending at 20 absorbs a run starting at 23,
                // but is emitted when the run starts at 24.
                if (w.hasSegment && w.endFrame + config_.minFramesOff < start) {
                    emit(s, w, isFinalized, out);
                    w.activeFrameCount = 0;
                    w.activitySum = 0;
                    w.hasSegment = false;
                    w.startFrame = start;
                } else if (w.hasSegment) {
                    w.hasSegment = false;  // reopened: the new run may still merge into it
                } else {
                    w.startFrame = start;
                }
            }
        }
        // The finalized pass emits only turns that can no longer grow and carries the rest over to
        // the next block in the scratch.
        if (isFinalized) {
            if (w.hasSegment && w.endFrame < finalizeBefore) {
                emit(s, w, true, out);
                w.activeFrameCount = 0;
                w.activitySum = 0;
                w.hasSegment = false;
            }
            scratches_[static_cast<std::size_t>(s)] = w;
            continue;
        }
        if (w.hasSegment) {
            emit(s, w, false, out);
        } else if (w.speaking && addTrailingTentative && trailingEnd >= w.startFrame + minLength) {
            // For a fresh turn this repeats the test above, as both starts are equal. For a
            // reopened turn, a run that is still too short leaves the turn with its earlier end
            // and activity.
            if (trailingEnd >= w.unmergedStartFrame + minLength) {
                w.endFrame = trailingEnd;
                w.activeFrameCount += w.unmergedActiveFrameCount;
                w.activitySum += w.unmergedActivitySum;
            }
            emit(s, w, false, out);
        }
    }
}

void DiarizerTimeline::emit(int slot, const SegmentScratch& scratch, bool finalized, Emitted& out) {
    // The mean covers active frames only, without pads; a turn with none gets 0 rather than a
    // division by zero.
    const float activity =
        scratch.activeFrameCount >= 1 ? scratch.activitySum / static_cast<float>(scratch.activeFrameCount) : 0.0f;
    // An onset pad never reaches before the session's first frame: there is
    // no audio there.
    const DiarizerSegment segment(slot, std::max<std::int64_t>(scratch.startFrame, 0), scratch.endFrame, finalized,
                                  config_.frameDurationSeconds, activity);
    // A slot without a speaker gets one with a random id on its first stored turn. With storage
    // off, turns leave only through the update.
    if (config_.storeSegments) {
        auto& speaker = speakers_[slot];
        if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(base::UUID::random(), slot);
        speaker->append(segment);
    }
    (finalized ? out.finalized : out.tentative).push_back(segment);
}

// Drops the oldest frames, and whole ones, as the limit is multiplied by the slot count: 2 frames
// of 4 slots keep 8 values, so 20 stored values lose the first 12. The cursor stays, which is why
// probability() counts from the end.
void DiarizerTimeline::trimPredictions() {
    if (!config_.maxStoredFrames) return;
    const std::int64_t keep = *config_.maxStoredFrames * config_.numSpeakers;
    const std::int64_t excess =
        static_cast<std::int64_t>(finalizedPredictions_.size()) - std::max<std::int64_t>(keep, 0);
    if (excess > 0) finalizedPredictions_.erase(finalizedPredictions_.begin(), finalizedPredictions_.begin() + excess);
}

void DiarizerTimeline::finalize() {
    std::lock_guard guard(lock_);
    finalizeUnlocked();
}

void DiarizerTimeline::finalizeUnlocked() {
    finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                                 tentativePredictions_.end());
    // Must come before the clear, which would make the frame count 0.
    finalizedCursorFrame_ += frameCount(tentativePredictions_.size());
    tentativePredictions_.clear();
    for (auto& entry : speakers_) entry.second->finalize();
    trimPredictions();
    // Every pending or open turn went out with the tentative turns that were
    // just finalized; a segmenter that still remembered them would emit them
    // again when a later chunk closes them.
    std::fill(scratches_.begin(), scratches_.end(), SegmentScratch{});
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    resetUnlocked(keepingSpeakers);
}

// Kept speakers remain the same objects, so pointers held by readers stay attached to the
// timeline. Otherwise the map lets go of them and a new object is made when the slot next needs
// one.
void DiarizerTimeline::resetUnlocked(bool keepingSpeakers) {
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    std::fill(scratches_.begin(), scratches_.end(), SegmentScratch{});
    if (!keepingSpeakers) {
        speakers_.clear();
        return;
    }
    for (auto& entry : speakers_) entry.second->reset();
}

// The predicate sees the speakers after their turns were reset, so it can't choose by turns. It
// runs with lock_ held and should not call into this timeline.
void DiarizerTimeline::resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate) {
    std::lock_guard guard(lock_);
    resetUnlocked(true);
    std::erase_if(speakers_, [&](const auto& entry) { return !predicate(*entry.second); });
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::vector<float> finalizedPredictions,
                                                 std::vector<float> tentativePredictions, bool keepingSpeakers,
                                                 bool isComplete) {
    std::lock_guard guard(lock_);
    // Checked before the reset, so a misaligned block leaves the old session untouched.
    verifyPredictionCounts(finalizedPredictions, tentativePredictions);
    resetUnlocked(keepingSpeakers);
    // Copied rather than moved, because the same values are segmented below and returned in the
    // chunk.
    finalizedPredictions_ = finalizedPredictions;
    tentativePredictions_ = tentativePredictions;
    Emitted emitted;
    updateSegments(finalizedPredictions, true, false, emitted);
    finalizedCursorFrame_ = frameCount(finalizedPredictions.size());
    updateSegments(tentativePredictions, false, true, emitted);
    // On completion the tentative turns are finalized in the speakers, but the returned update
    // still lists them as tentative.
    if (isComplete) {
        finalizeUnlocked();
    } else {
        trimPredictions();
    }
    DiarizerChunkResult chunk;
    chunk.startFrame = 0;
    chunk.finalizedFrameCount = frameCount(finalizedPredictions.size());
    chunk.tentativeFrameCount = frameCount(tentativePredictions.size());
    chunk.finalizedPredictions = std::move(finalizedPredictions);
    chunk.tentativePredictions = std::move(tentativePredictions);
    return DiarizerTimelineUpdate{std::move(emitted.finalized), std::move(emitted.tentative), std::move(chunk)};
}

void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    scratches_.resize(static_cast<std::size_t>(std::max(config_.numSpeakers, 0)));
    // Speakers are restored in place, so pointers held by readers see the earlier state. When
    // speakers are kept, their current names are kept too.
    for (auto& [slot, speaker] : speakers_) {
        auto saved = snapshot.speakers.find(slot);
        if (saved != snapshot.speakers.end()) speaker->rollback(saved->second, keepingSpeakers);
    }
    if (!keepingSpeakers)
        std::erase_if(speakers_, [&](const auto& entry) { return !snapshot.speakers.contains(entry.first); });
}

// An explicit index is accepted even if the slot is occupied; without one the lowest free slot is
// taken, for example 2 when 0, 1 and 3 are in use. Absent means out of range or full.
std::optional<int> DiarizerTimeline::slotFor(std::optional<int> atIndex) const {
    const int slots = config_.numSpeakers;
    if (atIndex) return *atIndex >= 0 && *atIndex < slots ? atIndex : std::nullopt;
    for (int slot = 0; slot < slots; ++slot)
        if (!speakers_.contains(slot)) return slot;
    return std::nullopt;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> name,
                                                                 std::optional<int> atIndex) {
    std::lock_guard guard(lock_);
    const std::optional<int> slot = slotFor(atIndex);
    if (!slot) return nullptr;
    auto& speaker = speakers_[*slot];
    if (speaker) {
        // An occupied slot keeps its speaker object and turns; an absent name is passed on as
        // well.
        speaker->rename(std::move(name));
    } else {
        speaker = std::make_shared<DiarizerSpeaker>(base::UUID::random(), *slot, std::move(name));
    }
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                 std::optional<int> atIndex,
                                                                 bool transferCurrentSegment) {
    std::lock_guard guard(lock_);
    const std::optional<int> slot = slotFor(atIndex);
    if (!slot || !speaker) return nullptr;
    SegmentScratch& scratch = scratches_[static_cast<std::size_t>(*slot)];
    if (transferCurrentSegment) {
        auto previous = speakers_.find(*slot);
        // Only a turn belonging to the run now open changes hands: if that opened at 40, a last
        // turn starting at 40 moves and one starting at 25 stays. The scratch is left alone, so
        // the rest of the turn goes to the new speaker.
        if (scratch.speaking && previous != speakers_.end() && previous->second != speaker) {
            const std::int64_t openedAt = scratch.startFrame;
            auto moved = previous->second->popLastIf(
                [openedAt](const DiarizerSegment& segment) { return segment.startFrame >= openedAt; });
            if (moved) speaker->append(*moved);
        }
    } else {
        // Forgets the open or pending turn, so the new speaker starts with the next onset.
        scratch = SegmentScratch{};
    }
    speakers_[*slot] = speaker;
    speaker->reassign(*slot);
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(int atIndex, bool clearCurrentSegment) {
    std::lock_guard guard(lock_);
    if (atIndex < 0 || atIndex >= config_.numSpeakers) return nullptr;
    // Cleared even when the slot has no speaker. If it is not cleared, an open turn runs on and,
    // with turns stored, emit() creates a new speaker for it.
    if (clearCurrentSegment) scratches_[static_cast<std::size_t>(atIndex)] = SegmentScratch{};
    auto found = speakers_.find(atIndex);
    if (found == speakers_.end()) return nullptr;
    auto speaker = found->second;
    speakers_.erase(found);
    return speaker;
}

}  // namespace ossavin
