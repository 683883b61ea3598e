/*
 * Runs a streaming diarization model over queued audio and collects its frame probabilities in a
 * timeline. Audio enters the feature provider in session_, runChunks() takes it out chunk by
 * chunk, calls the model and hands the frames to the timeline in one block. A model has to be
 * bound before audio is accepted. framesFedToModel_ tracks the warm-up still to be cut, while
 * endDrained_ and finalized_ mark how far the end of the stream has got; they are reset together
 * with the session when a new recording starts. Enrolment borrows the same path and puts the
 * earlier state back when it fails.
 */
#include "ossavin/diarizer/ls_eend/ls_eend_diarizer.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/concurrency/cancellation.h"

namespace ossavin {

// Without a given configuration the timeline starts with one speaker and 0.1 second frames, so
// timeline_ is never null before a model is bound. bind() replaces both values with the model's
// own.
LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig.value_or(DiarizerTimelineConfig::defaultConfig(1, 0.1f))),
      timeline_(std::make_shared<DiarizerTimeline>(timelineConfig_)) {}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(timelineConfig) {
    bind(std::move(model));
}

void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) { bind(std::move(model)); }

void LSEENDDiarizer::initialize(const DownloadContext& context, ModelNames::LSEEND::Variant variant,
                                ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                mlrt::ComputeUnits computeUnits) {
    bind(LSEENDModel::load(context, variant, stepSize, cacheDirectory, computeUnits));
}

void LSEENDDiarizer::bind(std::shared_ptr<LSEENDModel> model) {
    if (!model) throw LSEENDError::notInitialized();
    const LSEENDMetadata& metadata = model->metadata();
    // The provider is built before any member changes, so if its construction throws, the previous
    // model and session stay in place.
    auto session = std::make_unique<LSEENDFeatureProvider>(metadata);
    session_ = std::move(session);
    // Only the pointer moves; the metadata reference stays valid because model_ now keeps the
    // model alive.
    model_ = std::move(model);
    timelineConfig_.frameDurationSeconds = metadata.frameDurationSeconds;
    timelineConfig_.numSpeakers = metadata.maxSpeakers;
    // A timeline's configuration is fixed at creation, so a new model needs a new object. Callers
    // still holding the earlier timeline see no further updates through it.
    timeline_ = std::make_shared<DiarizerTimeline>(timelineConfig_);
    targetSampleRate_ = metadata.sampleRate;
    // Frames of 0.1 seconds give about 10 frames per second.
    modelFrameHz_ = 1.0 / static_cast<double>(metadata.frameDurationSeconds);
    numSpeakers_ = metadata.maxSpeakers;
    session_->reset();
    framesFedToModel_ = 0;
    finalized_ = endDrained_ = false;
}

void LSEENDDiarizer::requireBound() const {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
}

void LSEENDDiarizer::drainEndOnce() {
    if (endDrained_) return;
    session_->drainRightContextWithSilence(true);
    // Set only after the silence is queued, so if queueing throws, the next call tries again.
    endDrained_ = true;
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    // Empty input returns before the state checks, so it is accepted even without a model or after
    // the end of the session.
    if (samples.empty()) return;
    if (!session_) throw LSEENDError::notInitialized();
    // Once the end-of-stream silence is queued (by a finalizeSession() that
    // was cancelled, too), later audio would follow it and land late.
    if (finalized_ || endDrained_) throw LSEENDError::sessionFinalized();
    session_->enqueueAudio(samples, sourceSampleRate, true);
}

// Empties the queue of ready chunks. With recordFrames false, used for enrolment audio, the
// warm-up count is neither applied nor advanced. Returns nothing when the chunks produced no
// probabilities.
std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::runChunks(bool recordFrames,
                                                                const DiarizerProgressCallback& progress) {
    requireBound();
    const LSEENDMetadata& m = model_->metadata();
    const std::int64_t samplesPerChunk = std::int64_t{m.hopLength} * m.subsampling * m.chunkSize;
    // Read once before the loop: it sizes the buffer and gives the progress callback a fixed
    // total.
    const std::int64_t ready = session_->readyChunks();
    const std::int64_t totalSamples = ready * samplesPerChunk;
    std::vector<float> predictions;
    predictions.reserve(static_cast<std::size_t>(ready * m.maxSpeakers * m.chunkSize));
    std::int64_t chunks = 0;
    try {
        while (true) {
            // Checked before the chunk leaves the queue, so a cancelled call loses no audio.
            base::checkCancellation();
            LSEENDInput* input = session_->emitNextChunk();
            if (!input) break;
            if (recordFrames) {
                // Spreads the model's delay over the first chunks. With a delay of 9 frames and
                // chunks of 5, the first chunk has 5 warm-up frames, the second 4 and later ones
                // 0.
                input->setWarmupFrames(static_cast<int>(
                    std::clamp<std::int64_t>(m.convDelay - framesFedToModel_, 0, std::int64_t{m.chunkSize})));
                // Advanced before the prediction, so a chunk that fails still counts towards the
                // warm-up.
                framesFedToModel_ += m.chunkSize;
            }
            const int kept = m.chunkSize - std::clamp(input->warmupFrames(), 0, m.chunkSize);
            try {
                const std::vector<float> probabilities = model_->predict(*input);
                predictions.insert(predictions.end(), probabilities.begin(), probabilities.end());
            } catch (...) {
                // The failed chunk's audio is consumed: its frames stand in
                // as unknown (NaN ends a turn and never starts one), so the
                // timeline's frames keep matching the audio.
                predictions.insert(predictions.end(), static_cast<std::size_t>(kept) * m.maxSpeakers, std::nanf(""));
                throw;
            }
            ++chunks;
            // An exception thrown by the callback ends the run like a cancellation: the outer
            // handler still delivers the frames gathered so far.
            if (progress) progress(chunks * samplesPerChunk, totalSamples, chunks);
        }
    } catch (...) {
        // The chunks that ran (and advanced the model state) still reach the
        // timeline, whether a chunk failed or the task was cancelled.
        if (!predictions.empty()) {
            // A second failure here is only logged, so the caller receives the exception that
            // stopped the run.
            try {
                timeline_->addPredictions(std::move(predictions), {});
            } catch (...) {
                logger_.error("The timeline refused the predictions of the chunks before a failed chunk.");
            }
        }
        throw;
    }
    if (predictions.empty()) return std::nullopt;
    // The tentative part is empty: the frames gathered here enter the timeline as finalized.
    return timeline_->addPredictions(std::move(predictions), {});
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() { return runChunks(true, {}); }

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
    // If the audio is refused, the exception leaves before any chunk runs. With empty samples,
    // chunks already waiting are still processed.
    addAudio(samples, sourceSampleRate);
    return process();
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
    if (finalized_) return std::nullopt;
    if (!session_) throw LSEENDError::notInitialized();
    // A cancelled finalizeSession() has queued the silence already; the next
    // one goes on with the chunks left.
    drainEndOnce();
    // If this throws, finalized_ stays false while endDrained_ stays true: new audio is refused,
    // but calling again resumes with the remaining chunks.
    auto update = runChunks(true, {});
    // The update was made before this call, so whatever finalize() changes shows in the timeline
    // and not in the returned update.
    timeline_->finalize();
    finalized_ = true;
    return update;
}

// Takes the audio source as a callback because the old session must be cleared before new audio is
// queued.
std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::runComplete(const std::function<void()>& enqueue,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              const DiarizerProgressCallback& progressCallback) {
    requireBound();
    // Decided before the reset below wipes the turns. By default speakers survive when the
    // timeline has no segments, as after an enrolment, and are dropped when an earlier recording
    // left some.
    const bool keep = keepingEnrolledSpeakers.value_or(!timeline_->hasSegments());
    session_->reset();
    framesFedToModel_ = 0;
    // Must be cleared before enqueue(), since addAudio() throws while either end flag is set.
    finalized_ = endDrained_ = false;
    timeline_->reset(keep);
    enqueue();
    if (finalizeOnCompletion) drainEndOnce();
    // Cancelled, the chunks run so far stay in the timeline, not finalized;
    // finalizeSession() would finish the recording.
    runChunks(true, progressCallback);
    // When this is skipped, the end flags stay clear and more audio can be added to the same
    // recording.
    if (finalizeOnCompletion) {
        timeline_->finalize();
        finalized_ = true;
    }
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const DiarizerProgressCallback& progressCallback) {
    return runComplete([&] { addAudio(samples, sourceSampleRate); }, keepingEnrolledSpeakers, finalizeOnCompletion,
                       progressCallback);
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const DiarizerProgressCallback& progressCallback) {
    // The callback may use session_ directly because runComplete() has checked the binding before
    // calling it.
    return runComplete([&] { session_->enqueueAudioFile(audioFile); }, keepingEnrolledSpeakers, finalizeOnCompletion,
                       progressCallback);
}

void LSEENDDiarizer::reset() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = endDrained_ = false;
    // Passing false drops enrolled speakers along with the turns.
    timeline_->reset(false);
}

// Releases the model and session but leaves the timeline alone, so its results stay readable. A
// model must be bound again before more audio is added.
void LSEENDDiarizer::cleanup() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = endDrained_ = false;
    model_.reset();
    session_.reset();
    modelFrameHz_.reset();
    numSpeakers_.reset();
    targetSampleRate_.reset();
}

// Runs a voice sample through the live model and assigns the name to the slot that responds most,
// preferring free slots. Returns null, with session, timeline and frame count rolled back, when no
// slot can be assigned.
std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> samples,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> name,
                                                               bool overwritingAssignedSpeakerName) {
    requireBound();
    // Held in an optional because the rollback consumes it: restore() empties it, and the handler
    // at the end uses that to avoid restoring twice.
    std::optional<LSEENDFeatureProvider::Snapshot> providerSnapshot(session_->takeSnapshot());
    const DiarizerTimeline::Snapshot timelineSnapshot = timeline_->takeSnapshot();
    const std::int64_t savedFrames = framesFedToModel_;
    auto restore = [&] {
        session_->rollback(std::move(*providerSnapshot), false);
        providerSnapshot.reset();
        timeline_->rollback(timelineSnapshot, false);
        framesFedToModel_ = savedFrames;
    };
    try {
        if (timeline_->hasSegments())
            logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
        // Pushes pending live audio through first, so its frames do not mix with the sample's
        // response. A later restore undoes this step too.
        session_->drainRightContextWithSilence(true);
        runChunks(true, {});

        std::set<int> occupied;
        // When a name is given, only slots with a named speaker count as taken, so an unnamed one
        // may receive it. Without a name, each slot that has a speaker counts.
        for (const auto& [slot, speaker] : timeline_->speakers())
            if (!name || speaker->name()) occupied.insert(slot);

        // Queued directly and not through addAudio(), so enrolment also works after the session
        // was finalized.
        session_->enqueueAudio(samples, sourceSampleRate, false);
        session_->drainRightContextWithSilence(true);
        const auto update = runChunks(false, {});
        if (!update || update->finalizedSegments.empty()) {
            logger_.info("Speaker enrolment found no speech in the enrolment audio.");
            restore();
            return nullptr;
        }
        std::map<int, float> scores;
        for (const auto* list : {&update->finalizedSegments, &update->tentativeSegments})
            for (const DiarizerSegment& s : *list)
                scores[s.speakerIndex] += s.activity * static_cast<float>(s.endFrame - s.startFrame);

        std::optional<int> best;
        float bestScore = 0;
        for (const auto& [index, score] : scores) {
            // A free slot beats a taken one whatever the scores. With slot 0 taken, scores of 60,
            // 20 and 30 for slots 0, 1 and 2 move the choice from 0 to 1 and then to 2. Ties stay
            // with the lower slot, since the map is walked in order.
            const bool candidateTaken = occupied.contains(index);
            bool wins = false;
            if (!best) {
                wins = true;
            } else if (occupied.empty()) {
                wins = score > bestScore;
            } else if (candidateTaken) {
                wins = occupied.contains(*best) && score > bestScore;
            } else {
                wins = occupied.contains(*best) || score > bestScore;
            }
            if (wins) {
                best = index;
                bestScore = score;
            }
        }
        // A slot with a named speaker is refused for a new name unless overwriting is allowed.
        if (best && (overwritingAssignedSpeakerName || !name || !occupied.contains(*best))) {
            if (auto speaker = timeline_->upsertSpeaker(name, *best)) {
                // The stream starts again from here, warm-up included.
                timeline_->reset(true);
                framesFedToModel_ = 0;
                finalized_ = endDrained_ = false;
                return speaker;
            }
        }
        // Reached when the best slot was refused or the timeline returned no speaker for it; the
        // interrupted session continues as it was before the call.
        restore();
        return nullptr;
    } catch (...) {
        if (providerSnapshot) restore();
        throw;
    }
}

}  // namespace ossavin
