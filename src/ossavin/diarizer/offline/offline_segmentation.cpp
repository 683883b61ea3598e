/*
 * Cuts a recording into equally long windows that start one step apart, runs the segmentation
 * model on them in batches, and turns the class scores of each frame into log-probabilities and
 * on/off flags per local speaker. In process, a batch is copied into a pooled input buffer,
 * predicted, checked for shape and size, then decoded window by window into the result. One sample
 * buffer slides along from window to window, across batches too, so windows have to be filled in
 * order of their start. The diagnostics only count along and do not change the result. A malformed
 * model output ends the run with an exception, so no partial result is returned.
 */
#include "ossavin/diarizer/offline/offline_segmentation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <string>

#include "base/concurrency/cancellation.h"
#include "base/format/fixed_format.h"
#include "ossavin/diarizer/offline/offline_embedding_extractor.h"
#include "ossavin/diarizer/offline/stage_clock.h"
#include "ossavin/diarizer/streaming/segmentation_processor.h"
#include "ossavin/diarizer/vdsp_operations.h"
#include "ossavin/ml/zero_copy_feature_provider.h"

namespace ossavin {

namespace {

// Only builds the error; the caller has to throw it. `what` continues the sentence, as in "holds 3
// windows for a batch of 4".
OfflineDiarizationError badSegmentationOutput(const std::string& what) {
    return OfflineDiarizationError::processingFailed("Segmentation model output " + what);
}

// "segments", else "log_probs", else the first multi-array by name.
std::optional<mlrt::MultiArray> segmentationScores(const mlrt::FeatureProvider& output) {
    auto arrayOf = [&](const std::string& name) -> std::optional<mlrt::MultiArray> {
        const auto value = output.featureValue(name);
        // A feature that is absent, of another type or holding an invalid array counts as not
        // found, so the search moves on to the next name instead of failing here.
        if (!value || value->type() != mlrt::FeatureType::multiArray || !value->multiArrayValue().isValid())
            return std::nullopt;
        return value->multiArrayValue();
    };
    for (const char* name : {"segments", "log_probs"})
        if (auto array = arrayOf(name)) return array;
    for (const std::string& name : output.featureNames())
        if (auto array = arrayOf(name)) return array;
    return std::nullopt;
}

// Used in error texts; the sizes 2, 5 and 7 give "[2, 5, 7]", and an empty shape gives "[]".
std::string shapeText(const mlrt::Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// `format` must hold exactly one conversion for a double, such as "%.3f", because one double is
// all that is passed on.
std::string fixed(const char* format, double value) { return base::format::sprintf(format, value); }

// What the decoded frames of one run looked like, for the debug log: which
// classes won, how sure the winners were on speech frames, and how much of
// the recording the speech mask covers.
class SegmentationDiagnostics {
public:
    static constexpr std::array<double, 9> thresholds{0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999};

    explicit SegmentationDiagnostics(float onsetThreshold) : onsetThreshold_(onsetThreshold) {}

    // `probabilities` of every class, the winning class, and the table
    // entry its activity came from.
    void addFrame(const std::vector<float>& probabilities, std::int64_t winner, std::int64_t entry, bool speech) {
        // The sums have one slot per powerset entry, while the model may return fewer or more
        // classes. Taking the smaller size keeps both arrays in bounds; probabilities of surplus
        // classes are left out.
        const auto classes = std::min<std::size_t>(probabilities.size(), classSums_.size());
        for (std::size_t c = 0; c < classes; ++c) classSums_[c] += probabilities[c];
        // A winner past the table is not counted at all, so the histogram total can be lower than
        // the number of frames added.
        if (winner < static_cast<std::int64_t>(classFrames_.size())) ++classFrames_[static_cast<std::size_t>(winner)];
        // Class 0 is read as the empty class throughout these statistics. This needs at least one
        // class, which process checks before decoding.
        const double empty = probabilities[0];
        if (speech) {
            const double p = probabilities[static_cast<std::size_t>(entry)];
            ++speechFrames_;
            // The counts are cumulative: a probability of 0.96 raises the counters for 0.5, 0.7,
            // 0.8, 0.9 and 0.95, and leaves the four higher ones alone.
            for (std::size_t t = 0; t < thresholds.size(); ++t)
                if (p >= thresholds[t]) ++winningAtLeast_[t];
            winningSum_ += p;
            winningMin_ = std::min(winningMin_, p);
            winningMax_ = std::max(winningMax_, p);
            emptyOnSpeechSum_ += empty;
        }
        // The mask looks at the probability of not being empty, not at the winner, so it can
        // differ from `speech`. With probabilities 0.4, 0.3 and 0.3 the empty class wins, yet 1 -
        // 0.4 = 0.6 passes an onset of 0.5 and the frame is counted.
        if (std::clamp(1.0 - empty, 0.0, 1.0) >= onsetThreshold_) ++maskFrames_;
    }

    // `frames` is the sum over all windows. Where windows overlap, the same stretch of audio is
    // counted once per window, in the mask seconds as well.
    void log(const AppLogger& logger, std::int64_t frames, double frameDuration) const {
        const std::int64_t total = std::accumulate(classFrames_.begin(), classFrames_.end(), std::int64_t{0});
        if (total > 0) {
            const auto totalFrames = static_cast<double>(total);
            logger.debug("Segmentation histogram: speechFrames=" + std::to_string(total - classFrames_[0]) +
                         " totalFrames=" + std::to_string(total) +
                         " speechRatio=" + fixed("%.3f", static_cast<double>(total - classFrames_[0]) / totalFrames) +
                         " avgNonSpeechProb=" + fixed("%.3f", classSums_[0] / totalFrames));
        }
        if (frames >= 1)
            logger.debug(
                "Segmentation mask speech frames = " + std::to_string(maskFrames_) + " / " + std::to_string(frames) +
                " (ratio=" + fixed("%.3f", static_cast<double>(maskFrames_) / static_cast<double>(frames)) +
                ", speechSeconds\u2248" + fixed("%.1f", frameDuration * static_cast<double>(maskFrames_)) + "s)");
        // The averages below divide by the number of speech frames, so a run without any stops
        // here.
        if (speechFrames_ == 0) return;
        const auto n = static_cast<double>(speechFrames_);
        logger.debug("Winning speaker probability stats: count=" + std::to_string(speechFrames_) +
                     ", avg=" + fixed("%.3f", winningSum_ / n) + ", min=" + fixed("%.3f", winningMin_) +
                     ", max=" + fixed("%.3f", winningMax_));
        std::string distribution;
        for (std::size_t t = 0; t < thresholds.size(); ++t)
            distribution +=
                (t ? ", \u2265" : "\u2265") + fixed("%.3f", thresholds[t]) + ":" + std::to_string(winningAtLeast_[t]);
        logger.debug("Winning probability distribution " + distribution);
        logger.debug("Empty-class probability on speech frames: avg=" + fixed("%.3f", emptyOnSpeechSum_ / n));
    }

private:
    float onsetThreshold_;
    // Sized by the powerset table and not by the model's class count, so a class index needs a
    // bounds check before it is used here.
    std::array<std::int64_t, OfflineSegmentationProcessor::powersetEntries> classFrames_{};
    std::array<double, OfflineSegmentationProcessor::powersetEntries> classSums_{};
    std::array<std::int64_t, thresholds.size()> winningAtLeast_{};
    std::int64_t speechFrames_ = 0;
    // The minimum starts at the top of the probability range and the maximum at the bottom, so the
    // first speech frame sets both.
    double winningSum_ = 0, winningMin_ = 1.0, winningMax_ = 0.0;
    double emptyOnSpeechSum_ = 0;
    std::int64_t maskFrames_ = 0;
};

}  // namespace

// Runs one window of silence through the model ahead of the batches, outside the prediction
// timing. The result is dropped, and a standard exception is only logged, so the run goes on to
// its real predictions.
void OfflineSegmentationProcessor::performWarmup(const mlrt::Model& segmentationModel, std::int64_t chunkSize) const {
    try {
        mlrt::MultiArray input =
            memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(chunkSize),
                                              {1, 1, chunkSize}, mlrt::MultiArrayDataType::Float32);
        std::fill_n(input.dataAs<float>(), input.count(), 0.0f);
        segmentationModel.prediction(*ZeroCopyDiarizerFeatureProvider::create({{"audio", mlrt::FeatureValue(input)}}));
    } catch (const std::exception& e) {
        logger_.debug(std::string("Segmentation warmup skipped due to error: ") + e.what());
    }
}

// The model's first input dimension limits the batch only when the input is three-dimensional, has
// no shape constraint and that dimension is at least 1. A first dimension of 1 then means one
// window per prediction; in the other cases maxBatchWindows applies.
std::int64_t OfflineSegmentationProcessor::batchCapacity(const mlrt::Model& segmentationModel) {
    const mlrt::FeatureDescription* input = segmentationModel.description().input("audio");
    if (!input || input->shapeConstraint.kind != mlrt::ShapeConstraint::Kind::unspecified || input->shape.size() != 3 ||
        input->shape[0] < 1)
        return maxBatchWindows;
    return std::min(maxBatchWindows, input->shape[0]);
}

void OfflineSegmentationProcessor::logFirstWindowSpeakers(const std::vector<std::vector<float>>& weights,
                                                          float onsetThreshold) const {
    std::array<std::int64_t, localSpeakers> counts{};
    // Each comparison adds 0 or 1. The weights passed in are exactly 0 or 1, so with an onset
    // above 0 and up to 1 this counts the frames in which each slot is active.
    for (const auto& frame : weights)
        for (std::size_t s = 0; s < counts.size(); ++s) counts[s] += frame[s] >= onsetThreshold;
    logger_.debug("Chunk 0 speaker frame counts: [" + std::to_string(counts[0]) + ", " + std::to_string(counts[1]) +
                  ", " + std::to_string(counts[2]) + "]");
}

SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const mlrt::Model& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const SegmentationChunkHandler& handler) {
    const std::int64_t totalSamples = audioSource.sampleCount();
    if (totalSamples < 1) throw OfflineDiarizationError::noSpeechDetected();
    const std::int64_t chunkSize = config.samplesPerWindow();
    // Checked before anything is sized by it: chunkSize is the length of the sample buffer and the
    // divisor in the capacity below.
    if (chunkSize < 1 || chunkSize > OfflineEmbeddingExtractor::maxInputElements)
        throw OfflineDiarizationError::invalidConfiguration(
            "The segmentation window must hold 1 to " + std::to_string(OfflineEmbeddingExtractor::maxInputElements) +
            " samples");
    const std::int64_t step = config.samplesPerStep();
    const auto sampleRate = static_cast<double>(config.segmentation.sampleRate);
    // One model input stays within the runners' element limit.
    const std::int64_t capacity =
        std::min(batchCapacity(segmentationModel),
                 std::max<std::int64_t>(OfflineEmbeddingExtractor::maxInputElements / chunkSize, 1));
    logger_.debug("Offline segmentation: chunkSize=" + std::to_string(chunkSize) +
                  ", stepSize=" + std::to_string(step) + ", totalSamples=" + std::to_string(totalSamples));

    performWarmup(segmentationModel, chunkSize);

    SegmentationOutput out;
    out.numSpeakers = localSpeakers;
    SegmentationDiagnostics diagnostics(config.segmentation.speechOnsetThreshold);
    std::vector<float> window(static_cast<std::size_t>(chunkSize), 0.0f);
    // Start of the window currently held in the sample buffer; empty until the first one is
    // filled, which forces a full read.
    std::optional<std::int64_t> previousStart;
    std::int64_t nextStart = 0;
    // Without a handler this is true from the start, so the one flag covers both a missing handler
    // and one that asked to stop.
    bool handlerSilenced = !handler;
    double prepareSeconds = 0;
    double predictionSeconds = 0;
    std::int64_t classes = 0;
    bool loggedClassExcess = false;

    while (nextStart < totalSamples) {
        base::checkCancellation();
        std::vector<std::int64_t> starts;
        // Windows start wherever samples are left: 25 samples with a step of 10 give the starts 0,
        // 10 and 20. The last batch may be smaller than the capacity.
        while (nextStart < totalSamples && static_cast<std::int64_t>(starts.size()) < capacity) {
            starts.push_back(nextStart);
            // Adding the step near the top of the integer range would overflow. Pinning the start
            // to the maximum ends both loops, as it can't be below totalSamples.
            nextStart = nextStart > std::numeric_limits<std::int64_t>::max() - step
                            ? std::numeric_limits<std::int64_t>::max()
                            : nextStart + step;
        }
        const auto batch = static_cast<std::int64_t>(starts.size());
        // The key names the batch and window size because the shape depends on both; a smaller
        // last batch asks for a buffer under its own key.
        mlrt::MultiArray input = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(batch) + "_" + std::to_string(chunkSize),
            {batch, 1, chunkSize}, mlrt::MultiArrayDataType::Float32);
        const auto prepareStart = std::chrono::steady_clock::now();
        float* rows = input.dataAs<float>();
        for (std::int64_t w = 0; w < batch; ++w) {
            const std::int64_t start = starts[static_cast<std::size_t>(w)];
            // The shortcut holds only if the buffer contains the window exactly one step earlier.
            // With 10 samples per window and a step of 2, the last 8 move to the front and 2 are
            // read.
            if (step < chunkSize && previousStart && *previousStart + step == start) {
                // Overlapping windows: keep the shared samples, read only the new tail.
                const std::int64_t kept = chunkSize - step;
                // Source and target overlap whenever more than half of the window is kept, which
                // memmove allows and memcpy does not.
                std::memmove(window.data(), window.data() + step, static_cast<std::size_t>(kept) * sizeof(float));
                // Cleared before reading, so samples that the source does not fill, past the end
                // of the recording, are silence and not leftovers of the previous window.
                std::fill(window.begin() + kept, window.end(), 0.0f);
                audioSource.copySamples(window.data() + kept, start + kept, step);
            } else {
                std::fill(window.begin(), window.end(), 0.0f);
                audioSource.copySamples(window.data(), start, chunkSize);
            }
            previousStart = start;
            std::copy(window.begin(), window.end(), rows + w * chunkSize);
        }
        prepareSeconds += secondsSince(prepareStart);

        base::checkCancellation();
        const auto provider = ZeroCopyDiarizerFeatureProvider::create({{"audio", mlrt::FeatureValue(input)}});
        const auto predictionStart = std::chrono::steady_clock::now();
        const auto prediction = segmentationModel.prediction(*provider);
        predictionSeconds += secondsSince(predictionStart);
        const std::optional<mlrt::MultiArray> scores = prediction ? segmentationScores(*prediction) : std::nullopt;
        if (!scores) {
            std::string names;
            if (prediction)
                for (const std::string& name : prediction->featureNames())
                    names += (names.empty() ? "\"" : ", \"") + name + "\"";
            throw OfflineDiarizationError::processingFailed(
                "Segmentation model missing expected multiarray output. Available: [" + names + "]");
        }

        // Every size is checked before an element is read.
        const mlrt::Shape& shape = scores->shape();
        if (shape.size() != 2 && shape.size() != 3)
            throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + shapeText(shape));
        // A two-dimensional output has no window dimension and stands for a single window, so it
        // is refused below for a larger batch.
        const std::int64_t windows = shape.size() == 3 ? shape[0] : 1;
        const std::int64_t frames = shape[shape.size() - 2];
        classes = shape[shape.size() - 1];
        // More windows than asked for are accepted; only the first `batch` of them are decoded.
        if (windows < batch)
            throw badSegmentationOutput("holds " + std::to_string(windows) + " windows for a batch of " +
                                        std::to_string(batch));
        if (frames < 1 || frames > maxFrames)
            throw badSegmentationOutput("holds " + std::to_string(frames) + " frames per window, not 1 to " +
                                        std::to_string(maxFrames));
        // Zero means no batch has been decoded yet. Later batches must match the first, since the
        // result carries one frame count and one frame duration for all windows.
        if (out.numFrames != 0 && frames != out.numFrames)
            throw badSegmentationOutput("changed from " + std::to_string(out.numFrames) + " to " +
                                        std::to_string(frames) + " frames per window");
        if (classes < 1 || classes > maxClasses)
            throw badSegmentationOutput("holds " + std::to_string(classes) + " classes per frame, not 1 to " +
                                        std::to_string(maxClasses));
        // The decoder reads by flat index up to windows * frames * classes - 1, so the array must
        // hold exactly that many values.
        if (scores->count() != windows * frames * classes)
            throw badSegmentationOutput("holds " + std::to_string(scores->count()) + " values for its shape " +
                                        shapeText(shape));
        // Not fatal: such classes are mapped to the last table entry during decoding. The flag
        // keeps the message to one per run.
        if (classes > powersetEntries && !loggedClassExcess) {
            logger_.error("Segmentation model returned " + std::to_string(classes) + " classes but only " +
                          std::to_string(powersetEntries) + " powerset entries available");
            loggedClassExcess = true;
        }
        out.numFrames = frames;
        // A window of 10 seconds with 500 frames gives 0.02 seconds per frame.
        out.frameDuration = config.segmentation.windowDurationSeconds / static_cast<double>(frames);

        std::vector<float> row(static_cast<std::size_t>(classes)), probabilities(row.size());
        for (std::int64_t w = 0; w < batch; ++w) {
            const double offsetSeconds = static_cast<double>(starts[static_cast<std::size_t>(w)]) / sampleRate;
            std::vector<std::vector<float>> logProbs, weights;
            logProbs.reserve(static_cast<std::size_t>(frames));
            weights.reserve(static_cast<std::size_t>(frames));
            for (std::int64_t f = 0; f < frames; ++f) {
                // Scores lie window by window, then frame by frame, then by class. With 5 frames
                // and 7 classes, window 1, frame 2 starts at (1 * 5 + 2) * 7 = 49.
                const std::int64_t base = (w * frames + f) * classes;
                std::int64_t best = 0;
                float bestScore = std::numeric_limits<float>::lowest();
                for (std::int64_t c = 0; c < classes; ++c) {
                    const auto v = static_cast<float>(scores->value(base + c));
                    // One NaN or infinity would spread through the normalization to the whole
                    // frame, and a NaN would never win the comparison below, so it would go
                    // unnoticed.
                    if (!std::isfinite(v))
                        throw badSegmentationOutput("holds a score that is not a finite number in window " +
                                                    std::to_string(out.numChunks) + ", frame " + std::to_string(f));
                    row[static_cast<std::size_t>(c)] = v;
                    // The strict comparison lets the lowest class index win a tie.
                    if (v > bestScore) {
                        bestScore = v;
                        best = c;
                    }
                }
                // Subtracting the log of the summed exponentials makes the frame's probabilities
                // add up to 1, up to rounding, whether the model gives raw scores or
                // log-probabilities. Two equal scores of 0 have a norm of about 0.693 and become
                // 0.5 each.
                const float norm = VDSPOperations::logSumExp(row);
                auto& logRow = logProbs.emplace_back(row);
                for (float& v : logRow) v -= norm;
                for (std::size_t c = 0; c < row.size(); ++c) probabilities[c] = std::exp(logRow[c]);
                // Keeps the table lookup in bounds; the index also stays below the class count, as
                // addFrame reads a probability with it.
                const std::int64_t entry = std::min(best, powersetEntries - 1);
                const auto& active = localSpeakerPowerset[static_cast<std::size_t>(entry)];
                // The flags are hard decisions taken from the winning class alone; how sure the
                // model was remains visible only in the log-probabilities.
                auto& flags = weights.emplace_back(localSpeakers, 0.0f);
                for (int s = 0; s < localSpeakers; ++s)
                    if (active[static_cast<std::size_t>(s)]) flags[static_cast<std::size_t>(s)] = 1.0f;
                diagnostics.addFrame(probabilities, best, entry,
                                     std::find(flags.begin(), flags.end(), 1.0f) != flags.end());
            }
            out.chunkOffsets.push_back(offsetSeconds);
            // Must run before the rows are moved into the result below. A stop only silences the
            // handler for later windows; decoding continues and the returned output still covers
            // the whole recording.
            if (!handlerSilenced) {
                SegmentationChunk chunk{out.numChunks, offsetSeconds, out.frameDuration, logProbs, weights};
                handlerSilenced = handler(std::move(chunk)) == SegmentationChunkContinuation::stop;
            }
            // Reads the weights, so it has to come before they are moved away, and before the
            // window count goes up.
            if (out.numChunks == 0) logFirstWindowSpeakers(weights, config.segmentation.speechOnsetThreshold);
            out.logProbs.push_back(std::move(logProbs));
            out.speakerWeights.push_back(std::move(weights));
            ++out.numChunks;
        }
        base::checkCancellation();
    }
    if (out.numChunks == 0)
        throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
    // Every window has the same number of frames, so the product is the number of frames decoded.
    diagnostics.log(logger_, out.numChunks * out.numFrames, out.frameDuration);
    const auto windows = static_cast<double>(out.numChunks);
    const std::string timing = "Segmentation timings: windows=" + std::to_string(out.numChunks) +
                               " prepareTotal=" + fixed("%.2f", prepareSeconds * 1000) +
                               "ms (perWindow=" + fixed("%.4f", prepareSeconds * 1000 / windows) +
                               "ms) predictionTotal=" + fixed("%.2f", predictionSeconds * 1000) +
                               "ms (perWindow=" + fixed("%.4f", predictionSeconds * 1000 / windows) + "ms)";
    logger_.debug(timing);
    OfflineEmbeddingExtractor::emitProfileLog(timing);
    return out;
}

}  // namespace ossavin
