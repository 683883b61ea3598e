/*
 * Turns segmentation windows into speaker embeddings through two queues of different pace. Audio
 * and window metadata wait side by side until an FBANK batch is full; the batch is then split into
 * one mask per window and slot, and the resulting embeddings wait in a second queue for the PLDA
 * projection, which moves them to the results. The queues, mask cache and counters are members
 * shared by the private steps, so one object serves one extraction at a time. At the end the FBANK
 * queue must be drained before the PLDA queue, because draining the first can fill the second.
 */
#include "ossavin/diarizer/offline/offline_embedding_stage.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>
#include <variant>

#include "base/concurrency/cancellation.h"
#include "base/format/fixed_format.h"
#include "base/format/number_description.h"
#include "ossavin/diarizer/offline/stage_clock.h"

namespace ossavin {

OfflineEmbeddingStage::OfflineEmbeddingStage(OfflineEmbeddingExtractor extractor, PLDATransform plda,
                                             OfflineDiarizerConfig config)
    : extractor_(std::move(extractor)), plda_(std::move(plda)), config_(std::move(config)) {}

// Each output index is mapped back to a source position and blended from its two neighbours.
// Stretching {0, 1} to four values gives positions -0.25, 0.25, 0.75 and 1.25; the outer two are
// clamped to 0 and 1, so the result is {0, 0.25, 0.75, 1}. Empty input or an output length below 1
// gives an empty vector.
std::vector<float> OfflineEmbeddingStage::interpolate(const std::vector<float>& values, std::int64_t outputLength) {
    if (values.empty() || outputLength < 1) return {};
    const auto n = static_cast<std::int64_t>(values.size());
    const float scale = static_cast<float>(outputLength) / static_cast<float>(n);
    std::vector<float> out(static_cast<std::size_t>(outputLength));
    for (std::int64_t i = 0; i < outputLength; ++i) {
        float position = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
        position = std::clamp(position, 0.0f, static_cast<float>(n - 1));
        const auto lower = static_cast<std::int64_t>(std::floor(position));
        // At the last source value both neighbours are the same element, which keeps the read
        // inside the vector.
        const std::int64_t upper = std::min(lower + 1, n - 1);
        const float upperWeight = position - static_cast<float>(lower);
        out[static_cast<std::size_t>(i)] = values[static_cast<std::size_t>(lower)] * (1.0f - upperWeight) +
                                           values[static_cast<std::size_t>(upper)] * upperWeight;
    }
    return out;
}

// Both the batched path and embedSpan pass model output through here, so a wrong size stops before
// PLDA or a caller sees it.
std::vector<float> OfflineEmbeddingStage::checkedEmbedding(std::vector<float> embedding) const {
    if (embedding.size() != PLDATransform::embeddingDimension)
        throw OfflineDiarizationError::processingFailed("Embedding model returned " + std::to_string(embedding.size()) +
                                                        " values, not " +
                                                        std::to_string(PLDATransform::embeddingDimension));
    return embedding;
}

std::vector<TimedEmbedding> OfflineEmbeddingStage::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                     SegmentationChunkChannel& channel) {
    // An earlier extraction that threw may have left queued windows, cached masks or counts
    // behind, so all working state is reset before anything is queued.
    pendingAudio_.clear();
    pendingWindows_.clear();
    pendingPlda_.clear();
    results_.clear();
    results_.reserve(static_cast<std::size_t>(extractor_.modelBatchLimit()) * 8);
    maskCache_.clear();
    statistics_ = {};
    try {
        // The warmup does not contribute to the result, so a standard exception from it is logged
        // and the extraction goes on.
        extractor_.performEmbeddingWarmup();
    } catch (const std::exception& e) {
        logger_.debug(std::string("Embedding warmup skipped due to error: ") + e.what());
    }
    const std::int64_t samplesPerWindow = config_.samplesPerWindow();
    const std::int64_t totalSamples = audioSource.sampleCount();
    const double rate = static_cast<double>(config_.segmentation.sampleRate);
    // One buffer serves all windows; prepareFbankInput receives a pointer into it for each of
    // them.
    std::vector<float> buffer(static_cast<std::size_t>(std::max<std::int64_t>(samplesPerWindow, 1)));
    while (auto chunk = channel.pop()) {
        base::checkCancellation();
        const auto frames = static_cast<std::int64_t>(chunk->speakerWeights.size());
        // A window without frames is dropped here, which is what lets the code below, and later
        // embedWindow, call front() on the weights.
        if (frames == 0) continue;
        // Every size is checked before a weight is read.
        if (frames > maxMaskFrames)
            throw OfflineDiarizationError::processingFailed("Segmentation window " + std::to_string(chunk->chunkIndex) +
                                                            " holds more than " + std::to_string(maxMaskFrames) +
                                                            " frames");
        // The first frame sets the slot count, and the other frames are compared with it, so
        // embedWindow can index any frame by any slot.
        const std::size_t slots = chunk->speakerWeights.front().size();
        if (slots > static_cast<std::size_t>(maxSlots))
            throw OfflineDiarizationError::processingFailed("Segmentation window " + std::to_string(chunk->chunkIndex) +
                                                            " holds more than " + std::to_string(maxSlots) +
                                                            " speaker slots");
        for (const auto& frame : chunk->speakerWeights)
            if (frame.size() != slots)
                throw OfflineDiarizationError::processingFailed("Segmentation window " +
                                                                std::to_string(chunk->chunkIndex) +
                                                                " has frames with different numbers of speaker slots");
        // Without a finite offset, windows are taken to follow each other without overlap: index 3
        // with 10 s windows starts at 30 s.
        const double windowStart =
            std::isfinite(chunk->chunkOffsetSeconds)
                ? chunk->chunkOffsetSeconds
                : static_cast<double>(chunk->chunkIndex) * config_.segmentation.windowDurationSeconds;
        // A duration that is not above zero is replaced by an even split of the window over its
        // frames, so 10 s over 500 frames gives 0.02 s.
        const double frameDuration = chunk->frameDuration > 0
                                         ? chunk->frameDuration
                                         : config_.segmentation.windowDurationSeconds / static_cast<double>(frames);
        const auto first = static_cast<std::int64_t>(std::llround(windowStart * rate));
        // The last window may reach past the audio. With 160000 samples per window and 400000 in
        // total, a window starting at 320000 ends at 400000 and has a length of 80000; one
        // starting at or after the end is skipped without being counted.
        const std::int64_t end = std::min(first + samplesPerWindow, totalSamples);
        if (end <= first) continue;
        // Clearing first keeps samples of the previous window out of any part of the buffer that
        // the copy does not write.
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        audioSource.copySamples(buffer.data(), first, samplesPerWindow);
        pendingAudio_.push_back(extractor_.prepareFbankInput(buffer.data(), end - first));
        ++statistics_.windowsSubmitted;
        // Audio and metadata are queued together and in the same order, since runFbankBatch pairs
        // them by position. The weights are moved out of the chunk, which must not be read for
        // them afterwards.
        pendingWindows_.push_back({chunk->chunkIndex, windowStart, frameDuration, std::move(chunk->speakerWeights)});
        if (static_cast<std::int64_t>(pendingAudio_.size()) >= extractor_.modelBatchLimit()) runFbankBatch();
    }
    // The last batch is usually not full. It has to run before the PLDA flush below, as it can
    // still add embeddings to that queue.
    if (!pendingAudio_.empty()) runFbankBatch();
    if (!pendingPlda_.empty()) flushPlda();
    // The summary reads the size of results_, so it must come before the exchange that empties it.
    logSummary();
    return std::exchange(results_, {});
}

void OfflineEmbeddingStage::logSummary() const {
    const Statistics& n = statistics_;
    if (n.validMasks > 0)
        logger_.debug(base::format::sprintf(
            "Embedding masks generated: %d (meanActiveFrames=%.2f, fallbackMasks=%d, emptyMasks=%d)", results_.size(),
            n.activeFrames / static_cast<double>(n.validMasks), n.fallbackMasks, n.emptyMasks));
    else
        logger_.debug("Embedding extractor produced no valid speaker masks");
    if (n.windowsSubmitted == 0) return;
    // Gives milliseconds per item and 0 when nothing was counted: 0.5 s over 20 windows is 25 ms.
    const auto perItem = [](double seconds, std::int64_t count) {
        return count > 0 ? seconds * 1000 / static_cast<double>(count) : 0.0;
    };
    std::string line = base::format::sprintf(
        "Embedding timings: fbankTotal=%.2fms (perWindow=%.3fms), maskPrepTotal=%.2fms (perEval=%.3fms), "
        "resampleTotal=%.2fms (perValid=%.3fms), embeddingTotal=%.2fms (perValid=%.3fms), pldaTotal=%.2fms "
        "(perValid=%.3fms), batches(fbank=%d, plda=%d)",
        n.fbankSeconds * 1000, perItem(n.fbankSeconds, n.windowsSubmitted), n.maskSeconds * 1000,
        perItem(n.maskSeconds, n.slotEvaluations), n.resampleSeconds * 1000, perItem(n.resampleSeconds, n.validMasks),
        n.embeddingSeconds * 1000, perItem(n.embeddingSeconds, n.validMasks), n.pldaSeconds * 1000,
        perItem(n.pldaSeconds, n.validMasks), n.fbankBatches, n.pldaBatches);
    if (n.reusedEmbeddings > 0)
        line += ", skipped=" + std::to_string(n.reusedEmbeddings) + "/" + std::to_string(n.validMasks);
    logger_.debug(line);
    OfflineEmbeddingExtractor::emitProfileLog(line);
}

// Replays the stored windows through a channel so that both entry points share one path. All
// windows are pushed before the first is popped, which is why the channel is created with the
// number of windows, or 1 when there are none.
std::vector<TimedEmbedding> OfflineEmbeddingStage::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                     const SegmentationOutput& segmentation) {
    SegmentationChunkChannel channel(std::max<std::size_t>(segmentation.speakerWeights.size(), 1));
    for (std::size_t a = 0; a < segmentation.speakerWeights.size(); ++a) {
        // Skipped windows leave a gap in the numbering: the later ones keep their original index,
        // which callers find again in chunkIndex.
        if (segmentation.speakerWeights[a].empty()) continue;
        const double offset = a < segmentation.chunkOffsets.size()
                                  ? segmentation.chunkOffsets[a]
                                  : config_.segmentation.windowDurationSeconds * static_cast<double>(a);
        channel.push({static_cast<std::int64_t>(a), offset, segmentation.frameDuration,
                      a < segmentation.logProbs.size() ? segmentation.logProbs[a] : std::vector<std::vector<float>>{},
                      segmentation.speakerWeights[a]});
    }
    // The consuming loop runs until pop returns nothing, so the channel has to be finished before
    // it is handed over.
    channel.finish();
    return extractEmbeddings(audioSource, channel);
}

// Runs the queued windows through the FBANK model and embeds them one by one in queue order. The
// output count is compared first, because each feature array is matched to its window by position
// alone.
void OfflineEmbeddingStage::runFbankBatch() {
    const auto start = StageClock::now();
    const std::vector<mlrt::MultiArray> features = extractor_.runFbankBatch(pendingAudio_);
    statistics_.fbankSeconds += secondsSince(start);
    ++statistics_.fbankBatches;
    if (features.size() != pendingWindows_.size())
        throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                        std::to_string(features.size()) + " vs " +
                                                        std::to_string(pendingWindows_.size()) + ")");
    for (std::size_t i = 0; i < features.size(); ++i) embedWindow(pendingWindows_[i], features[i]);
    maskCache_.clear();  // an embedding is reused only within its FBANK batch
    pendingAudio_.clear();
    pendingWindows_.clear();
}

// Builds a mask for each slot, discards those with too little speech, and queues an embedding with
// its time span for the others. The queue may be flushed in the middle of a window, which works
// because a queued entry holds its own copy of the mask and times.
void OfflineEmbeddingStage::embedWindow(const PendingWindow& window, const mlrt::MultiArray& features) {
    const auto frames = static_cast<std::int64_t>(window.speakerWeights.size());
    const auto slots = static_cast<std::int64_t>(window.speakerWeights.front().size());
    // The minimum duration is expressed in frames, rounded up and at least 1: 1 s at 0.02 s per
    // frame asks for 50 frames. It is later compared with a sum of weights, so a frame of weight
    // 0.5 counts as half.
    const float minActive =
        window.frameDuration > 0
            ? std::max(1.0f, static_cast<float>(
                                 std::ceil(config_.embedding.minSegmentDurationSeconds / window.frameDuration)))
            : 1.0f;
    // A frame is overlapped when two or more slots weigh more than 0.001 in it. If overlap is not
    // excluded, no frame is marked and the clean mask equals the full one.
    std::vector<bool> overlapped(static_cast<std::size_t>(frames), false);
    if (config_.embedding.excludeOverlap)
        for (std::int64_t f = 0; f < frames; ++f) {
            const auto& row = window.speakerWeights[static_cast<std::size_t>(f)];
            overlapped[static_cast<std::size_t>(f)] =
                std::count_if(row.begin(), row.end(), [](float v) { return v > 0.001f; }) >= 2;
        }
    const std::int64_t weightFrames = extractor_.weightFrameCount();
    Statistics& n = statistics_;
    for (std::int64_t s = 0; s < slots; ++s) {
        auto maskStart = StageClock::now();
        // Counts a slot that yields no embedding. The flag tells whether the mask time is still to
        // be added, since the later exits come after it has been recorded.
        auto skip = [&](bool countMaskTime) {
            if (countMaskTime) n.maskSeconds += secondsSince(maskStart);
            ++n.emptyMasks;
        };
        std::vector<float> mask(static_cast<std::size_t>(frames)), clean(static_cast<std::size_t>(frames));
        for (std::int64_t f = 0; f < frames; ++f) {
            mask[static_cast<std::size_t>(f)] =
                window.speakerWeights[static_cast<std::size_t>(f)][static_cast<std::size_t>(s)];
            clean[static_cast<std::size_t>(f)] = overlapped[static_cast<std::size_t>(f)] ? 0.0f : mask[f];
        }
        const float sum = std::accumulate(mask.begin(), mask.end(), 0.0f);
        if (sum <= 0) {
            skip(true);
            continue;
        }
        const float cleanSum = std::accumulate(clean.begin(), clean.end(), 0.0f);
        // Too little clean speech for a voice print of its own.
        if (cleanSum < 0.2f * static_cast<float>(frames)) {
            skip(true);
            continue;
        }
        // A clean mask that passed the one-fifth test can still be shorter than the minimum, and
        // then the full mask with its overlapped frames is used. With 100 frames and a minimum of
        // 50, a clean sum of 30 falls back, while one of 60 does not.
        const bool fallback = cleanSum < minActive;
        if (fallback) ++n.fallbackMasks;
        const std::vector<float>& chosen = fallback ? mask : clean;
        const float active = fallback ? sum : cleanSum;
        n.maskSeconds += secondsSince(maskStart);
        if (active <= 0) {
            skip(false);
            continue;
        }
        const auto resampleStart = StageClock::now();
        // Only the model needs the resampled weights. Cache comparison, time span and stored
        // frameWeights keep the frames of the segmentation, so their indices stay valid with
        // frameDuration.
        const std::vector<float> weights = frames == weightFrames ? chosen : interpolate(chosen, weightFrames);
        n.resampleSeconds += secondsSince(resampleStart);
        // Shortening a mask reads two neighbours per output and averages nothing else, so narrow
        // peaks can be stepped over and leave no weight at all.
        if (weights.empty() || std::accumulate(weights.begin(), weights.end(), 0.0f) <= 0) {
            skip(false);
            continue;
        }
        std::vector<float> embedding;
        if (reusable(s, chosen)) {
            embedding = maskCache_[s].second;
            ++n.reusedEmbeddings;
        } else {
            const auto embeddingStart = StageClock::now();
            embedding =
                checkedEmbedding(extractor_.runEmbeddingModel(features, extractor_.prepareWeightsInput(weights)));
            n.embeddingSeconds += secondsSince(embeddingStart);
            // A reused embedding does not renew the cache entry. Later masks are thus compared
            // with the mask the embedding was computed from, and small differences from slot to
            // slot cannot add up unnoticed.
            if (std::holds_alternative<OfflineDiarizerConfig::MaskSimilarity>(config_.embedding.skipStrategy))
                maskCache_[s] = {chosen, embedding};
        }
        // The span runs from the first to the last frame that carries weight.
        const auto carries = [](float v) { return v > 0.001f; };
        std::int64_t startFrame = 0, endFrame = 0;
        const auto firstActive = std::find_if(chosen.begin(), chosen.end(), carries);
        if (firstActive != chosen.end()) {
            startFrame = firstActive - chosen.begin();
            // The base of a reverse iterator points one past the element found, hence the
            // subtraction. For {0, 1, 1, 0} the start frame is 1, the base index 3 and the end
            // frame 2.
            endFrame = std::find_if(chosen.rbegin(), chosen.rend(), carries).base() - chosen.begin() - 1;
        }
        ++n.validMasks;
        n.activeFrames += active;
        TimedEmbedding timed;
        timed.chunkIndex = window.chunkIndex;
        timed.speakerIndex = s;
        timed.startFrame = startFrame;
        timed.endFrame = endFrame;
        timed.frameWeights = chosen;
        timed.startTime = window.windowStart + static_cast<double>(startFrame) * window.frameDuration;
        // The end frame is inclusive, so the end time lies one frame further. Frames 1 to 2 of 0.5
        // s in a window starting at 10 s span 10.5 s to 11.5 s.
        timed.endTime = window.windowStart + static_cast<double>(endFrame + 1) * window.frameDuration;
        timed.embedding256 = std::move(embedding);
        pendingPlda_.push_back(std::move(timed));
        if (static_cast<std::int64_t>(pendingPlda_.size()) >= extractor_.modelBatchLimit()) flushPlda();
    }
    n.slotEvaluations += slots;
}

bool OfflineEmbeddingStage::reusable(std::int64_t slot, const std::vector<float>& mask) const {
    const auto* strategy = std::get_if<OfflineDiarizerConfig::MaskSimilarity>(&config_.embedding.skipStrategy);
    if (!strategy) return false;
    const auto cached = maskCache_.find(slot);
    if (cached == maskCache_.end()) return false;
    const std::vector<float>& previous = cached->second.first;
    const float norms = std::sqrt(std::inner_product(mask.begin(), mask.end(), mask.begin(), 0.0f)) *
                        std::sqrt(std::inner_product(previous.begin(), previous.end(), previous.begin(), 0.0f));
    // Masks that cannot be compared count as similarity 0. The size test must also stand before
    // the last line, whose inner product reads as many values from the previous mask as the new
    // one holds.
    if (mask.empty() || mask.size() != previous.size() || norms <= 0) return strategy->threshold <= 0;
    return std::inner_product(mask.begin(), mask.end(), previous.begin(), 0.0f) / norms >= strategy->threshold;
}

// Projects the queued embeddings together and appends them to the results in queue order. The rows
// are copies, because each entry keeps its embedding next to the projection it receives. Nothing
// is appended when the counts differ.
void OfflineEmbeddingStage::flushPlda() {
    std::vector<std::vector<float>> rows;
    rows.reserve(pendingPlda_.size());
    for (const auto& pending : pendingPlda_) rows.push_back(pending.embedding256);
    const auto start = StageClock::now();
    std::vector<std::vector<double>> rho = plda_.transform(rows);
    statistics_.pldaSeconds += secondsSince(start);
    ++statistics_.pldaBatches;
    if (rho.size() != pendingPlda_.size())
        throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                        std::to_string(pendingPlda_.size()) + ", got " +
                                                        std::to_string(rho.size()) + ")");
    for (std::size_t i = 0; i < pendingPlda_.size(); ++i) {
        pendingPlda_[i].rho128 = std::move(rho[i]);
        results_.push_back(std::move(pendingPlda_[i]));
    }
    pendingPlda_.clear();
}

// Works on local data only and leaves the queues of a running extraction alone. The span is cut to
// the audio and then to one window from its start, so -1 s to 2 s is read as 0 s to 2 s, and an
// overlong span loses its tail.
std::vector<float> OfflineEmbeddingStage::embedSpan(const AudioSampleSource& audioSource, double startSeconds,
                                                    double endSeconds) const {
    const double rate = static_cast<double>(config_.segmentation.sampleRate);
    const std::int64_t samplesPerWindow = config_.samplesPerWindow();
    const auto first = static_cast<std::int64_t>(std::llround(startSeconds * rate));
    const auto last = static_cast<std::int64_t>(std::llround(endSeconds * rate));
    const std::int64_t end = std::min(audioSource.sampleCount(), last);
    const std::int64_t start = std::max<std::int64_t>(first, 0);
    const std::int64_t length = std::min(end - start, samplesPerWindow);
    if (length < 1)
        throw OfflineDiarizationError::processingFailed("embedSpan: empty span [" +
                                                        base::format::description(startSeconds) + "s, " +
                                                        base::format::description(endSeconds) + "s)");
    std::vector<float> buffer(static_cast<std::size_t>(samplesPerWindow), 0.0f);
    audioSource.copySamples(buffer.data(), start, length);
    const mlrt::MultiArray features = extractor_.runFbankModel(extractor_.prepareFbankInput(buffer.data(), length));
    const std::int64_t weightFrames = extractor_.weightFrameCount();
    // The weighted frames cover the same share of the window as the audio. For 80000 of 160000
    // samples and 589 frames, 294.5 rounds to 295 ones; the zeros after them keep the padding out
    // of the pooling. Even the shortest span gets one frame.
    const std::int64_t active =
        std::clamp<std::int64_t>(std::llround(static_cast<double>(length) / static_cast<double>(samplesPerWindow) *
                                              static_cast<double>(weightFrames)),
                                 1, weightFrames);
    std::vector<float> weights(static_cast<std::size_t>(weightFrames), 0.0f);
    std::fill_n(weights.begin(), active, 1.0f);
    return checkedEmbedding(extractor_.runEmbeddingModel(features, extractor_.prepareWeightsInput(weights)));
}

}  // namespace ossavin
