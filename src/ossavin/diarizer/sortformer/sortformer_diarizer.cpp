/*
 * Streams audio through a speaker diarizer: samples become mel frames, the frames are cut into
 * chunks with left and right context, each chunk runs through the model together with the speaker
 * cache and FIFO, and the per-frame speaker probabilities go to a timeline. process() does this as
 * audio arrives, finalizeSession() pads and drains the end, processComplete() sends a whole
 * recording down the same path, and enrollSpeaker() keeps the model state a voice sample leaves
 * behind. Methods ending in Locked work on session_ under a lock_ their caller holds, the
 * constructor aside. Models must be initialized before chunks can run, and finalizing closes the
 * stream to further audio until it is reset.
 */
#include "ossavin/diarizer/sortformer/sortformer_diarizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "base/concurrency/cancellation.h"
#include "ossavin/shared/audio_converter.h"

namespace ossavin {

namespace {

// `format` must consume exactly one double. snprintf cuts the text at 31 characters plus the
// terminator, so a very large value is shortened and does not overrun the buffer.
std::string fixed(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Ceiling of a / b for a ≥ 0, b > 0.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

SortformerDiarizer::SortformerDiarizer(const SortformerConfig& config,
                                       std::optional<DiarizerTimelineConfig> timelineConfig)
    : config_(config),
      timeline_(
          std::make_shared<DiarizerTimeline>(timelineConfig.value_or(DiarizerTimelineConfig::sortformerDefault()))),
      logger_("SortformerDiarizerPipeline"),
      updater_(config) {
    // An invalid configuration throws here, before the streaming state is built from it. The mel
    // reset below runs without the lock because no other thread can hold this object yet; it is
    // needed to put the leading zeros into the audio buffer.
    SortformerSettings::validate(config_);
    session_.state = SortformerStreamingState(config_);
    resetMelStreamLocked();
}

// A model that carries no embedded configuration is accepted unchecked. Otherwise all five chunk,
// context, FIFO and cache lengths must be equal, because the chunks and state built here follow
// config_ and not the model's own numbers.
void SortformerDiarizer::checkModelMatches(const SortformerModels& models) const {
    const auto embedded = models.embeddedConfig();
    if (!embedded) return;
    const SortformerModels::EmbeddedConfig mine{config_.chunkLen, config_.chunkLeftContext, config_.chunkRightContext,
                                                config_.fifoLen, config_.spkcacheLen};
    if (*embedded == mine) return;
    const auto five = [](const SortformerModels::EmbeddedConfig& c) {
        return "chunkLen=" + std::to_string(c.chunkLen) + ", leftCtx=" + std::to_string(c.chunkLeftContext) +
               ", rightCtx=" + std::to_string(c.chunkRightContext) + ", fifoLen=" + std::to_string(c.fifoLen) +
               ", spkcacheLen=" + std::to_string(c.spkcacheLen);
    };
    throw SortformerError::configurationError("the diarizer configuration does not match the loaded model: diarizer(" +
                                              five(mine) + ") vs model(" + five(*embedded) +
                                              "). Construct the diarizer with the configuration of the model variant.");
}

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<mlrt::ComputeUnits> computeUnits) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    SortformerModels models = SortformerModels::load(config_, mainModelPath, computeUnits);
    // Read before the move below empties `models`. The time logged is the model's compilation
    // time, not the duration of this whole call.
    const double seconds = models.compilationDuration();
    initialize(std::move(models));
    logger_.info("Sortformer initialized in " + fixed("%.2f", seconds) + "s");
}

// The match check comes before the lock and before models_ is touched, so a mismatch leaves the
// current models and session as they were. On success the session starts afresh: audio added
// earlier is discarded and the timeline is reset without keeping speakers.
void SortformerDiarizer::initialize(SortformerModels models) {
    checkModelMatches(models);
    std::lock_guard guard(lock_);
    models_.emplace(std::move(models));
    session_.state = SortformerStreamingState(config_);
    resetBuffersLocked(false);
    logger_.info("Sortformer initialized with pre-loaded models");
}

bool SortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

// Counts confirmed output frames handed to the timeline; finalizing or a complete run also adds
// the last tentative frames.
std::int64_t SortformerDiarizer::numFramesProcessed() const {
    std::lock_guard guard(lock_);
    return session_.numFramesProcessed;
}

// Returns a copy made under the lock, so the caller can read it while another thread goes on
// streaming.
SortformerStreamingState SortformerDiarizer::state() const {
    std::lock_guard guard(lock_);
    return session_.state;
}

// Callers run this before taking lock_, so a long conversion does not block other threads, and a
// failing one leaves the session unchanged. An absent rate means the samples are already at the
// configured rate and are just copied.
std::vector<float> SortformerDiarizer::normalized(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) const {
    if (!sourceSampleRate || *sourceSampleRate == static_cast<double>(config_.sampleRate))
        return {samples.begin(), samples.end()};
    return AudioConverter(static_cast<double>(config_.sampleRate), false).resample(samples, *sourceSampleRate);
}

// Clears the audio front end alone: model state, chunk counter, processed frame count and timeline
// stay. Enrolment and complete runs depend on this separation to start a new stream while the
// model still remembers its speakers. Clearing melInputExhausted is what lets audio in again.
void SortformerDiarizer::resetMelStreamLocked() {
    Session& s = session_;
    s.featureBuffer.clear();
    s.audioBuffer.clear();
    s.startFeat = 0;
    s.lastAudioSample = 0;
    s.melFramesEmitted = 0;
    s.melInputExhausted = false;
    s.realSamplesReceived = 0;
    // Zeros in front of the first sample, so mel frame k is centred on sample k × hop.
    s.audioBuffer.assign(static_cast<std::size_t>(mel_.nFFT() / 2), 0.0f);
}

// Leaves session_.state untouched, so callers that want the model to forget its speakers must
// replace the state themselves. `keepingSpeakers` concerns the timeline; the two have to agree, or
// the model's slots and the timeline's speakers would no longer describe the same people.
void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
    resetMelStreamLocked();
    session_.chunkIndex = 0;
    session_.numFramesProcessed = 0;
    session_.finalized = false;
    timeline_->reset(keepingSpeakers);
    session_.featureBuffer.reserve(static_cast<std::size_t>(SortformerSettings::chunkMelFrames(config_) +
                                                            SortformerSettings::coreFrames(config_)) *
                                   static_cast<std::size_t>(config_.melFeatures));
}

void SortformerDiarizer::appendAudioLocked(std::span<const float> samples) {
    Session& s = session_;
    // Empty input returns before the closed-stream check, so an empty call after finalizing is
    // harmless while real samples throw.
    if (samples.empty()) return;
    if (s.melInputExhausted)
        throw SortformerError::invalidState(
            "audio after finalizeSession() is refused; call reset() to start a new "
            "session");
    s.audioBuffer.insert(s.audioBuffer.end(), samples.begin(), samples.end());
    s.realSamplesReceived += static_cast<std::int64_t>(samples.size());
    const std::int64_t half = config_.melWindow / 2;
    // Without this guard the integer division would invent a frame: 100 samples with a window of
    // 400 and a stride of 160 give (100 - 200) / 160 = 0, plus 1. Frame 0 needs half a window of
    // real audio, since the other half lies in the leading zeros.
    if (s.realSamplesReceived < half) return;
    // The number of frames since the start of the stream whose window is fully covered by real
    // samples. With a window of 400 and a stride of 160, 200 samples complete one frame and 360
    // complete two. Subtracting melFramesEmitted makes the result independent of how the audio was
    // split into calls.
    const std::int64_t complete = (s.realSamplesReceived - half) / config_.melStride + 1;
    if (complete > s.melFramesEmitted) emitMelFramesLocked(complete - s.melFramesEmitted);
}

// Appends exactly `count` rows to featureBuffer: a surplus from the spectrogram is cut off and a
// shortfall is filled with zeros. The fixed number matters because melFramesEmitted and the chunk
// arithmetic count rows, not values.
void SortformerDiarizer::emitMelFramesLocked(std::int64_t count) {
    Session& s = session_;
    const auto result = mel_.computeFlatTransposed(
        s.audioBuffer, s.lastAudioSample, AudioMelSpectrogram::PaddingMode::prePadded, static_cast<int>(count));
    const auto values = static_cast<std::size_t>(count) * static_cast<std::size_t>(config_.melFeatures);
    s.featureBuffer.insert(s.featureBuffer.end(), result.mel.begin(),
                           result.mel.begin() + static_cast<std::ptrdiff_t>(std::min(values, result.mel.size())));
    s.featureBuffer.resize(s.featureBuffer.size() + (values - std::min(values, result.mel.size())), 0.0f);
    // Only the strides are consumed, not whole windows; the samples after them stay because the
    // next frame's window overlaps them. Two frames at a stride of 160 remove 320 samples.
    const auto consumed =
        std::min<std::size_t>(static_cast<std::size_t>(count * config_.melStride), s.audioBuffer.size());
    // Must be read before the erase. It is the sample just ahead of the remaining buffer, passed
    // to the next spectrogram call so that the signal continues across the cut.
    if (consumed > 0) s.lastAudioSample = s.audioBuffer[consumed - 1];
    s.audioBuffer.erase(s.audioBuffer.begin(), s.audioBuffer.begin() + static_cast<std::ptrdiff_t>(consumed));
    s.melFramesEmitted += count;
}

void SortformerDiarizer::flushEndOfInputLocked() {
    Session& s = session_;
    if (s.melInputExhausted) return;
    // Set before the early returns, so even a stream without samples is closed. It also makes a
    // second call do nothing, which keeps the end padding from being added twice when a cancelled
    // finalizeSession() is called again.
    s.melInputExhausted = true;
    const std::int64_t received = s.realSamplesReceived;
    if (received <= 0) return;
    // The frame count of the whole padded recording, larger than the live count because the end
    // padding now covers the last windows. For an FFT size of 512, a window of 400 and a stride of
    // 160, 16000 samples give 16112 / 160 + 1 = 101 frames; live emission stopped at 99, so two
    // remain.
    const std::int64_t total = (received + mel_.nFFT() - config_.melWindow) / config_.melStride + 1;
    const std::int64_t remaining = total - s.melFramesEmitted;
    if (remaining <= 0) return;
    const auto padding = sortformerEndPadding(s.audioBuffer.empty() ? 0.0f : s.audioBuffer.back(), mel_.preemph(),
                                              static_cast<std::size_t>(mel_.nFFT() / 2));
    s.audioBuffer.insert(s.audioBuffer.end(), padding.begin(), padding.end());
    emitMelFramesLocked(remaining);
}

// Cuts the next chunk from featureBuffer as left context, core and right context, and moves
// startFeat past the core alone, so the right context is seen again as core later. Returns nothing
// when no core is left or the right context has not arrived. With `atEnd`, the core and right
// context shrink to what exists.
std::optional<SortformerDiarizer::ChunkFeatures> SortformerDiarizer::nextChunkFeaturesLocked(bool atEnd) {
    Session& s = session_;
    const std::int64_t B = config_.melFeatures, D = config_.subsamplingFactor;
    const std::int64_t core = std::int64_t{config_.chunkLen} * D, left = std::int64_t{config_.chunkLeftContext} * D,
                       right = std::int64_t{config_.chunkRightContext} * D;
    const std::int64_t available = static_cast<std::int64_t>(s.featureBuffer.size()) / B;
    const std::int64_t end = std::min(available, s.startFeat + core);
    if (s.startFeat >= end) return std::nullopt;
    // A chunk waits for its whole right context, except at the end of the stream.
    if (available < end + right && !atEnd) return std::nullopt;
    const std::int64_t rightHere = std::min(right, available - end);
    // The first chunk has no history, so its left context is shorter than configured.
    const std::int64_t leftOffset = std::min(s.startFeat, left);
    const std::int64_t start = s.startFeat - leftOffset;
    ChunkFeatures chunk;
    chunk.rows.assign(s.featureBuffer.begin() + start * B, s.featureBuffer.begin() + (end + rightHere) * B);
    chunk.melFrames = end + rightHere - start;
    chunk.leftFrames = static_cast<int>(leftOffset / D);
    // Rounded up so that a partial group still counts as a model frame: with a subsampling factor
    // of 8, 20 mel frames of right context count as 3.
    chunk.rightFrames = static_cast<int>(ceilDiv(rightHere, D));
    s.startFeat = end;
    // Keeps just the left context the next chunk needs. With a core of 48 and a left context of 8
    // mel frames, the first chunk ends at 48, 40 rows are dropped, and startFeat becomes 8,
    // pointing at the same frame as before. When the drop is not positive, nothing is erased.
    const std::int64_t drop = end - left;
    if (drop >= 1) {
        s.featureBuffer.erase(s.featureBuffer.begin(), s.featureBuffer.begin() + drop * B);
        s.startFeat -= drop;
    }
    return chunk;
}

// Runs every chunk that is ready and merges them into one result: confirmed frames accumulate,
// while tentative frames are replaced, since each chunk predicts the unconfirmed end anew. The
// result is absent when no frame was confirmed. Cancellation is reported by a flag instead of an
// exception, so callers can first store the finished chunks.
SortformerDiarizer::ChunkBatch SortformerDiarizer::makeChunkResultLocked(bool atEnd,
                                                                         const DiarizerProgressCallback& progress,
                                                                         std::int64_t totalSamples) {
    if (!models_) throw SortformerError::notInitialized();
    Session& s = session_;
    ChunkBatch batch;
    DiarizerChunkResult result;
    // Taken once, before the loop; numFramesProcessed is advanced by the callers, so the merged
    // chunk starts where the previous one ended.
    result.startFrame = s.numFramesProcessed;
    while (true) {
        // Checked before the chunk's features leave the buffer, so a
        // cancelled step loses no audio.
        if (base::isCancelled()) {
            batch.cancelled = true;
            break;
        }
        const auto chunk = nextChunkFeaturesLocked(atEnd);
        if (!chunk) break;
        const auto out = models_->runMainModel(chunk->rows, chunk->melFrames, s.state.spkcache, s.state.spkcacheLength,
                                               s.state.fifo, s.state.fifoLength);
        // Limits the embeddings to the length the model reports, so that spare rows behind it do
        // not enter the speaker cache update.
        const auto embeddings =
            std::span<const float>(out.chunkEmbeddings)
                .first(std::min<std::size_t>(out.chunkEmbeddings.size(),
                                             static_cast<std::size_t>(out.chunkLength * config_.preEncoderDims)));
        // chunkIndex is zero after a reset or an enrolment, when no earlier chunk belongs to this
        // stream.
        const int leftContext = s.chunkIndex < 1 ? 0 : chunk->leftFrames;
        auto update = updater_.streamingUpdate(s.state, embeddings, out.predictions, leftContext, chunk->rightFrames);
        result.finalizedPredictions.insert(result.finalizedPredictions.end(), update.confirmed.begin(),
                                           update.confirmed.end());
        result.finalizedFrameCount += update.confirmedFrameCount();
        result.tentativePredictions = std::move(update.tentative);
        result.tentativeFrameCount = update.tentativeFrameCount();
        ++s.chunkIndex;
        if (progress) {
            // Capped at the total because the last chunk may be shorter than a full core.
            const std::int64_t done =
                std::min(totalSamples, s.chunkIndex * SortformerSettings::coreFrames(config_) * config_.melStride);
            progress(done, totalSamples, s.chunkIndex);
        }
    }
    if (!result.finalizedPredictions.empty()) batch.result = std::move(result);
    return batch;
}

// Advances the frame counter together with the timeline; only confirmed frames count, as tentative
// ones will be predicted again.
DiarizerTimelineUpdate SortformerDiarizer::addChunkLocked(DiarizerChunkResult chunk) {
    session_.numFramesProcessed += chunk.finalizedFrameCount;
    return timeline_->addChunk(std::move(chunk));
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked() {
    auto batch = makeChunkResultLocked(false);
    std::optional<DiarizerTimelineUpdate> update;
    // Stored before the cancellation is thrown: the model state has already moved past these
    // chunks, so they could not be computed again. The caller gets the exception and no update,
    // but the timeline holds the frames.
    if (batch.result) update = addChunkLocked(std::move(*batch.result));
    if (batch.cancelled) throw base::CancellationError();
    return update;
}

// Buffers audio and makes its mel frames without running the model, so this works without loaded
// models; process() does the inference.
void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    const std::vector<float> audio = normalized(samples, sourceSampleRate);
    std::lock_guard guard(lock_);
    appendAudioLocked(audio);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
    std::lock_guard guard(lock_);
    return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
    const std::vector<float> audio = normalized(samples, sourceSampleRate);
    std::lock_guard guard(lock_);
    appendAudioLocked(audio);
    return processLocked();
}

// Closes the stream and turns what is still tentative into final frames. A repeated call after
// success returns nothing and changes nothing.
std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeLocked(const DiarizerProgressCallback& progress) {
    if (!models_) throw SortformerError::notInitialized();
    Session& s = session_;
    if (s.finalized) return std::nullopt;
    flushEndOfInputLocked();
    auto batch = makeChunkResultLocked(true, progress, s.realSamplesReceived);
    if (batch.cancelled) {
        // The chunks run so far reach the timeline as a streaming step would
        // deliver them; a later finalizeSession() goes on from the next chunk.
        if (batch.result) addChunkLocked(std::move(*batch.result));
        throw base::CancellationError();
    }
    std::vector<float> finalAll;
    std::optional<std::vector<float>> tail;
    if (batch.result) {
        finalAll = std::move(batch.result->finalizedPredictions);
        s.numFramesProcessed += batch.result->finalizedFrameCount;
        tail = std::move(batch.result->tentativePredictions);
    }
    // When this drain confirmed nothing new, the tail is the tentative part the timeline still
    // holds from the last streaming step.
    if (!tail) tail = timeline_->tentativePredictions();
    finalAll.insert(finalAll.end(), tail->begin(), tail->end());
    // The tail is a flat array with one value per speaker and frame: 28 values for 4 speakers add
    // 7 frames.
    s.numFramesProcessed += static_cast<std::int64_t>(tail->size()) / config_.numSpeakers;
    std::optional<DiarizerTimelineUpdate> update;
    if (!finalAll.empty()) update = timeline_->addPredictions(std::move(finalAll), {});
    timeline_->finalize();
    s.finalized = true;
    return update;
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() { return finalizeSession({}); }

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession(const DiarizerProgressCallback& progress) {
    std::lock_guard guard(lock_);
    return finalizeLocked(progress);
}

// Forgets the audio, the speakers and the timeline but keeps the loaded models, so streaming can
// go on at once.
void SortformerDiarizer::reset() {
    std::lock_guard guard(lock_);
    session_.state = SortformerStreamingState(config_);
    resetBuffersLocked(false);
    logger_.debug("Sortformer state reset");
}

// After this, running chunks throws notInitialized until initialize() is called again.
void SortformerDiarizer::cleanup() {
    std::lock_guard guard(lock_);
    models_.reset();
    session_.state.cleanup();
    resetBuffersLocked(false);
    logger_.info("Sortformer resources cleaned up");
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processCompleteLocked(
    std::span<const float> samples, std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    const DiarizerProgressCallback& progressCallback) {
    if (!models_) throw SortformerError::notInitialized();
    Session& s = session_;
    // By default speakers are kept when nothing has been streamed since the last reset, which is
    // the state a successful enrolment leaves. Once audio or a chunk has been processed, the model
    // state is replaced and the speakers are dropped. This must be decided before the buffers are
    // reset, since that zeroes both counters.
    const bool keep = keepingEnrolledSpeakers.value_or(s.realSamplesReceived == 0 && s.chunkIndex == 0);
    if (!keep) s.state = SortformerStreamingState(config_);
    resetBuffersLocked(keep);
    // The streaming path over the whole recording: the same mel frames and
    // chunks, the end diarized up to the last sample.
    appendAudioLocked(samples);
    flushEndOfInputLocked();
    const auto total = static_cast<std::int64_t>(samples.size());
    auto batch = makeChunkResultLocked(true, progressCallback, total);
    std::vector<float> confirmedAll, lastTentative;
    if (batch.result) {
        confirmedAll = std::move(batch.result->finalizedPredictions);
        lastTentative = std::move(batch.result->tentativePredictions);
    }
    // Overwrites the counter rather than adding to it, because the timeline is rebuilt from this
    // recording alone.
    s.numFramesProcessed = static_cast<std::int64_t>(confirmedAll.size() + lastTentative.size()) / config_.numSpeakers;
    if (config_.debugMode) {
        std::printf("[DEBUG] Phase 2 complete: diarizerChunks=%lld, totalProbs=%zu, totalFrames=%lld\n",
                    static_cast<long long>(s.chunkIndex), confirmedAll.size() + lastTentative.size(),
                    static_cast<long long>(s.numFramesProcessed));
        std::fflush(stdout);
    }
    // A cancelled run leaves the chunks it finished in the timeline, not finalized.
    timeline_->rebuild(std::move(confirmedAll), std::move(lastTentative), keep,
                       finalizeOnCompletion && !batch.cancelled);
    // The front end is left reset and open for a new stream.
    const std::int64_t chunks = s.chunkIndex;
    resetMelStreamLocked();
    // A nonzero chunk count marks the model state as used, so the next complete run will not keep
    // this recording's speakers by default, although realSamplesReceived is zero again.
    s.chunkIndex = chunks;
    s.finalized = false;
    if (batch.cancelled) throw base::CancellationError();
    return timeline_;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(
    std::span<const float> samples, std::optional<double> sourceSampleRate, std::optional<bool> keepingEnrolledSpeakers,
    bool finalizeOnCompletion, const DiarizerProgressCallback& progressCallback) {
    const std::vector<float> audio = normalized(samples, sourceSampleRate);
    std::lock_guard guard(lock_);
    return processCompleteLocked(audio, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(
    const std::filesystem::path& audioFile, std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    const DiarizerProgressCallback& progressCallback) {
    // The whole file is decoded and resampled into memory before the lock is taken.
    const std::vector<float> audio =
        AudioConverter(static_cast<double>(config_.sampleRate), false).resampleAudioFile(audioFile);
    std::lock_guard guard(lock_);
    return processCompleteLocked(audio, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

// Runs the sample through the model and keeps the resulting state, so later audio can match the
// same speaker slot. Returns null when enrolment is not possible; then, and on an exception,
// session and timeline go back to what they were.
std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> samples,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> name,
                                                                   bool overwritingAssignedSpeakerName) {
    const std::string who = name ? "named '" + *name + "'" : "(no name)";
    if (samples.empty()) {
        logger_.warning("Failed to enroll speaker " + who + " because no speech detected");
        return nullptr;
    }
    const std::vector<float> audio = normalized(samples, sourceSampleRate);
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    // Everything the enrolment touches, restored when it fails.
    const Session saved = session_;
    const DiarizerTimeline::Snapshot savedTimeline = timeline_->takeSnapshot();
    std::shared_ptr<DiarizerSpeaker> speaker;
    try {
        speaker = enrollLocked(audio, who, name, overwritingAssignedSpeakerName);
    } catch (...) {
        session_ = saved;
        timeline_->rollback(savedTimeline, false);
        throw;
    }
    if (!speaker) {
        session_ = saved;
        timeline_->rollback(savedTimeline, false);
        return nullptr;
    }
    // The enrolment audio leaves the front end and the counters, but session_.state stays: its
    // cache and FIFO are what carries the speaker over.
    resetMelStreamLocked();
    session_.chunkIndex = 0;
    session_.numFramesProcessed = 0;
    session_.finalized = false;
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollLocked(std::span<const float> samples,
                                                                  const std::string& who,
                                                                  const std::optional<std::string>& name,
                                                                  bool overwriting) {
    if (timeline_->hasSegments())
        logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    timeline_->reset(true);
    std::set<int> keep;
    // Speakers present before this enrolment, remembered so that the final reset does not drop
    // them.
    for (const auto& entry : timeline_->speakers()) keep.insert(entry.first);
    resetMelStreamLocked();
    session_.chunkIndex = 0;
    session_.numFramesProcessed = 0;
    session_.finalized = false;
    appendAudioLocked(samples);
    flushEndOfInputLocked();

    std::map<int, std::int64_t> speech;
    std::optional<DiarizerTimelineUpdate> last;
    // enrollSpeaker() undoes everything when this throws.
    auto batch = makeChunkResultLocked(false);
    if (batch.cancelled) throw base::CancellationError();
    if (batch.result) {
        last = addChunkLocked(std::move(*batch.result));
        for (const auto& segment : last->finalizedSegments) speech[segment.speakerIndex] += segment.length();
    }
    if (!last) {
        // The shortest sample that fills one core and its right context: 6 + 7 frames of 0.08 s
        // would be 1.04 s.
        const float seconds = SortformerSettings::frameDurationSeconds(config_) *
                              static_cast<float>(config_.chunkLen + config_.chunkRightContext);
        logger_.warning("Failed to enroll speaker " + who +
                        ": not enough audio was provided. Please provide at least " + fixed("%.2f", seconds) +
                        " seconds of speech.");
        return nullptr;
    }
    // Confirmed lengths were added above; tentative ones count too, so that speech near the end of
    // a short sample is not lost.
    for (const auto& segment : last->tentativeSegments) speech[segment.speakerIndex] += segment.length();
    int best = -1;
    std::int64_t bestFrames = 0;
    // The slot with the most speech wins. The strict comparison over an ordered map gives a tie to
    // the lowest slot, and a slot with zero frames is not chosen.
    for (const auto& [slot, frames] : speech)
        if (frames > bestFrames) best = slot, bestFrames = frames;
    if (best < 0) {
        logger_.warning("Failed to enroll speaker " + who + " because no speech detected");
        return nullptr;
    }
    const auto speakers = timeline_->speakers();
    const auto existing = speakers.find(best);
    if (existing != speakers.end() && existing->second->name()) {
        const std::string old = *existing->second->name();
        // The model placed this voice in a slot that already has a name. Returning null here makes
        // enrollSpeaker() roll everything back, so the earlier speaker keeps both name and state.
        if (!overwriting) {
            logger_.warning("Failed to enroll speaker " + who + ": diarizer matched existing speaker '" + old +
                            "' at index " + std::to_string(best) + " and overwritingAssignedSpeakerName=false");
            return nullptr;
        }
        logger_.warning("Newly-enrolled speaker " + who + " will overwrite the old one named " + old + " at index " +
                        std::to_string(best));
    }
    auto speaker = timeline_->upsertSpeaker(name, best);
    if (speaker) keep.insert(best);
    // Clears the enrolment's own segments and keeps the earlier speakers and the new one. Other
    // slots that background voices in the sample may have opened are not in `keep`.
    timeline_->resetKeepingSpeakersWhere([&](const DiarizerSpeaker& s) { return keep.contains(s.index()); });
    logger_.info("Enrolled speaker " + who + " with " + std::to_string(samples.size()) + " samples (" +
                 fixed("%.1f", static_cast<double>(samples.size()) / config_.sampleRate) + "s), spkcache=" +
                 std::to_string(session_.state.spkcacheLength) + ", fifo=" + std::to_string(session_.state.fifoLength));
    return speaker;
}

}  // namespace ossavin
