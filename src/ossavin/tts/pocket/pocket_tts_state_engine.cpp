/*
 * Runs the prefill and generate functions of one model over a shared state and keeps the float
 * position that both take as input. A caller first sets the cache with reset() or resetToZero(),
 * then prefills its rows, then asks for frames one at a time; prefill and generate both move the
 * position on. Snapshots carry the raw half-float cache and its position together, because either
 * is meaningless without the other. Nothing is locked, so the calls must come from one thread at a
 * time.
 */
#include "ossavin/tts/pocket/pocket_tts_state_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mlrt/array/half.h"
#include "ossavin/tts/pocket/pocket_tts_generation.h"
#include "ossavin/tts/shared/model_arrays.h"

namespace ossavin {

namespace {

using mlrt::MultiArray;
using mlrt::MultiArrayDataType;

constexpr std::int64_t kRowWidth = PocketTtsConstants::embeddingDim;
constexpr std::int64_t kPrefillRows = PocketTtsConstants::condPrefillMaxTokens;

PocketTTSError stateFailure(const std::string& message) { return PocketTTSError::processingFailed(message); }

MultiArray scalar(float value) { return PocketTtsSynthesizer::floatTensor({1}, std::span<const float>(&value, 1)); }

// Guards the raw copies below, which take their byte count from a vector: a buffer of another type
// or size would be read or written out of bounds.
void validateBuffer(const MultiArray& buffer, const std::string& name, std::int64_t expected) {
    if (buffer.dataType() != MultiArrayDataType::Float16)
        throw stateFailure("PocketTTS state buffer " + name + " is not float16");
    if (buffer.count() != expected)
        throw stateFailure("PocketTTS state buffer " + name + " holds " + std::to_string(buffer.count()) +
                           " values, expected " + std::to_string(expected));
}

// An output may be longer than asked for, and the surplus is ignored; a missing or shorter one
// throws.
std::vector<float> firstValues(const mlrt::DictionaryFeatureProvider& outputs, const std::string& name,
                               std::int64_t count) {
    const auto found = ModelArrays::outputArray(outputs, name);
    if (!found) throw stateFailure("PocketTTS generate output missing: " + name);
    const MultiArray& array = *found;
    if (array.count() < count) throw stateFailure("PocketTTS generate output " + name + " is too short");
    std::vector<float> out(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) out[std::size_t(i)] = float(array.value(i));
    return out;
}

}  // namespace

// models_ is declared before state_, so it is already filled when makeState() is called on it.
// Swapping the two members would call it on an unset model.
PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, int layers)
    : models_(std::move(models)), state_(models_.generate->makeState()), layers_(layers) {
    if (layers < 1) throw stateFailure("PocketTTS state engine needs at least one layer");
}

// The checks come before the cast, since converting a NaN or a far too large float to an integer
// is undefined. position_ can be set from a model output, so it is tested at each use.
std::int64_t PocketTtsStateEngine::position() const {
    if (!std::isfinite(position_) || position_ < 0 || position_ > 1e6f)
        throw stateFailure("PocketTTS state position is not a valid position");
    return std::int64_t(position_);
}

void PocketTtsStateEngine::prefill(std::span<const float> flat, std::int64_t tokenCount) {
    if (tokenCount < 1) return;
    // The room for all rows is checked before the first batch, so a text that is too long leaves
    // the cache untouched.
    PocketTtsSynthesizer::validateKVCacheCapacity(position(), tokenCount);
    for (std::int64_t offset = 0; offset < tokenCount;) {
        // 300 rows go in as batches of 256 and 44, at offsets 0 and 256.
        const std::int64_t batch = std::min(tokenCount - offset, kPrefillRows);
        mlrt::DictionaryFeatureProvider inputs;
        // The span is cut at the batch's end and the offset passed beside it: for the second of
        // those batches, the first 300 rows from row 256 on. The min keeps first() within the span
        // when fewer values were given than tokenCount promises.
        inputs.set("conditioning",
                   PocketTtsSynthesizer::conditioningBatch(
                       flat.first(std::min(flat.size(), std::size_t((offset + batch) * kRowWidth))), offset));
        inputs.set("valid_len", scalar(float(batch)));
        inputs.set("position", scalar(position_));
        const auto outputs = models_.prefill->prediction(inputs, *state_);
        // The model's own new position wins when it reports one; otherwise the rows of this batch
        // are counted, so 126 becomes 382 after a full batch.
        const auto next = ModelArrays::outputArray(*outputs, "new_position");
        if (next && next->count() > 0)
            position_ = float(next->value(std::int64_t{0}));
        else
            position_ += float(batch);
        offset += batch;
    }
}

// Takes one cache position per call and checks beforehand that it is free. Latent and noise longer
// than latentDim are cut to it.
PocketTtsStateEngine::Frame PocketTtsStateEngine::generateFrame(std::span<const float> sequence,
                                                                std::span<const float> noise) {
    PocketTtsSynthesizer::validateKVCacheCapacity(position(), 1);
    constexpr std::int64_t latent = PocketTtsConstants::latentDim;
    mlrt::DictionaryFeatureProvider inputs;
    inputs.set("sequence", PocketTtsSynthesizer::floatTensor(
                               {1, 1, latent}, sequence.first(std::min<std::size_t>(sequence.size(), latent))));
    inputs.set("latent_init", PocketTtsSynthesizer::floatTensor(
                                  {1, latent}, noise.first(std::min<std::size_t>(noise.size(), latent))));
    inputs.set("position", scalar(position_));
    const auto outputs = models_.generate->prediction(inputs, *state_);
    // The outputs are read before the position advances, so a missing output throws with position_
    // unchanged.
    Frame frame{firstValues(*outputs, "latent_final", latent), firstValues(*outputs, "is_eos", 1).front()};
    position_ += 1;
    return frame;
}

// Copies packed half floats into a state buffer. A contiguous buffer takes a plain memcpy; one
// with padded strides needs an element-aware copy, as a memcpy would put the values in the wrong
// places.
void PocketTtsStateEngine::writeBuffer(const std::vector<std::uint16_t>& values, const std::string& name) {
    state_->withMultiArray(name, [&](MultiArray& buffer) {
        validateBuffer(buffer, name, std::int64_t(values.size()));
        if (buffer.isContiguous()) {
            std::memcpy(buffer.data(), values.data(), values.size() * sizeof(std::uint16_t));
            return;
        }
        // The empty deleter makes this a borrowed view of the vector, which must not be used
        // beyond this call. The const_cast serves the pointer type alone, since the view is just
        // the source of the copy.
        auto storage = std::shared_ptr<void>(const_cast<std::uint16_t*>(values.data()), [](void*) {});
        buffer.copyFrom(MultiArray::wrap(storage, values.size() * sizeof(std::uint16_t), buffer.shape(),
                                         MultiArrayDataType::Float16, mlrt::contiguousStrides(buffer.shape())));
    });
}

std::vector<std::uint16_t> PocketTtsStateEngine::readBuffer(const std::string& name) {
    std::vector<std::uint16_t> values;
    state_->withMultiArray(name, [&](MultiArray& buffer) {
        // The buffer is compared with its own count, so this call can fail on the data type alone.
        validateBuffer(buffer, name, buffer.count());
        values.resize(std::size_t(buffer.count()));
        if (buffer.isContiguous()) {
            std::memcpy(values.data(), buffer.data(), values.size() * sizeof(std::uint16_t));
            return;
        }
        // The borrowed view is the destination here, which is why the vector was resized before
        // its address was taken.
        auto storage = std::shared_ptr<void>(values.data(), [](void*) {});
        MultiArray::wrap(storage, values.size() * sizeof(std::uint16_t), buffer.shape(), MultiArrayDataType::Float16,
                         mlrt::contiguousStrides(buffer.shape()))
            .copyFrom(buffer);
    });
    return values;
}

void PocketTtsStateEngine::resetToZero() {
    // One zero vector serves all the buffers; a model whose buffers do not hold 524288 values is
    // refused in writeBuffer().
    const std::vector<std::uint16_t> zeros(std::size_t(kBufferElements), 0);
    for (int i = 0; i < layers_; ++i) {
        writeBuffer(zeros, "k_cache" + std::to_string(i));
        writeBuffer(zeros, "v_cache" + std::to_string(i));
    }
    position_ = 0;
}

// Each buffer takes 524288 x 2 bytes, or 1 MiB, and there are two per layer: a model of 6 layers
// makes a snapshot of 12 MiB.
PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::captureSnapshot() {
    Fp16Snapshot snapshot;
    for (int i = 0; i < layers_; ++i) {
        snapshot.kBuffers.push_back(readBuffer("k_cache" + std::to_string(i)));
        snapshot.vBuffers.push_back(readBuffer("v_cache" + std::to_string(i)));
    }
    snapshot.position = position_;
    return snapshot;
}

void PocketTtsStateEngine::reset(const Fp16Snapshot& snapshot) {
    // Tested before the first write, so a snapshot with too few layers cannot leave the cache half
    // restored. Surplus layers are ignored.
    if (std::int64_t(snapshot.kBuffers.size()) < layers_ || std::int64_t(snapshot.vBuffers.size()) < layers_)
        throw stateFailure("PocketTTS state snapshot has fewer layers than the model");
    for (int i = 0; i < layers_; ++i) {
        writeBuffer(snapshot.kBuffers[std::size_t(i)], "k_cache" + std::to_string(i));
        writeBuffer(snapshot.vBuffers[std::size_t(i)], "v_cache" + std::to_string(i));
    }
    position_ = snapshot.position;
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot,
                                                                      int layers) {
    PocketTtsSynthesizer::validateVoiceSnapshot(snapshot, layers);
    Fp16Snapshot out;
    // A layer's cache holds all its keys and then all its values, and this is the length of one
    // half. With cacheSeqLen 126 it is 126 x 1024 = 129024; the rest of each 524288-value buffer
    // stays zero. A cacheSeqLen above 512 would not fit.
    const std::size_t half = std::size_t(snapshot.cacheSeqLen * kRowWidth);
    for (std::size_t i = 0; i < snapshot.layers.size(); ++i) {
        const auto& cache = snapshot.layers[i].cache;
        std::vector<std::uint16_t> k(std::size_t(kBufferElements), 0), v(std::size_t(kBufferElements), 0);
        mlrt::floatToHalf(cache.data(), k.data(), half);
        mlrt::floatToHalf(cache.data() + half, v.data(), half);
        out.kBuffers.push_back(std::move(k));
        out.vBuffers.push_back(std::move(v));
    }
    // The engine has a single position for all layers, taken here from the first one.
    out.position = float(snapshot.layers.front().offset);
    return out;
}

}  // namespace ossavin
