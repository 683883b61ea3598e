// The model calls of PocketTTS generation: the seeded noise and the flow
// decoder, the key/value cache the conditioner and flow-LM models carry,
// the conditioning prefill, the flow-LM step and the Mimi decoder.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/pocket/pocket_tts_generation.h"
#include "ossavin/tts/shared/split_mix64.h"
#include "ossavin/tts/shared/model_arrays.h"
#include "ossavin/tts/shared/model_folder_files.h"

namespace ossavin {

namespace {

using mlrt::MultiArray;
using mlrt::MultiArrayDataType;

constexpr std::int64_t kWidth = PocketTtsConstants::embeddingDim;  // floats per conditioning token
constexpr std::int64_t kLatent = PocketTtsConstants::latentDim;
constexpr std::int64_t kPrefillBatch = PocketTtsConstants::condPrefillMaxTokens;
// Sixteen heads of 64 values give 1024 floats per position, the same number as kWidth. cacheShape
// builds the arrays from the heads while kBlockFloats counts with kWidth, so the two must stay
// equal or the value block would be looked for in the wrong place.
constexpr std::int64_t kHeads = 16;
constexpr std::int64_t kHeadDim = 64;
// Floats of one key (or value) block: 512 positions of 1024 values.
constexpr std::int64_t kBlockFloats = PocketTtsSynthesizer::kCacheCapacity * kWidth;
// The largest initial Mimi state file we read (the real ones are a few MiB).
constexpr std::uintmax_t kMaxMimiStateFileBytes = 64u << 20;

// The function-local static is built on the first call, so logging does not depend on the order in
// which globals are initialised.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

PocketTTSError failure(const std::string& message) { return PocketTTSError::processingFailed(message); }

// The first `count` values of a model output as floats; refuses a shorter one.
std::vector<float> readFloats(const MultiArray& array, std::int64_t count, const std::string& what) {
    // A longer output is accepted and its surplus ignored; only a shorter one is an error, since
    // the copy below reads exactly `count` values.
    if (array.count() < count)
        throw failure(what + " has " + std::to_string(array.count()) + " values, expected at least " +
                      std::to_string(count));
    std::vector<float> out(static_cast<std::size_t>(count));
    // A raw copy is only right when the elements are 32-bit floats lying back to back. Any other
    // element type or a strided layout goes through value(i), which costs more but converts each
    // element.
    if (array.dataType() == MultiArrayDataType::Float32 && array.isContiguous()) {
        std::memcpy(out.data(), array.data(), out.size() * sizeof(float));
    } else {
        for (std::int64_t i = 0; i < count; ++i) out[std::size_t(i)] = float(array.value(i));
    }
    return out;
}

// A position counter as a whole number; a counter that is not a finite
// number within the cache cannot be trusted.
std::int64_t counterValue(const MultiArray& counter) {
    if (counter.count() < 1) throw failure("PocketTTS KV cache position counter is empty");
    const double value = counter.value(std::int64_t{0});
    // The range test must come before the cast, because converting a NaN or an out-of-range double
    // to an integer is undefined. The cast drops any fraction, so 12.7 becomes 12. The much
    // tighter limit of 512 is enforced by validateKVCacheCapacity, not here.
    if (!std::isfinite(value) || value < -1e9 || value > 1e9)
        throw failure("PocketTTS KV cache position counter is not a valid position");
    return static_cast<std::int64_t>(value);
}

// Feeds one token starting at float `offset` and replaces the cache in `state` with the one the
// model returns. The new position is also taken from the model's output; nothing here adds one to
// it.
void conditioningStep(std::span<const float> values, std::size_t offset, PocketTtsSynthesizer::KVCacheState& state,
                      const mlrt::Model& model, const PocketTtsLayerKeys& keys) {
    using namespace PocketTtsSynthesizer;
    // Checked before the prediction, so a full cache throws while the state is still as the caller
    // left it.
    validateKVCacheCapacity(kvCachePosition(state), 1);
    mlrt::DictionaryFeatureProvider inputs;
    inputs.set("conditioning", createConditioningToken(values, offset, std::size_t(kWidth)));
    addCacheInputs(inputs, state, int(keys.cacheKeys.size()));
    extractCacheOutputs(*model.prediction(inputs), state, keys, "cond_step");
}

// Conditions `tokenCount` rows of `flat` the way the conditioner allows.
void conditionRows(std::span<const float> flat, std::int64_t tokenCount, PocketTtsSynthesizer::KVCacheState& state,
                   const PocketTtsSynthesizer::Conditioner& conditioner) {
    if (std::int64_t(flat.size()) < tokenCount * kWidth)
        throw failure("PocketTTS conditioning holds " + std::to_string(flat.size()) + " values for " +
                      std::to_string(tokenCount) + " tokens");
    // A batched conditioner takes many tokens per call through its prefill model and that model's
    // own keys. Otherwise the loop below makes one call per token, which has to run in order
    // because each call reads the cache written by the one before.
    if (conditioner.batched()) {
        PocketTtsSynthesizer::runCondPrefill(flat, tokenCount, state, *conditioner.prefillModel,
                                             *conditioner.prefillKeys);
        return;
    }
    for (std::int64_t t = 0; t < tokenCount; ++t)
        conditioningStep(flat, std::size_t(t * kWidth), state, *conditioner.stepModel, conditioner.stepKeys);
}

}  // namespace

// ---- Seeded noise -----------------------------------------------------------

PocketTtsSeededRNG::PocketTtsSeededRNG(std::uint64_t seed) noexcept {
    // Spreads the single seed over all the state words. The generator must not start with every
    // word zero: the shifts, xors and rotations in next() would then keep it at zero for good.
    SplitMix64 mixer(seed);
    for (auto& word : s_) word = mixer.next();
}

// One step of xoshiro256**. The result is taken from s_[1] before the state moves, and `t` must be
// saved before s_[1] is overwritten. Reordering these lines would change the noise that a given
// seed yields.
std::uint64_t PocketTtsSeededRNG::next() noexcept {
    const std::uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
}

// Draws a whole number from 0 to bound - 1 without bias by multiplying a 32-bit draw by `bound`
// and keeping the upper half of the 64-bit product. The lower half shows whether the draw fell in
// the uneven remainder and has to be repeated. A bound of zero returns 0 and never reaches the
// division.
std::uint32_t PocketTtsSeededRNG::nextBelow(std::uint32_t bound) noexcept {
    std::uint64_t m = std::uint64_t(std::uint32_t(next())) * bound;
    if (std::uint32_t(m) < bound) {
        // In 32-bit arithmetic this is 2^32 mod bound, the number of surplus draws to reject. For
        // a bound of 3 it is 1, so only a lower half of 0 is redrawn. The division is put off
        // until the lower half is below `bound`, as no other draw can need rejecting.
        const std::uint32_t threshold = (0u - bound) % bound;
        while (std::uint32_t(m) < threshold) m = std::uint64_t(std::uint32_t(next())) * bound;
    }
    return std::uint32_t(m >> 32);
}

// Box-Muller: two uniform draws give one normal value, and the sine partner is not used. The
// temperature acts as a variance, so 0.25 scales the noise by 0.5. Zero gives noise of zero size
// but still advances the generator; a negative value would give NaN, which validateTemperature
// exists to refuse.
std::vector<float> PocketTtsSeededRNG::gaussianNoise(float temperature) {
    // The bound is one above 2^24 so that a draw can be 0 or 2^24 itself, and scaling then covers
    // 0 to 1 with both ends included. Every whole number up to 2^24 is exact in a float.
    constexpr std::uint32_t bound = (1u << 24) + 1;
    constexpr float scale = 1.0f / float(1u << 24);
    // Keeps the logarithm finite when the first draw is 0: log of the smallest denormal is about
    // -103.3, so r peaks near 14.4 instead of becoming infinite. For any other draw the addition
    // rounds away.
    const float epsilon = std::numeric_limits<float>::denorm_min();
    const float amplitude = std::sqrt(temperature);
    std::vector<float> noise(kLatent);
    for (auto& value : noise) {
        // The two draws are separate statements so that their order is fixed; swapping them would
        // change the output for every seed.
        const std::uint32_t a = nextBelow(bound);
        const std::uint32_t b = nextBelow(bound);
        const float u1 = float(a) * scale + epsilon;
        const float u2 = float(b) * scale;
        const float r = std::sqrt(-2.0f * std::log(u1));
        value = amplitude * (r * std::cos(6.283185f * u2));
    }
    return noise;
}

namespace PocketTtsSynthesizer {

// ---- Sampling and flow decoding -------------------------------------------

MultiArray floatTensor(mlrt::Shape shape, std::span<const float> values) {
    MultiArray array(std::move(shape), MultiArrayDataType::Float32);
    // Copies no more than both sides hold. Surplus values are dropped, and a short span leaves the
    // rest of the array as it was created, which conditioningBatch relies on for its last, partly
    // filled batch.
    const std::size_t n = std::min<std::size_t>(values.size(), std::size_t(array.count()));
    if (n > 0) std::memcpy(array.data(), values.data(), n * sizeof(float));
    return array;
}

// The tensor always has the full batch shape, whatever number of tokens is left. Both clamps keep
// the subspan inside `flat`: a first token beyond the end yields an empty span rather than an
// invalid one.
MultiArray conditioningBatch(std::span<const float> flat, std::int64_t firstToken) {
    const std::size_t from = std::min(flat.size(), std::size_t(firstToken * kWidth));
    const std::size_t available = std::min(flat.size() - from, std::size_t(kPrefillBatch * kWidth));
    return floatTensor({1, kPrefillBatch, kWidth}, flat.subspan(from, available));
}

void validateTemperature(float temperature) {
    // The finite test is needed as well as the sign test, because a NaN compares false with `< 0`
    // and would slip through. Zero is allowed.
    if (!std::isfinite(temperature) || temperature < 0)
        throw failure("PocketTTS temperature must be a finite number of at least zero");
}

std::vector<float> flowDecode(const MultiArray& transformerOut, float temperature, const mlrt::Model& model,
                              PocketTtsSeededRNG& rng) {
    // Each call takes one latent's worth of noise from the shared generator, so the number and
    // order of calls decide the result for a seed. The draw happens before the transformer output
    // is checked, so even a call that throws has moved the generator on.
    const std::vector<float> noise = rng.gaussianNoise(temperature);
    // Going through a plain vector flattens the hidden state, whatever its rank or element type,
    // so it can be given the two-dimensional float shape used for this input.
    const std::vector<float> hidden =
        readFloats(transformerOut, PocketTtsConstants::transformerDim, "flowlm_step transformer output");
    mlrt::DictionaryFeatureProvider inputs;
    inputs.set("transformer_out", floatTensor({1, PocketTtsConstants::transformerDim}, hidden));
    inputs.set("latent_init", floatTensor({1, kLatent}, noise));
    const auto outputs = model.prediction(inputs);
    const auto names = outputs->featureNames();
    // Prefers the output called latent_final and otherwise takes the first name the model reports.
    const std::string name = names.contains("latent_final") ? "latent_final"
                             : names.empty()                ? std::string()
                                                            : *names.begin();
    auto latent = ModelArrays::outputArray(*outputs, name);
    if (!latent) throw failure("Missing fused flow decoder latent_final output");
    return readFloats(*latent, kLatent, "flow decoder latent");
}

// A sequence of the same shape as createSequenceFromLatent returns, filled with quiet NaNs, so
// either can be handed to runFlowLMStep. The bit pattern is written out so that every value has
// exactly those bits.
MultiArray createNaNSequence() {
    const std::vector<float> nan(kLatent, std::bit_cast<float>(0x7FC00000u));
    return floatTensor({1, 1, kLatent}, nan);
}

MultiArray createSequenceFromLatent(std::span<const float> latent) {
    if (std::int64_t(latent.size()) < kLatent) throw failure("PocketTTS latent holds fewer than 32 values");
    return floatTensor({1, 1, kLatent}, latent.first(kLatent));
}

// Unlike the sequences above, this tensor has a single dimension with no batch or time axis.
// Values past the latent size are ignored.
MultiArray createBosEmbedding(std::span<const float> bosEmbedding) {
    if (std::int64_t(bosEmbedding.size()) < kLatent)
        throw failure("PocketTTS bos embedding holds fewer than 32 values");
    return floatTensor({kLatent}, bosEmbedding.first(kLatent));
}

std::vector<std::vector<float>> embedTokens(std::span<const int> ids, const PocketTtsConstantsBundle& constants) {
    // Integer division drops an incomplete last row: a table of 2500 floats counts as 2 rows of
    // 1024.
    const std::int64_t rows = std::int64_t(constants.textEmbedTable.size()) / kWidth;
    if (ids.empty()) return {};
    if (rows < 1) throw failure("PocketTTS text embedding table is empty");
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(ids.size());
    for (const int id : ids) {
        std::int64_t row = id;
        if (row < 0 || row >= rows) {
            logger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(rows) +
                             "), clamping");
            // An unknown id still gives a row, so the result has one embedding per token. With 4
            // rows, id 7 uses row 3 and id -1 uses row 0. The earlier check for an empty table
            // guarantees that the upper limit is not negative.
            row = std::clamp<std::int64_t>(row, 0, rows - 1);
        }
        const auto begin = constants.textEmbedTable.begin() + row * kWidth;
        embeddings.emplace_back(begin, begin + kWidth);
    }
    return embeddings;
}

// ---- KV cache ---------------------------------------------------------------

namespace {

// In the split layout each array is a single block. In the combined layout the leading axis of 2
// puts the key block first and the value block second. That combined shape must match kCacheShape
// in the layer-key discovery, which recognises cache outputs by it.
mlrt::Shape cacheShape(bool splitKV) {
    return splitKV ? mlrt::Shape{1, kCacheCapacity, kHeads, kHeadDim}
                   : mlrt::Shape{2, 1, kCacheCapacity, kHeads, kHeadDim};
}

// The counter is a one-element float array because it is passed to the model as a tensor.
// Positions up to 512 are exact in a float.
MultiArray positionCounter(std::int64_t position) {
    MultiArray counter({1}, MultiArrayDataType::Float32);
    counter.dataAs<float>()[0] = float(position);
    return counter;
}

// Allocates a new array of the same shape and type and copies the elements over, rather than
// leaning on how MultiArray's own copy treats its storage.
MultiArray cloneArray(const MultiArray& source) {
    MultiArray copy(source.shape(), source.dataType());
    copy.copyFrom(source);
    return copy;
}

}  // namespace

// Whether vCaches is set records the layout: addCacheInputs and cloneKVCacheState look at that,
// not at array shapes. Every layer starts with its own counter at position 0.
KVCacheState emptyKVCacheState(int layers, bool splitKV) {
    if (layers < 1) throw failure("PocketTTS KV cache needs at least one layer");
    KVCacheState state;
    if (splitKV) state.vCaches.emplace();
    for (int i = 0; i < layers; ++i) {
        state.caches.emplace_back(cacheShape(splitKV), MultiArrayDataType::Float32);
        if (splitKV) state.vCaches->emplace_back(cacheShape(true), MultiArrayDataType::Float32);
        state.positions.push_back(positionCounter(0));
    }
    return state;
}

void validateVoiceSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers) {
    if (std::int64_t(snapshot.layers.size()) != layers || layers < 1)
        throw failure("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                      " != model layer count " + std::to_string(layers));
    const std::int64_t seqLen = snapshot.cacheSeqLen;
    // Bounding the length first also keeps the size computed below from overflowing.
    if (seqLen > kCacheCapacity || seqLen < 0)
        throw failure("voice snapshot seqLen " + std::to_string(seqLen) + " exceeds model capacity 512");
    for (std::size_t i = 0; i < snapshot.layers.size(); ++i) {
        const auto& layer = snapshot.layers[i];
        // Keys and values each take 1024 floats per position, so a snapshot of 125 positions must
        // hold 2 * 125 * 1024 = 256000 floats per layer. The match has to be exact because the
        // copy trusts this count.
        const std::int64_t expected = 2 * seqLen * kWidth;
        if (std::int64_t(layer.cache.size()) != expected)
            throw failure("voice snapshot layer " + std::to_string(i) + " has " + std::to_string(layer.cache.size()) +
                          " floats, expected " + std::to_string(expected));
        // The offset is only held to the cache's range and need not equal the sequence length.
        // Whether the layers agree with each other is left to kvCachePosition.
        if (layer.offset < 0 || layer.offset > kCacheCapacity)
            throw failure("voice snapshot layer " + std::to_string(i) + " offset " + std::to_string(layer.offset) +
                          " lies outside the cache");
    }
}

// Restores a voice without calling a model. Validation comes first because the copies below do no
// checks of their own.
KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV) {
    validateVoiceSnapshot(snapshot, layers);
    KVCacheState state = emptyKVCacheState(layers, splitKV);
    const std::size_t half = std::size_t(snapshot.cacheSeqLen * kWidth);
    for (std::size_t i = 0; i < snapshot.layers.size(); ++i) {
        const float* cache = snapshot.layers[i].cache.data();
        float* keys = state.caches[i].dataAs<float>();
        // The snapshot packs values right after its used keys, but the cache keeps room for all
        // 512 positions. For 125 positions the values start at float 128000 in the snapshot and at
        // float 524288 in a combined cache, so one single copy would misplace them.
        float* values = splitKV ? (*state.vCaches)[i].dataAs<float>() : keys + kBlockFloats;
        std::memcpy(keys, cache, half * sizeof(float));
        std::memcpy(values, cache + half, half * sizeof(float));
        state.positions[i] = positionCounter(snapshot.layers[i].offset);
    }
    return state;
}

KVCacheState cloneKVCacheState(const KVCacheState& state) {
    KVCacheState copy;
    for (const auto& cache : state.caches) copy.caches.push_back(cloneArray(cache));
    if (state.vCaches) {
        copy.vCaches.emplace();
        for (const auto& cache : *state.vCaches) copy.vCaches->push_back(cloneArray(cache));
    }
    for (const auto& position : state.positions) copy.positions.push_back(cloneArray(position));
    return copy;
}

// All layers must stand at the same position, since one number is used for every capacity check. A
// disagreement means the state mixes different steps, so it throws instead of picking one.
std::int64_t kvCachePosition(const KVCacheState& state) {
    if (state.positions.empty()) throw failure("PocketTTS KV cache state has no position counters");
    const std::int64_t position = counterValue(state.positions.front());
    for (const auto& counter : state.positions)
        if (counterValue(counter) != position) throw failure("PocketTTS KV cache layer positions are inconsistent");
    return position;
}

void validateKVCacheCapacity(std::int64_t currentPosition, std::int64_t additionalPositions) {
    // Compares with the space left instead of adding the two numbers, so a huge request cannot
    // overflow the sum. At position 500, 12 more positions fit and 13 do not; a full cache still
    // accepts a request for 0. The earlier terms keep the subtraction between 0 and 512.
    const bool fitsCache = currentPosition >= 0 && currentPosition <= kCacheCapacity && additionalPositions >= 0 &&
                           additionalPositions <= kCacheCapacity - currentPosition;
    if (!fitsCache)
        throw failure("PocketTTS KV cache capacity exceeded: position " + std::to_string(currentPosition) +
                      ", requested " + std::to_string(additionalPositions) + " additional position(s), capacity 512");
}

// Input names are built from the layer index. Layer 0 is sent as cache0 and position0 in the
// combined layout, or as k_cache0, v_cache0 and position0 in the split one. A state with more
// layers than asked for is accepted and the extra layers are not sent.
void addCacheInputs(mlrt::DictionaryFeatureProvider& inputs, const KVCacheState& state, int layers) {
    const std::size_t n = std::size_t(std::max(layers, 0));
    if (state.caches.size() < n || state.positions.size() < n || (state.vCaches && state.vCaches->size() < n))
        throw failure("PocketTTS KV cache state has fewer layers than the model");
    for (std::size_t i = 0; i < n; ++i) {
        const std::string index = std::to_string(i);
        if (state.vCaches) {
            inputs.set("k_cache" + index, state.caches[i]);
            inputs.set("v_cache" + index, (*state.vCaches)[i]);
        } else {
            inputs.set("cache" + index, state.caches[i]);
        }
        inputs.set("position" + index, state.positions[i]);
    }
}

// Moves the model's updated cache back into the state, which is what makes the next call continue
// from this one. Entry j of every key list must name the same layer, as the arrays are stored by
// position in the list.
void extractCacheOutputs(const mlrt::DictionaryFeatureProvider& outputs, KVCacheState& state,
                         const PocketTtsLayerKeys& keys, const std::string& modelLabel) {
    const std::size_t n = keys.cacheKeys.size();
    // Every list is measured before the loop, so the indexing below stays in range and a mismatch
    // is reported before any layer is replaced. An output missing later throws part way, with
    // earlier layers already updated; such a state should not be used further.
    if (keys.positionKeys.size() < n || (keys.vCacheKeys && keys.vCacheKeys->size() < n) || state.caches.size() < n ||
        state.positions.size() < n || (state.vCaches && state.vCaches->size() < n))
        throw failure("PocketTTS " + modelLabel + " layer keys do not match the KV cache state");
    for (std::size_t j = 0; j < n; ++j) {
        auto cache = ModelArrays::outputArray(outputs, keys.cacheKeys[j]);
        if (!cache) throw failure("Missing " + modelLabel + " cache output: " + keys.cacheKeys[j]);
        auto position = ModelArrays::outputArray(outputs, keys.positionKeys[j]);
        if (!position) throw failure("Missing " + modelLabel + " position output: " + keys.positionKeys[j]);
        state.caches[j] = *cache;
        state.positions[j] = *position;
        if (keys.vCacheKeys) {
            auto values = ModelArrays::outputArray(outputs, (*keys.vCacheKeys)[j]);
            if (!values) throw failure("Missing " + modelLabel + " v-cache output: " + (*keys.vCacheKeys)[j]);
            if (state.vCaches) (*state.vCaches)[j] = *values;
        }
    }
}

// ---- Conditioning prefill and flow-LM step -------------------------------

MultiArray createConditioningToken(std::span<const float> values, std::size_t offset, std::size_t dim) {
    // The offset is tested first because the subtraction is unsigned and would wrap round to a
    // huge number if the offset lay past the end.
    if (offset > values.size() || dim > values.size() - offset)
        throw failure("PocketTTS conditioning token lies outside its values");
    return floatTensor({1, 1, std::int64_t(dim)}, values.subspan(offset, dim));
}

void runCondPrefill(std::span<const float> flat, std::int64_t tokenCount, KVCacheState& state, const mlrt::Model& model,
                    const PocketTtsLayerKeys& keys) {
    if (tokenCount < 1) return;
    // The whole request is checked before the first batch, so a prompt that is too long throws
    // without being half written into the cache.
    validateKVCacheCapacity(kvCachePosition(state), tokenCount);
    for (std::int64_t offset = 0; offset < tokenCount;) {
        // The last batch may be short. With a limit of 100, for instance, 250 tokens would go as
        // 100, 100 and 50.
        const std::int64_t batch = std::min(tokenCount - offset, kPrefillBatch);
        mlrt::DictionaryFeatureProvider inputs;
        // The span is cut at the end of this batch, so values in `flat` beyond `tokenCount` never
        // end up in the unused part of the tensor.
        inputs.set(
            "conditioning",
            conditioningBatch(flat.first(std::min(flat.size(), std::size_t((offset + batch) * kWidth))), offset));
        const float valid = float(batch);
        // The tensor keeps its full size even for a short batch, so this number tells the model
        // how many of its rows are real tokens.
        inputs.set("valid_len", floatTensor({1}, std::span<const float>(&valid, 1)));
        addCacheInputs(inputs, state, int(keys.cacheKeys.size()));
        extractCacheOutputs(*model.prediction(inputs), state, keys, "cond_prefill");
        offset += batch;
    }
}

// Puts the one bos_before_voice row ahead of the audio prompt, so the result holds promptLength +
// 1 rows. prefillVoice passes that same count, and the two must change together.
std::vector<float> clonedVoiceConditioning(const PocketTtsVoiceData& voice,
                                           const std::optional<std::vector<float>>& bosBeforeVoice) {
    if (!bosBeforeVoice)
        throw failure(
            "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language pack "
            "to get constants_bin/bos_before_voice.bin.");
    if (std::int64_t(bosBeforeVoice->size()) != kWidth)
        throw failure("bos_before_voice has " + std::to_string(bosBeforeVoice->size()) + " floats, expected 1024");
    // The length is limited before it is multiplied, which rules out overflow. Prompt values
    // beyond the stated length are left out.
    if (voice.promptLength > kCacheCapacity || std::int64_t(voice.audioPrompt.size()) < voice.promptLength * kWidth)
        throw failure("PocketTTS voice prompt holds fewer values than its length says");
    std::vector<float> flat(*bosBeforeVoice);
    flat.insert(flat.end(), voice.audioPrompt.begin(), voice.audioPrompt.begin() + voice.promptLength * kWidth);
    return flat;
}

// A snapshot takes precedence over an audio prompt and needs no model call. Without either, the
// voice contributes nothing and the empty cache is returned.
KVCacheState prefillVoice(const PocketTtsVoiceData& voice, const std::optional<std::vector<float>>& bosBeforeVoice,
                          const Conditioner& conditioner) {
    // Layer count and layout come from the step keys even when the conditioner is batched, so
    // those keys must be filled in for both kinds.
    const int layers = int(conditioner.stepKeys.cacheKeys.size());
    const bool split = conditioner.stepKeys.vCacheKeys.has_value();
    if (voice.cacheSnapshot) return kvCacheStateFromSnapshot(*voice.cacheSnapshot, layers, split);
    KVCacheState state = emptyKVCacheState(layers, split);
    if (voice.promptLength < 1) return state;
    conditionRows(clonedVoiceConditioning(voice, bosBeforeVoice), voice.promptLength + 1, state, conditioner);
    return state;
}

// Appends the text after whatever the state already holds. The rows are joined into one flat run,
// so each must be exactly 1024 values or all later tokens would shift.
void prefillText(const std::vector<std::vector<float>>& textEmbeddings, KVCacheState& state,
                 const Conditioner& conditioner) {
    if (textEmbeddings.empty()) return;
    std::vector<float> flat;
    flat.reserve(textEmbeddings.size() * std::size_t(kWidth));
    for (const auto& row : textEmbeddings) {
        if (std::int64_t(row.size()) != kWidth) throw failure("PocketTTS text embedding row is not 1024 values");
        flat.insert(flat.end(), row.begin(), row.end());
    }
    conditionRows(flat, std::int64_t(textEmbeddings.size()), state, conditioner);
}

KVCacheState prefillKVCache(const PocketTtsVoiceData& voice, const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice, const Conditioner& conditioner) {
    // The voice goes in before the text, so text positions follow the voice positions in the
    // cache. Reading the position for the log line also throws if the layers have drifted apart.
    KVCacheState state = prefillVoice(voice, bosBeforeVoice, conditioner);
    prefillText(textEmbeddings, state, conditioner);
    logger().info("KV cache prefilled to position " + std::to_string(kvCachePosition(state)));
    return state;
}

// Runs one autoregressive step and returns the hidden state for flowDecode along with the raw
// end-of-speech logit. No threshold is applied here; the decision to stop belongs to the caller.
FlowLMStepResult runFlowLMStep(const MultiArray& sequence, const MultiArray& bosEmb, KVCacheState& state,
                               const mlrt::Model& model, const PocketTtsLayerKeys& keys) {
    validateKVCacheCapacity(kvCachePosition(state), 1);
    if (!keys.transformerOut || !keys.eosLogit) throw failure("flowlm_step layer keys missing transformer/eos outputs");
    mlrt::DictionaryFeatureProvider inputs;
    inputs.set("sequence", sequence);
    // Only the combined-cache model is given the bos embedding; keys with separate value caches
    // mark the model that is not.
    if (!keys.vCacheKeys) inputs.set("bos_emb", bosEmb);
    addCacheInputs(inputs, state, int(keys.cacheKeys.size()));
    const auto outputs = model.prediction(inputs);
    auto hidden = ModelArrays::outputArray(*outputs, *keys.transformerOut);
    if (!hidden) throw failure("Missing flowlm_step transformer output");
    auto eos = ModelArrays::outputArray(*outputs, *keys.eosLogit);
    if (!eos || eos->count() < 1) throw failure("Missing flowlm_step EOS logit");
    const float eosLogit = float(eos->value(std::int64_t{0}));
    // The cache is updated last, so a missing hidden state or logit throws while the state still
    // stands at the old position and both outputs are known to be present.
    extractCacheOutputs(*outputs, state, keys, "flowlm_step");
    return {*hidden, eosLogit};
}

// ---- Mimi decoder -----------------------------------------------------------

MimiState loadMimiInitialState(const std::filesystem::path& languageRoot, const PocketTtsMimiKeys& keys) {
    MimiState state;
    for (const auto& [name, shape] : keys.stateShapes) {
        MultiArray tensor(shape, MultiArrayDataType::Float32);
        // A tensor with a zero-sized dimension has nothing to load. For the others, a file that
        // cannot be obtained is not an error: the tensor stays as it was created.
        if (tensor.count() > 0) {
            // The name comes from the model: the file must stay in the pack.
            const std::filesystem::path file = std::filesystem::path("constants_bin/mimi_init_state") / (name + ".bin");
            if (auto bytes = readModelFolderFile(languageRoot, file, kMaxMimiStateFileBytes)) {
                // The size must match exactly before the raw copy into the tensor. A shape of {1,
                // 64, 4} holds 256 floats and so needs a file of 1024 bytes.
                const auto expected = std::uintmax_t(tensor.count()) * sizeof(float);
                if (bytes->size() != expected)
                    throw failure("Mimi initial state file " + file.filename().string() + " holds " +
                                  std::to_string(bytes->size()) + " bytes, expected " + std::to_string(expected));
                const auto values = PocketTtsConstantsLoader::littleEndianFloats(*bytes);
                std::memcpy(tensor.data(), values.data(), values.size() * sizeof(float));
            }
        }
        state.tensors.insert_or_assign(name, std::move(tensor));
    }
    return state;
}

// Decodes one latent into one frame of audio and carries the decoder's state to the next call.
// Latents must therefore be passed in order, with the same state object for one stream.
std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state, const mlrt::Model& model,
                                  const PocketTtsMimiKeys& keys) {
    if (std::int64_t(latent.size()) < kLatent) throw failure("PocketTTS latent holds fewer than 32 values");
    mlrt::Shape latentShape{1, kLatent};
    // Models may declare the latent with extra axes, such as {1, 32, 1}. The declared shape is
    // used only if it holds the same number of values; otherwise the plain two-dimensional one
    // stays.
    if (const auto* input = model.description().input("latent");
        input && !input->shape.empty() && mlrt::elementCount(input->shape) == kLatent)
        latentShape = input->shape;
    mlrt::DictionaryFeatureProvider inputs;
    inputs.set("latent", floatTensor(latentShape, latent.first(kLatent)));
    for (const auto& pair : keys.stateMapping) {
        auto it = state.tensors.find(pair.input);
        if (it == state.tensors.end()) throw failure("Mimi state missing tensor '" + pair.input + "'");
        inputs.set(pair.input, it->second);
    }
    const auto outputs = model.prediction(inputs);
    auto audio = ModelArrays::outputArray(*outputs, keys.audioOutput);
    if (!audio) throw failure("Missing Mimi audio output");
    // Read before the state is touched, so an output that is too short throws with the old state
    // intact. Samples beyond one frame are dropped.
    std::vector<float> samples = readFloats(*audio, PocketTtsConstants::samplesPerFrame, "Mimi audio output");
    for (const auto& pair : keys.stateMapping) {
        auto next = ModelArrays::outputArray(*outputs, pair.output);
        if (!next) throw failure("Missing Mimi state output: " + pair.output + " (for " + pair.input + ")");
        // The output goes back under the input's name, because that is the name the next call
        // looks up.
        state.tensors.insert_or_assign(pair.input, *next);
    }
    return samples;
}

}  // namespace PocketTtsSynthesizer
}  // namespace ossavin
