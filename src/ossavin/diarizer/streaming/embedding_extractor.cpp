/*
 * Computes one 256-value vector per speaker mask for a single stretch of audio. The constructor
 * takes the batch rows, window length and mask length from the model's description, and
 * getEmbeddings sizes its two input arrays with them. Within a call the waveform array is filled
 * once and serves each prediction, while the mask array behind the same provider is rewritten
 * before each run. The validation functions at the end do not touch the model; they judge a
 * finished vector or raw samples.
 */
#include "ossavin/diarizer/streaming/embedding_extractor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

#include "ossavin/diarizer/diarizer_error.h"
#include "ossavin/ml/ane_memory_optimizer.h"
#include "ossavin/ml/zero_copy_feature_provider.h"

namespace ossavin {

namespace {

// The fixed [rows, length] shape of a two-dimensional model input.
std::pair<std::int64_t, std::int64_t> matrixInput(const mlrt::Model& model, const char* name, std::int64_t maxLength) {
    const mlrt::FeatureDescription* input = model.description().input(name);
    // The upper bounds cap the arrays allocated later and keep the frame arithmetic in
    // getEmbeddings in range: 100000 frames times 9600000 samples is 9.6e11, far below the 64-bit
    // limit.
    if (!input || input->type != mlrt::FeatureType::multiArray || input->shape.size() != 2 || input->shape[0] < 1 ||
        input->shape[0] > 16 || input->shape[1] < 1 || input->shape[1] > maxLength)
        throw DiarizerError::processingFailed(std::string("The embedding model has no usable \"") + name +
                                              "\" input of two dimensions.");
    return {input->shape[0], input->shape[1]};
}

// Repeats row[0, filled) until `length` values are filled.
void tile(float* row, std::int64_t filled, std::int64_t length) {
    // The filled part grows by copying itself: 3 values of 10 become 6, then the last 4 are added.
    // k never exceeds filled, so source and target do not overlap as memcpy requires. With nothing
    // filled the row is left alone; without that test the loop would never end.
    while (filled >= 1 && filled < length) {
        const std::int64_t k = std::min(filled, length - filled);
        std::memcpy(row + filled, row, static_cast<std::size_t>(k) * sizeof(float));
        filled += k;
    }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<mlrt::Model> embeddingModel)
    : model_(std::move(embeddingModel)) {
    if (!model_) throw DiarizerError::notInitialized();
    const auto [waveRows, window] = matrixInput(*model_, "waveform", maxWindowSamples);
    const auto [maskRows, frames] = matrixInput(*model_, "mask", maxMaskFrames);
    // One row count sizes both input arrays, so the two inputs must agree on it.
    if (waveRows != maskRows)
        throw DiarizerError::processingFailed("The embedding model's \"waveform\" and \"mask\" rows differ.");
    if (!model_->description().output("embedding"))
        throw DiarizerError::processingFailed("The embedding model has no \"embedding\" output.");
    rows_ = waveRows;
    windowSamples_ = window;
    maskFrames_ = frames;
    logger_.info("EmbeddingExtractor ready with pooled model inputs");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) const {
    if (masks.empty()) return {};
    if (masks.size() > maxMasks)
        throw DiarizerError::processingFailed("At most " + std::to_string(maxMasks) + " speaker masks per call.");
    // All masks are checked before the first model run, so a bad one costs no partial work, and
    // the copy of covered frames below cannot read past a mask's end.
    for (std::size_t i = 0; i < masks.size(); ++i)
        if (static_cast<std::int64_t>(masks[i].size()) != maskFrames_)
            throw DiarizerError::processingFailed(
                "Speaker mask " + std::to_string(i) + " holds " + std::to_string(masks[i].size()) +
                " frames; the embedding model takes " + std::to_string(maskFrames_) + ".");

    ANEMemoryOptimizer optimizer;
    mlrt::MultiArray waveform =
        optimizer.createAlignedArray({rows_, windowSamples_}, mlrt::MultiArrayDataType::Float32);
    mlrt::MultiArray maskInput = optimizer.createAlignedArray({rows_, maskFrames_}, mlrt::MultiArrayDataType::Float32);

    // Row 0 only: audio beyond the window is not used, and never reaches
    // the rows the diarizer leaves empty.
    const std::int64_t used = std::min<std::int64_t>(static_cast<std::int64_t>(audio.size()), windowSamples_);
    float* row0 = waveform.dataAs<float>();
    // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
    if (used > 0) std::memcpy(row0, audio.data(), static_cast<std::size_t>(used) * sizeof(float));
    tile(row0, used, windowSamples_);
    // Frames of the mask the real audio covers, rounded to the nearest frame.
    const std::int64_t covered = std::min(maskFrames_, (maskFrames_ * used + windowSamples_ / 2) / windowSamples_);

    // Built once for all masks: the loop relies on the provider sharing storage with maskInput, so
    // that each prediction sees the mask written just before it.
    auto provider = ZeroCopyDiarizerFeatureProvider::create(
        {{"waveform", mlrt::FeatureValue(waveform)}, {"mask", mlrt::FeatureValue(maskInput)}});
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(masks.size());
    for (const auto& mask : masks) {
        const float activity = std::accumulate(mask.begin(), mask.end(), 0.0f);
        // The negated comparison also sends a NaN sum here. The sum runs over the whole mask,
        // including frames past the covered part. With a threshold of 0 an all-zero mask still
        // runs the model.
        if (!(activity >= minActivityThreshold)) {
            embeddings.emplace_back(static_cast<std::size_t>(embeddingSize), 0.0f);
            continue;
        }
        // When no frame is covered, nothing is copied or tiled below, and the previous speaker's
        // mask would otherwise remain in the row.
        std::memset(maskInput.data(), 0, maskInput.storageBytes());
        float* maskRow = maskInput.dataAs<float>();
        // For 589 frames and a window of 160000 samples, 80000 samples cover (589 × 80000 + 80000)
        // / 160000 = 295 frames; those repeat over the remaining 294, in step with the repeated
        // audio. Audio shorter than about half a frame covers none, and the mask row stays zero.
        std::copy_n(mask.begin(), covered, maskRow);
        tile(maskRow, covered, maskFrames_);

        auto output = model_->prediction(*provider);
        auto value = output ? output->featureValue("embedding") : std::nullopt;
        // An absent or unusable output yields zeros rather than an error, which keeps result i
        // paired with mask i.
        if (!value || value->type() != mlrt::FeatureType::multiArray || !value->multiArrayValue().isValid()) {
            embeddings.emplace_back(static_cast<std::size_t>(embeddingSize), 0.0f);
            continue;
        }
        const mlrt::MultiArray& result = value->multiArrayValue();
        // The count must suit the full batch, so 3 rows need 768 values, although just the first
        // 256 are read.
        if (result.count() < embeddingSize * rows_)
            throw DiarizerError::processingFailed("The embedding model returned " + std::to_string(result.count()) +
                                                  " values; " + std::to_string(rows_) + " rows of " +
                                                  std::to_string(embeddingSize) + " were expected.");
        std::vector<float> embedding(static_cast<std::size_t>(embeddingSize));
        for (std::int64_t i = 0; i < embeddingSize; ++i)
            embedding[static_cast<std::size_t>(i)] = static_cast<float>(result.value(i));
        embeddings.push_back(std::move(embedding));
    }
    return embeddings;
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) {
    // The zero vectors that getEmbeddings gives for inactive speakers fail here, as their norm is
    // 0. As a scale, 256 values of 0.005 have norm 0.08 and fail, while 256 values of 0.01 have
    // norm 0.16 and pass.
    if (embedding.empty()) return false;
    float sum = 0;
    for (float v : embedding) {
        if (!std::isfinite(v)) return false;
        sum += v * v;
    }
    return std::sqrt(sum) > 0.1f;
}

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) {
    AudioValidationResult result;
    result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
    // Issues accumulate instead of stopping at the first, so empty input reports all three.
    // Exactly 16000 samples count as long enough.
    if (result.durationSeconds < 1.0f) result.issues.emplace_back("Audio too short (minimum 1 second)");
    if (samples.empty()) result.issues.emplace_back("No audio data");
    float rms = 0;
    if (!samples.empty()) {
        // Summed in double, because a long single-precision sum would lose small squares.
        double sum = 0;
        for (float v : samples) sum += static_cast<double>(v) * v;
        rms = static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
    }
    // Negated so that a NaN level, from a NaN sample, is reported as well.
    if (!(rms >= 0.01f)) result.issues.emplace_back("Audio too quiet or silent");
    result.isValid = result.issues.empty();
    return result;
}

}  // namespace ossavin
