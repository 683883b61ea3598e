/*
 * Cuts a sample stream into fixed-length chunks and turns each into timed segments with speaker
 * ids. A chunk passes through segmentation, one masked embedding per local speaker, assignment
 * against the speaker database, and the joining of active frames into runs. The vectors for masks,
 * embeddings, activities and ids share one index, the local speaker, and that index ties the
 * stages together. initialize must have succeeded before audio is processed. Speakers are assigned
 * in a copy of the database that replaces the real one after the last chunk, so an exception on
 * the way leaves the known speakers untouched.
 */
#include "ossavin/diarizer/streaming/diarizer_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/format/fixed_format.h"
#include "ossavin/diarizer/diarizer_error.h"
#include "ossavin/diarizer/vdsp_operations.h"

namespace ossavin {

namespace {

using Clock = std::chrono::steady_clock;

// Seconds elapsed on the steady clock, which changes to the system time do not disturb.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Whole seconds of a configured duration, halves away from zero; durations
// beyond a day are refused before rounding.
std::int64_t wholeSeconds(float seconds, const char* what) {
    // lround has no dependable result for NaN, infinity or values beyond its range, so these must
    // be stopped first. Exactly 86400 still passes.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 86400.0f)
        throw DiarizerError::processingFailed(std::string("The ") + what + " is not a finite number of seconds.");
    // 2.5 gives 3 and 0.4 gives 0, so a chunk duration of 0.4 s becomes 0 samples and is refused
    // in chunking.
    return std::lround(seconds);
}

}  // namespace

// speakerManager is declared before config_ and so is initialised first; it must read the `config`
// parameter, because config_ does not exist yet at that point. A clustering threshold of 0.7 hands
// it 0.84 and 0.56.
DiarizerManager::DiarizerManager(const DiarizerConfig& config)
    : speakerManager(1.2f * config.clusteringThreshold, 0.8f * config.clusteringThreshold, config.minSpeechDuration,
                     config.minEmbeddingUpdateDuration),
      config_(config) {}

void DiarizerManager::initialize(DiarizerModels models) {
    logger_.info("Initializing diarization system");
    // Built before anything is replaced: a refused model leaves the manager
    // with the models it had.
    EmbeddingExtractor extractor(models.embeddingModel);
    embeddingExtractor = std::move(extractor);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_ = std::move(models);
}

// Only the models go. The extractor and the speaker database stay, so ids already given out
// survive a later initialize.
void DiarizerManager::cleanup() {
    models_.reset();
    logger_.info("Diarization resources cleaned up");
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> audio) const {
    if (!embeddingExtractor || !models_) throw DiarizerError::notInitialized();
    // Dimension 1 of the `segments` output is the number of frames per window, which sets the mask
    // length below. It comes from the model description, so no segmentation is run here.
    const mlrt::FeatureDescription* segments = models_->segmentationModel->description().output("segments");
    if (!segments || segments->shape.size() < 2 || segments->shape[1] < 1)
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    const std::int64_t window = embeddingExtractor->windowSamples();
    // This only logs. The full span is still passed on, and with a window of 160000 a clip of
    // 240000 samples is reported as 10.00 s of 15.00 s.
    if (static_cast<std::int64_t>(audio.size()) > window)
        logger_.info("Whole-audio embedding used the first " + std::to_string(window) + " of " +
                     std::to_string(audio.size()) + " samples (" +
                     base::format::sprintf("%.2f", static_cast<double>(window) / sampleRate) + " s of " +
                     base::format::sprintf("%.2f", static_cast<double>(audio.size()) / sampleRate) + " s).");
    const std::vector<std::vector<float>> masks{std::vector<float>(static_cast<std::size_t>(segments->shape[1]), 1.0f)};
    // The last argument takes the place that config_.minActiveFramesCount has in processChunk. It
    // is fixed here, so the configured minimum does not affect this call.
    auto embeddings = embeddingExtractor->getEmbeddings(audio, masks, 10.0f);
    if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
    // front() is an lvalue, so without the move the vector would be copied out of the local list.
    return std::move(embeddings.front());
}

// Converts the configured durations into samples and checks them before any chunk runs. A 10 s
// chunk with 2 s overlap gives a chunk of 160000 samples and a step of 160000 - 32000 = 128000.
DiarizerManager::Chunking DiarizerManager::chunking(int rate, double atTime) const {
    if (rate != sampleRate)
        throw DiarizerError::processingFailed("The diarizer takes 16000 Hz audio, not " + std::to_string(rate) +
                                              " Hz.");
    if (!std::isfinite(atTime)) throw DiarizerError::processingFailed("The start time is not a finite number.");
    const std::int64_t chunkSize = rate * wholeSeconds(config_.chunkDuration, "chunk duration");
    const std::int64_t overlap = rate * wholeSeconds(config_.chunkOverlap, "chunk overlap");
    if (chunkSize < 1 || chunkSize > segmentationWindow)
        throw DiarizerError::processingFailed("A chunk of " + std::to_string(chunkSize) +
                                              " samples does not fit the segmentation window of " +
                                              std::to_string(segmentationWindow) + " samples.");
    // An overlap of 0 is allowed. One equal to the chunk would make the step 0, and the chunk loop
    // would never advance.
    if (overlap < 0 || chunkSize - overlap <= 0)
        throw DiarizerError::processingFailed("The chunk overlap must lie between 0 and the chunk length.");
    return {chunkSize, chunkSize - overlap};
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, int rate, double atTime,
                                                              const ProgressHandler& progressHandler) {
    if (!models_) throw DiarizerError::notInitialized();
    const Chunking plan = chunking(rate, atTime);
    // Chunks assign speakers in a copy; the database takes it only when
    // every chunk succeeded.
    SpeakerManager speakers = speakerManager;
    // Allocated once and refilled by processChunk for each chunk.
    std::vector<float> chunkBuffer(static_cast<std::size_t>(plan.chunkSize), 0.0f);
    std::vector<TimedSpeakerSegment> segments;
    ChunkTimings totals;
    const auto total = static_cast<std::int64_t>(samples.size());
    // With 240000 samples and a step of 128000, chunks start at 0 and 128000; the second holds the
    // remaining 112000 samples. Empty input runs no chunk and gives a result without segments.
    for (std::int64_t chunkStart = 0; chunkStart < total; chunkStart += plan.step) {
        const std::int64_t end = std::min(chunkStart + plan.chunkSize, total);
        // Makes segment times absolute: a chunk starting at sample 128000 is shifted by 8 s plus
        // `atTime`.
        const double chunkOffset = atTime + static_cast<double>(chunkStart) / rate;
        ChunkTimings timings;
        auto chunkSegments = processChunk(
            samples.subspan(static_cast<std::size_t>(chunkStart), static_cast<std::size_t>(end - chunkStart)),
            chunkOffset, *models_, plan.chunkSize, chunkBuffer, speakers, timings);
        segments.insert(segments.end(), std::make_move_iterator(chunkSegments.begin()),
                        std::make_move_iterator(chunkSegments.end()));
        // Progress counts steps rather than chunk ends and is capped at the total, so the fraction
        // does not pass 1. If the handler throws, the speaker copy is dropped with the call.
        if (progressHandler)
            progressHandler(static_cast<double>(std::min(chunkStart + plan.step, total)) / static_cast<double>(total));
        totals.segmentation += timings.segmentation;
        totals.embeddingExtraction += timings.embeddingExtraction;
        totals.speakerClustering += timings.speakerClustering;
    }
    if (progressHandler) progressHandler(1.0);
    const auto postStart = Clock::now();
    const double postProcessing = since(postStart);
    // The commit point: everything above that can fail on a chunk has already run.
    speakerManager = std::move(speakers);

    DiarizationResult result;
    result.segments = std::move(segments);
    if (config_.debugMode) {
        std::map<std::string, std::vector<float>> database;
        // Read after the commit, so speakers first met in this call are included.
        for (const auto& [id, speaker] : speakerManager.getAllSpeakers())
            database.emplace(id, speaker.currentEmbedding);
        result.speakerDatabase = std::move(database);
        result.timings = PipelineTimings(models_->compilationDuration, 0, totals.segmentation,
                                         totals.embeddingExtraction, totals.speakerClustering, postProcessing);
    }
    return result;
}

// Runs one chunk through every stage and adds new or updated speakers to `speakers`, the caller's
// working copy. `chunk` may be shorter than `chunkSize`; the rest is silence.
std::vector<TimedSpeakerSegment> DiarizerManager::processChunk(std::span<const float> chunk, double chunkOffset,
                                                               const DiarizerModels& models, std::int64_t chunkSize,
                                                               std::vector<float>& chunkBuffer,
                                                               SpeakerManager& speakers, ChunkTimings& timings) const {
    const auto a = Clock::now();
    // Zeroing the whole buffer matters for a short last chunk, which would otherwise keep the tail
    // of the previous chunk's audio behind its own.
    chunkBuffer.assign(static_cast<std::size_t>(chunkSize), 0.0f);
    std::memcpy(chunkBuffer.data(), chunk.data(), std::min(chunk.size(), chunkBuffer.size()) * sizeof(float));
    const std::span<const float> audio(chunkBuffer);
    const BinarizedSegments binarized =
        segmentationProcessor_.getSegments(audio, *models.segmentationModel, segmentationWindow).segments;
    timings.segmentation = since(a);

    const auto b = Clock::now();
    // The extractor is a public optional, so models_ being set does not prove that it is present.
    if (!embeddingExtractor) throw DiarizerError::notInitialized();
    const auto& frames = binarized.at(0);
    const std::size_t localSpeakers = SegmentationProcessor::localSpeakers;
    // Frames where two or more local speakers talk are left out of every mask.
    std::vector<std::vector<float>> masks(localSpeakers, std::vector<float>(frames.size(), 0.0f));
    for (std::size_t f = 0; f < frames.size(); ++f) {
        float sum = 0;
        for (float flag : frames[f]) sum += flag;
        // Flags 1, 1, 0 sum to 2 and the frame stays 0 in all masks; flags 1, 0, 0 are copied, so
        // only the first speaker's mask gets a 1.
        if (sum >= 2.0f) continue;
        for (std::size_t s = 0; s < localSpeakers; ++s) masks[s][f] = frames[f][s];
    }
    // The result is read by local speaker index below, so it must hold one entry per mask, in mask
    // order.
    const auto embeddings = embeddingExtractor->getEmbeddings(audio, masks, config_.minActiveFramesCount);
    timings.embeddingExtraction = since(b);

    const auto c = Clock::now();
    std::vector<float> activities(localSpeakers, 0.0f);
    // Unlike the masks, activity includes overlapped frames: a speaker with flag 1 in 100 frames,
    // 40 of them shared, has activity 100 but only 60 frames in its mask.
    for (const auto& frame : frames)
        for (std::size_t s = 0; s < localSpeakers; ++s) activities[s] += frame[s];
    std::vector<std::string> ids;
    for (std::size_t s = 0; s < localSpeakers; ++s) {
        std::string id;
        if (activities[s] > config_.minActiveFramesCount && AudioValidation::validateEmbedding(embeddings[s])) {
            // Activity in frames becomes seconds through the frame step: 200 frames are 3.375 s.
            const auto speaker = speakers.assignSpeaker(embeddings[s], activities[s] * static_cast<float>(frameStep));
            if (speaker) id = speaker->id();
        }
        // An empty id is pushed as well, to keep ids aligned with the local speakers;
        // createTimedSegments drops the runs of a speaker without an id.
        ids.push_back(std::move(id));
    }
    timings.speakerClustering = since(c);
    return createTimedSegments(binarized, SlidingWindow{chunkOffset, frameSpan, frameStep}, embeddings, ids,
                               activities);
}

// Scans each local speaker's frames for runs of activity and emits one segment per run that has an
// id and lasts long enough. Runs of different speakers may overlap in time.
std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(const BinarizedSegments& segments,
                                                                      const SlidingWindow& window,
                                                                      const std::vector<std::vector<float>>& embeddings,
                                                                      const std::vector<std::string>& speakerIds,
                                                                      const std::vector<float>& activities) const {
    std::vector<TimedSpeakerSegment> out;
    const auto& frames = segments.at(0);
    // front() below needs at least one frame.
    if (frames.empty()) return out;
    const std::size_t frameCount = frames.size();
    const std::size_t localSpeakers = frames.front().size();
    auto timeOf = [&](std::size_t frame) { return window.start + window.step * static_cast<double>(frame); };
    for (std::size_t i = 0; i < localSpeakers && i < activities.size(); ++i) {
        if (activities[i] < config_.minActiveFramesCount) continue;
        // The threshold drops from 0.3 to 0.15 while another speaker is above 0.3: a value of 0.2
        // is active beside 0.5 but not beside 0.1. Flags of exactly 0 or 1 come out the same under
        // both.
        auto active = [&](std::size_t f) {
            bool strongNeighbour = false;
            for (std::size_t j = 0; j < localSpeakers; ++j)
                if (j != i && frames[f][j] > 0.3f) strongNeighbour = true;
            return frames[f][i] > (strongNeighbour ? 0.15f : 0.3f);
        };
        // `runEnd` is exclusive and greater than `runStart` in both calls, so the division by the
        // run length below cannot be by zero.
        auto close = [&](std::size_t runStart, std::size_t runEnd) {
            if (i >= speakerIds.size() || i >= embeddings.size() || speakerIds[i].empty()) return;
            // For a minimum of 1 s, 59 frames (0.995625 s) are dropped and 60 frames (1.0125 s)
            // are kept.
            if (static_cast<float>(timeOf(runEnd) - timeOf(runStart)) < config_.minSpeechDuration) return;
            const float norm = std::sqrt(VDSPOperations::sumOfSquares(embeddings[i]));
            // The norm factor grows linearly and stops at 1: a norm of 5 gives 0.5, and 10 or more
            // gives 1.
            const float quality = activities[i] / static_cast<float>(runEnd - runStart) * std::min(norm / 10.0f, 1.0f);
            out.emplace_back(speakerIds[i], embeddings[i], static_cast<float>(timeOf(runStart)),
                             static_cast<float>(timeOf(runEnd)), quality);
        };
        // An optional rather than a plain index, because frame 0 is a valid start.
        std::optional<std::size_t> runStart;
        for (std::size_t f = 0; f < frameCount; ++f) {
            const bool on = active(f);
            if (on && !runStart) runStart = f;
            if (!on && runStart) {
                close(*runStart, f);
                runStart.reset();
            }
        }
        // A run still open at the last frame meets no inactive frame to end it, so it is closed
        // one step past the end.
        if (runStart) close(*runStart, frameCount);
    }
    // Segments were gathered speaker by speaker. The stable sort puts this chunk's segments in
    // time order and keeps local speaker order for equal starts.
    std::stable_sort(out.begin(), out.end(), [](const TimedSpeakerSegment& x, const TimedSpeakerSegment& y) {
        return x.startTimeSeconds < y.startTimeSeconds;
    });
    return out;
}

}  // namespace ossavin
