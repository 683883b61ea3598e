/*
 * Projects 256-value speaker embeddings to 128-value rho rows and compares two such rows by
 * cosine. The batch overload of transform checks the length of every row, makes one warm-up
 * prediction, then hands slices of at most 32 rows to transformBatch in order and appends what
 * comes back. transformBatch depends on that length check, because it copies rows into a tensor
 * with a fixed row stride. The single-embedding overload wraps its vector in a one-row batch, so
 * it pays for a warm-up on each call too.
 */
#include "ossavin/diarizer/offline/plda_transform.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/concurrency/cancellation.h"
#include "mlrt/ops/blas_library.h"
#include "ossavin/diarizer/offline/offline_diarizer_config.h"
#include "ossavin/ml/zero_copy_feature_provider.h"

namespace ossavin {

std::vector<std::vector<double>> PLDATransform::transformBatch(const std::vector<std::vector<float>>& embeddings,
                                                               std::size_t begin, std::size_t count) const {
    if (count == 0) return {};
    if (count > maxBatchSize)
        throw OfflineDiarizationError::invalidBatchSize(
            "PldaRho batch size must be <= " + std::to_string(maxBatchSize) + ", got " + std::to_string(count));
    if (!model_) throw OfflineDiarizationError::modelNotLoaded("PldaRho");
    mlrt::MultiArray input({static_cast<std::int64_t>(count), static_cast<std::int64_t>(embeddingDimension)},
                           mlrt::MultiArrayDataType::Float32);
    float* rows = input.dataAs<float>();
    // Row i starts at value i * 256. The copy writes as many values as the row holds, so a longer
    // row would spill into the next one or past the array; transform has already rejected such
    // rows.
    for (std::size_t i = 0; i < count; ++i)
        std::copy(embeddings[begin + i].begin(), embeddings[begin + i].end(), rows + i * embeddingDimension);
    mlrt::DictionaryFeatureProvider features;
    features.set("embeddings", std::move(input));
    const auto output = model_->prediction(features);
    const auto value = output->featureValue("rho");
    if (!value || !value->multiArrayValue().isValid())
        throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    const mlrt::MultiArray& rho = value->multiArrayValue();
    // The loop below reads count * 128 values by linear index, so the total must match first: 5
    // rows need exactly 640 values.
    if (rho.count() != static_cast<std::int64_t>(count * rhoDimension))
        throw OfflineDiarizationError::processingFailed("PldaRho model produced " + std::to_string(rho.count()) +
                                                        " values for " + std::to_string(count) + " rows");
    // Read through the array's own layout and type, whatever the model wrote.
    std::vector<std::vector<double>> out(count, std::vector<double>(rhoDimension));
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t k = 0; k < rhoDimension; ++k)
            out[i][k] =
                static_cast<double>(static_cast<float>(rho.value(static_cast<std::int64_t>(i * rhoDimension + k))));
    return out;
}

void PLDATransform::performWarmup() const {
    if (!model_) throw OfflineDiarizationError::modelNotLoaded("PldaRho");
    mlrt::MultiArray input = memoryOptimizer_->getPooledBuffer(
        "offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
        {1, static_cast<std::int64_t>(embeddingDimension)}, mlrt::MultiArrayDataType::Float32);
    // Zeroed on each call, so the warm-up input does not depend on the state in which the pool
    // hands over its buffer.
    std::fill_n(input.dataAs<float>(), input.count(), 0.0f);
    model_->prediction(*ZeroCopyDiarizerFeatureProvider::create({{"embeddings", mlrt::FeatureValue(input)}}));
}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings) const {
    if (embeddings.empty()) return {};
    for (const auto& row : embeddings)
        if (row.size() != embeddingDimension)
            throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                                "-dim embeddings, got " + std::to_string(row.size()));
    try {
        // transformBatch tests the model again, so a failure swallowed here does not hide a
        // missing model from the caller.
        performWarmup();
    } catch (const std::exception& e) {
        logger_.debug(std::string("PLDA warmup skipped due to error: ") + e.what());
    }
    std::vector<std::vector<double>> result;
    result.reserve(embeddings.size());
    // 70 embeddings run as slices starting at 0, 32 and 64 with 32, 32 and 6 rows. Cancellation is
    // checked before each slice, and the rows gathered so far are then discarded.
    for (std::size_t begin = 0; begin < embeddings.size(); begin += maxBatchSize) {
        base::checkCancellation();
        auto batch = transformBatch(embeddings, begin, std::min(maxBatchSize, embeddings.size() - begin));
        std::move(batch.begin(), batch.end(), std::back_inserter(result));
    }
    return result;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding) const {
    if (embedding.size() != embeddingDimension)
        throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                            "-dim embedding, got " + std::to_string(embedding.size()));
    auto rows = transform(std::vector<std::vector<float>>{embedding});
    return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != rhoDimension || b.size() != rhoDimension) return 0;
    const auto n = static_cast<blasint>(rhoDimension);
    const double norms =
        std::sqrt(cblas_ddot(n, a.data(), 1, a.data(), 1)) * std::sqrt(cblas_ddot(n, b.data(), 1, b.data(), 1));
    // A zero vector has no direction; returning 0 here avoids dividing by zero.
    if (norms == 0) return 0;
    return cblas_ddot(n, a.data(), 1, b.data(), 1) / norms;
}

}  // namespace ossavin
