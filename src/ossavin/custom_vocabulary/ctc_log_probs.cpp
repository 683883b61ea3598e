// Per-frame CTC log-probabilities of the companion model (one pass, or
// overlapping chunks for long audio).

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/custom_vocabulary/ctc_keyword_spotter.h"

namespace ossavin {

namespace {

std::string shapeText(const mlrt::Shape& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

// An absent output and one that holds no valid array both come back as nullopt, so callers need a
// single test.
std::optional<mlrt::MultiArray> arrayOutput(const mlrt::DictionaryFeatureProvider& outputs, const std::string& name) {
    auto value = outputs.featureValue(name);
    if (!value || !value->multiArrayValue().isValid()) return std::nullopt;
    return value->multiArrayValue();
}

}  // namespace

// Copies the samples to the front of an array of the model's fixed length, cutting off what
// exceeds it. Rank and element type follow the model's own description of its audio input; if
// there is no such input, or its type is not Float16, the array is Float32. validCount records how
// many samples are real, which the front end is told and the later trimming relies on.
CtcKeywordSpotter::AudioInput CtcKeywordSpotter::prepareAudioArray(const std::vector<float>& audioSamples) const {
    const int valid =
        static_cast<int>(std::min<std::size_t>(audioSamples.size(), static_cast<std::size_t>(maxModelSamples)));
    bool twoDimensional = false;
    mlrt::MultiArrayDataType type = mlrt::MultiArrayDataType::Float32;
    if (const auto* input = models.melSpectrogram->description().input("audio")) {
        twoDimensional = input->shape.size() == 2;
        if (input->dataType == mlrt::MultiArrayDataType::Float16) type = mlrt::MultiArrayDataType::Float16;
    }
    mlrt::Shape shape = twoDimensional ? mlrt::Shape{1, maxModelSamples} : mlrt::Shape{maxModelSamples};
    mlrt::MultiArray array(shape, type);
    if (type == mlrt::MultiArrayDataType::Float32) {
        // The block copy works only because the element type matches the samples; half floats have
        // to be written one value at a time.
        std::copy_n(audioSamples.begin(), valid, array.dataAs<float>());
    } else {
        for (int i = 0; i < valid; ++i) array.setValue(i, audioSamples[static_cast<std::size_t>(i)]);
    }
    if (debugMode) {
        float absMax = 0;
        double sum = 0;
        for (int i = 0; i < valid; ++i) {
            absMax = std::max(absMax, std::fabs(audioSamples[static_cast<std::size_t>(i)]));
            sum += audioSamples[static_cast<std::size_t>(i)];
        }
        const double mean = valid > 0 ? sum / valid : 0.0;
        logger.debug(fmt::format("  Audio input: count={}/{}, abs_max={:.4f}, mean={:.6f}", valid, maxModelSamples,
                                 absMax, mean));
        std::string mid;
        for (int i = valid / 2, n = 0; i < valid && n < 5; ++i, ++n)
            mid += (n ? ", " : "") + fmt::format("{:.4f}", audioSamples[static_cast<std::size_t>(i)]);
        logger.debug("  mid_5=[" + mid + "]");
    }
    return {std::move(array), valid};
}

mlrt::DictionaryFeatureProvider CtcKeywordSpotter::makeAudioFeatureProvider(const mlrt::MultiArray& array,
                                                                            int length) const {
    mlrt::MultiArray audioLength({1}, mlrt::MultiArrayDataType::Int32);
    audioLength.setValue(0, length);
    return mlrt::DictionaryFeatureProvider{{"audio", array}, {"audio_length", audioLength}};
}

// The last dimension of the features stands in only when no length is given. A given length below
// 1 is not replaced but throws, so the encoder is not run on an empty input.
mlrt::DictionaryFeatureProvider CtcKeywordSpotter::makeEncoderInput(const mlrt::MultiArray& melFeatures,
                                                                    std::optional<int> melLength) const {
    int length = melLength.value_or(0);
    if (!melLength && !melFeatures.shape().empty()) length = static_cast<int>(melFeatures.shape().back());
    if (length < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
    mlrt::MultiArray lengthArray({1}, mlrt::MultiArrayDataType::Int32);
    lengthArray.setValue(0, length);
    mlrt::DictionaryFeatureProvider provider{{"melspectrogram_features", melFeatures}, {"mel_length", lengthArray}};
    mlrt::MultiArray one({1, 1, 1, 1}, mlrt::MultiArrayDataType::Float16);
    one.setValue(0, 1.0);
    provider.set("input_1", std::move(one));
    return provider;
}

// Subtracting the largest value first makes every exponent zero or less, so exp cannot overflow on
// finite input and the sum is at least 1. For the row {1000, 1000} at temperature 1, m is 1000, s
// is 2 and both entries become -0.693, whereas exp(1000) would already be infinite.
std::vector<float> CtcKeywordSpotter::logSoftmax(const std::vector<float>& row, float temperature) {
    if (row.empty()) return {};
    std::vector<float> x = row;
    // A temperature above 1 flattens the distribution and one below 1 sharpens it. It must not be
    // 0, since it is a divisor.
    if (temperature != 1.0f)
        for (float& v : x) v /= temperature;
    const float m = *std::max_element(x.begin(), x.end());
    float s = 0;
    for (float v : x) s += std::exp(v - m);
    const float logS = std::log(s);
    for (float& v : x) v = v - m - logS;
    return x;
}

CtcKeywordSpotter::LogProbs CtcKeywordSpotter::applyLogSoftmax(const LogProbs& rawLogits, int blankId,
                                                               float temperature, float blankBias) {
    LogProbs rows;
    rows.reserve(rawLogits.size());
    for (const auto& raw : rawLogits) {
        std::vector<float> row = logSoftmax(raw, temperature);
        // The bias comes off after normalization, so the row's probabilities no longer sum to one.
        // A positive bias makes blank frames dearer and thereby favours paths that stay on tokens.
        // A blankId outside the row leaves it unchanged.
        if (blankBias != 0.0f && blankId >= 0 && blankId < static_cast<int>(row.size()))
            row[static_cast<std::size_t>(blankId)] -= blankBias;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Both layouts are reduced to a frame stride and a class stride, so one loop reads either of them
// and also copes with padded memory. With packed rank 4 data of 3 classes and 5 frames the strides
// are 1 and 5, and class 1 of frame 2 sits at offset 2 * 1 + 1 * 5 = 7. Only the first batch entry
// is read.
CtcKeywordSpotter::LogProbs CtcKeywordSpotter::makeLogProbs(const mlrt::MultiArray& output, float temperature,
                                                            float blankBias) const {
    const mlrt::Shape& shape = output.shape();
    const mlrt::Shape& strides = output.strides();
    std::int64_t T = 0, V = 0, frameStride = 0, classStride = 0;
    if (shape.size() == 3) {
        T = shape[1], V = shape[2], frameStride = strides[1], classStride = strides[2];
    } else if (shape.size() == 4) {
        V = shape[1], T = shape[3], frameStride = strides[3], classStride = strides[1];
    } else {
        throw ASRError::processingFailed("Unexpected CTC output rank: " + shapeText(shape));
    }
    LogProbs raw;
    // Has to precede the reserve and the row allocation, where a negative size would turn into a
    // huge unsigned one.
    if (T < 1 || V < 1) return raw;
    raw.reserve(static_cast<std::size_t>(T));
    for (std::int64_t t = 0; t < T; ++t) {
        std::vector<float> row(static_cast<std::size_t>(V));
        for (std::int64_t v = 0; v < V; ++v)
            row[static_cast<std::size_t>(v)] =
                static_cast<float>(output.valueAtOffset(t * frameStride + v * classStride));
        raw.push_back(std::move(row));
    }
    return applyLogSoftmax(raw, blankId, temperature, blankBias);
}

// Drops the frames that cover only padding, taking the frames as spread evenly over
// maxModelSamples. With 240000 samples and 200 frames, one frame spans 1200 samples, so 60500 real
// samples reach 50.4 frames and 51 are kept. Rounding up keeps the partly filled last frame, and
// at least one frame survives however short the audio is.
CtcKeywordSpotter::LogProbs CtcKeywordSpotter::trimLogProbs(LogProbs rows, int audioSampleCount) const {
    if (rows.empty() || audioSampleCount >= maxModelSamples) return rows;
    const int T = static_cast<int>(rows.size());
    const double samplesPerFrame = static_cast<double>(maxModelSamples) / T;
    const int validFrames = static_cast<int>(std::ceil(audioSampleCount / samplesPerFrame));
    const int kept = std::clamp(validFrames, 1, T);
    if (debugMode) {
        logger.debug("[DEBUG] Trimming CTC frames:");
        logger.debug(fmt::format("[DEBUG]   totalFrames={}, sampleCount={}, maxModelSamples={}", T, audioSampleCount,
                                 maxModelSamples));
        logger.debug(fmt::format("[DEBUG]   samplesPerFrame={:.2f}, validFrames={}, clampedFrames={}", samplesPerFrame,
                                 validFrames, kept));
    }
    rows.resize(static_cast<std::size_t>(kept));
    return rows;
}

// Runs the mel front end, feeds its features to the encoder and turns the CTC head into trimmed
// log-probabilities. A missing mel output or the lack of both head outputs throws; an empty head
// does not, and gives an empty result with a frame duration of 0.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(
    const std::vector<float>& audioSamples) const {
    AudioInput audio = prepareAudioArray(audioSamples);
    const auto frontEnd = models.melSpectrogram->prediction(makeAudioFeatureProvider(audio.array, audio.validCount));

    auto mel = arrayOutput(*frontEnd, "melspectrogram_features");
    if (!mel) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");
    std::optional<int> melLength;
    // The length reported by the front end is preferred, and the last dimension of the features is
    // the fallback.
    if (auto lengthOutput = arrayOutput(*frontEnd, "mel_length"); lengthOutput && lengthOutput->count() > 0)
        melLength = static_cast<int>(lengthOutput->value(0));
    else if (!mel->shape().empty())
        melLength = static_cast<int>(mel->shape().back());
    // For rank 4 features the size of dimension 2 replaces whatever was found above, the reported
    // length included.
    if (mel->rank() == 4) melLength = static_cast<int>(mel->shape()[2]);
    if (debugMode)
        logger.debug("Mel features shape: " + shapeText(mel->shape()) +
                     ", mel_length: " + (melLength ? std::to_string(*melLength) : std::string("nil")));

    const auto encoderOutputs = models.encoder->prediction(makeEncoderInput(*mel, melLength));
    auto raw = arrayOutput(*encoderOutputs, "ctc_head_raw_output");
    auto post = arrayOutput(*encoderOutputs, "ctc_head_output");
    if (!raw && !post)
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
    // When the encoder offers both outputs, the raw logits are used.
    const mlrt::MultiArray& head = raw ? *raw : *post;
    if (debugMode) {
        logger.debug(std::string("CTC outputs available: ctc_head_raw_output=") + (raw ? "true" : "false") +
                     ", ctc_head_output=" + (post ? "true" : "false"));
        logger.debug("CTC raw output shape: " + shapeText(head.shape()));
        logger.debug(std::string("Using output: ") +
                     (raw ? "ctc_head_raw_output (raw logits)" : "ctc_head_output (post-softmax)"));
    }

    LogProbs all = makeLogProbs(head, temperature, blankBias);
    // Counted before the move below empties the matrix.
    const int totalFrames = static_cast<int>(all.size());
    LogProbs kept = trimLogProbs(std::move(all), audio.validCount);
    if (debugMode)
        logger.debug("Log-probs: " + std::to_string(kept.size()) + " frames (total: " + std::to_string(totalFrames) +
                     "), vocab size: " + std::to_string(kept.empty() ? 0 : kept.front().size()));

    CtcLogProbResult result;
    result.totalFrames = static_cast<int>(kept.size());
    // Real samples are divided by kept frames, so the frames together last exactly as long as the
    // audio. In the trimming example above, 60500 samples over 51 frames at 16000 Hz give 0.0741 s
    // per frame, against 0.075 s for a full window of 200 frames.
    result.frameDuration =
        kept.empty() ? 0.0 : static_cast<double>(audio.validCount) / static_cast<double>(kept.size()) / sampleRate;
    result.audioSamplesUsed = audio.validCount;
    result.logProbs = std::move(kept);
    return result;
}

// Factors out the larger value m so that the exponentials stay at or below 1, then subtracts ln 2
// to halve the sum. For probabilities 0.8 and 0.2, m is ln 0.8, the bracket is 1 + 0.25, and 0.8 *
// 1.25 / 2 gives ln 0.5. Rows of different lengths are cut to the shorter one.
std::vector<float> CtcKeywordSpotter::averageLogProbRows(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float m = std::max(a[i], b[i]);
        // With both entries at minus infinity the differences below would be NaN. A single one
        // needs no special case, since its exponential is simply 0.
        if (m == -std::numeric_limits<float>::infinity()) {
            out[i] = m;
            continue;
        }
        out[i] = m + std::log(std::exp(a[i] - m) + std::exp(b[i] - m)) - 0.6931472f;
    }
    return out;
}

// Runs the models on overlapping chunks and joins their rows into one matrix, averaging where two
// chunks meet. chunkOverlapSamples must stay below maxModelSamples: if they were equal the stride
// would be 0 and the range loop would never advance.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(
    const std::vector<float>& audioSamples) const {
    const std::size_t n = audioSamples.size();
    const std::size_t chunk = static_cast<std::size_t>(maxModelSamples);
    const std::size_t stride = static_cast<std::size_t>(maxModelSamples - chunkOverlapSamples);
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    // With the default sizes the stride is 208000, so 500000 samples give [0, 240000), [208000,
    // 448000) and [416000, 500000).
    for (std::size_t start = 0; n > 0;) {
        ranges.emplace_back(start, std::min(n, start + chunk));
        // Stopping at the first chunk that reaches the end avoids a further one made up of samples
        // already covered: 440000 samples end with the second chunk, although a third start at
        // 416000 would still lie inside the audio.
        if (start + chunk >= n) break;
        start += stride;
        if (start >= n) break;
    }
    if (debugMode) {
        logger.debug("=== Chunked CTC Processing ===");
        logger.debug(fmt::format("Total samples: {} ({:.2f}s)", n, static_cast<double>(n) / sampleRate));
        logger.debug(
            fmt::format("Chunk size: {}, overlap: {}, stride: {}", maxModelSamples, chunkOverlapSamples, stride));
        logger.debug("Number of chunks: " + std::to_string(ranges.size()));
    }

    std::vector<CtcLogProbResult> results;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto [start, end] = ranges[i];
        if (debugMode)
            logger.debug(fmt::format("  Chunk {}/{}: samples [{}-{}] = [{:.2f}-{:.2f}s]", i + 1, ranges.size(), start,
                                     end, static_cast<double>(start) / sampleRate,
                                     static_cast<double>(end) / sampleRate));
        std::vector<float> samples(audioSamples.begin() + static_cast<std::ptrdiff_t>(start),
                                   audioSamples.begin() + static_cast<std::ptrdiff_t>(end));
        // The last chunk may be short; the call pads it and trims its frames like any short audio.
        results.push_back(computeWithStagedModels(samples));
        if (debugMode)
            logger.debug(fmt::format("    -> {} frames, frameDuration={:.4f}s", results.back().totalFrames,
                                     results.back().frameDuration));
    }
    // Without a positive duration from the first chunk the overlap cannot be converted to frames,
    // so the whole result is empty.
    if (results.empty() || !(results.front().frameDuration > 0)) return {};

    // For audio longer than one chunk the first chunk is full, so its frame duration is not skewed
    // by trimming and serves for all of them.
    const double frameDuration = results.front().frameDuration;
    // The default overlap lasts 2 s, which at 0.075 s per frame is 26.7 and is cut to 26 frames.
    const int overlapFrames = static_cast<int>(static_cast<double>(chunkOverlapSamples) / sampleRate / frameDuration);
    LogProbs merged;
    for (CtcLogProbResult& result : results) {
        LogProbs& rows = result.logProbs;
        if (rows.empty()) continue;
        if (merged.empty()) {
            merged = std::move(rows);
            continue;
        }
        // Limited by both sides, so a last chunk shorter than the overlap is averaged in
        // completely and adds no new rows.
        const std::size_t k =
            std::min({static_cast<std::size_t>(std::max(overlapFrames, 0)), merged.size(), rows.size()});
        for (std::size_t j = 0; j < k; ++j) {
            // The last k merged rows line up with the first k rows of the new chunk: with 200
            // merged rows and k = 26, j = 0 addresses row 174.
            std::vector<float>& target = merged[merged.size() - k + j];
            // Averaging with an empty row would cut the target to nothing, so it is left as it is.
            if (std::min(target.size(), rows[j].size()) == 0) continue;
            target = averageLogProbRows(target, rows[j]);
        }
        // The first k rows are already blended in; appending them too would repeat the overlap and
        // shift all later times.
        merged.insert(merged.end(), std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(k)),
                      std::make_move_iterator(rows.end()));
    }
    if (debugMode) {
        logger.debug("Concatenated: " + std::to_string(merged.size()) + " total frames");
        logger.debug("Overlap frames averaged: " + std::to_string(overlapFrames) + " per boundary");
        logger.debug("==============================");
    }
    CtcLogProbResult result;
    result.totalFrames = static_cast<int>(merged.size());
    result.frameDuration = frameDuration;
    result.audioSamplesUsed = static_cast<int>(n);
    result.logProbs = std::move(merged);
    return result;
}

}  // namespace ossavin
