#pragma once
// PocketTTS generation: text chunking, latent sampling, the key/value cache
// the conditioner and flow-LM models carry between predictions, the Mimi
// decoder, and the frame loop that the streams (pocket_tts_synthesizer.h)
// and the sessions (pocket_tts_session.h) both drive.
//
// Per chunk a fresh cache is conditioned with the voice and the chunk's text;
// then, one 80 ms frame at a time, the flow-LM step gives a transformer
// output and an end-of-speech logit, the flow decoder turns the output and
// seeded noise into a 32-value latent, and the Mimi decoder turns the latent
// into 1920 samples.
//
// Nothing here keeps process-wide state: every entry point takes the model
// store it reads the loaded pack from.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/model.h"
#include "ossavin/tts/pocket/pocket_tts_constants_loader.h"
#include "ossavin/tts/pocket/pocket_tts_frame_stream.h"
#include "ossavin/tts/pocket/pocket_tts_layer_keys.h"
#include "ossavin/tts/pocket/pocket_tts_mimi_keys.h"
#include "ossavin/tts/pocket/pocket_tts_model_store.h"
#include "ossavin/tts/pocket/pocket_tts_types.h"

namespace ossavin {

// xoshiro256** seeded through SplitMix64: the noise source of one
// generation or session. Same seed, same sequence.
class PocketTtsSeededRNG {
public:
    explicit PocketTtsSeededRNG(std::uint64_t seed) noexcept;
    std::uint64_t next() noexcept;
    // Uniform in [0, bound) by multiply-shift with rejection (bound > 0).
    std::uint32_t nextBelow(std::uint32_t bound) noexcept;
    // 32 Gaussian values scaled by sqrt(temperature): per value two draws
    // below 2^24 + 1 and the cosine branch of Box-Muller.
    std::vector<float> gaussianNoise(float temperature);
    const std::uint64_t* state() const noexcept { return s_; }

private:
    std::uint64_t s_[4];
};

namespace PocketTtsSynthesizer {

// ---- Text preparation and chunking ---------------------------------------

struct TextChunk {
    std::string text;
    bool isMidSentence = false;
    bool operator==(const TextChunk&) const = default;
};

struct NormalizedText {
    std::string text;
    int framesAfterEos = 1;
};

// min(requested, 511 - position); fails below 1 token or without room.
std::int64_t effectiveMaxTokensPerChunk(std::int64_t requested, std::int64_t voiceCachePosition);
// Positions the voice takes in the cache (prompt + 1, or the snapshot's largest offset).
std::int64_t voiceCachePosition(const PocketTtsVoiceData& voice);
std::string cleanText(std::string_view text, PocketTtsLanguage language);
NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);
std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);
std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
std::int64_t estimateRequiredCacheFrames(std::string_view text);
std::int64_t estimateMaxFrames(std::string_view text);

// What the fit test of chunking needs.
struct ChunkBudget {
    const SentencePieceTokenizer& tokenizer;
    std::int64_t maxTokens;
    std::optional<std::int64_t> voiceCachePosition;
    PocketTtsLanguage language;
};
std::vector<std::string> splitAtWordBoundaries(std::string_view text, const ChunkBudget& budget);
std::vector<std::string> splitOversizedSentence(std::string_view sentence, const ChunkBudget& budget);
// Never empty: an empty text is one empty chunk.
std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const ChunkBudget& budget,
                                             std::optional<std::int64_t> preferredMaxTokens);

// ---- Sampling and flow decoding -------------------------------------------

// A float32 tensor of `shape` starting with `values` (the rest zero).
mlrt::MultiArray floatTensor(mlrt::Shape shape, std::span<const float> values);
// Rows [firstToken, firstToken + 256) of back-to-back 1024-value tokens as
// the [1, 256, 1024] batch of a prefill call, zero past the end.
mlrt::MultiArray conditioningBatch(std::span<const float> flat, std::int64_t firstToken);

// Refuses a temperature that is negative or not finite.
void validateTemperature(float temperature);
std::vector<float> flowDecode(const mlrt::MultiArray& transformerOut, float temperature, const mlrt::Model& model,
                              PocketTtsSeededRNG& rng);
mlrt::MultiArray createNaNSequence();
mlrt::MultiArray createSequenceFromLatent(std::span<const float> latent);
mlrt::MultiArray createBosEmbedding(std::span<const float> bosEmbedding);
std::vector<std::vector<float>> embedTokens(std::span<const int> ids, const PocketTtsConstantsBundle& constants);

// ---- KV cache ---------------------------------------------------------------

inline constexpr std::int64_t kCacheCapacity = 512;

struct KVCacheState {
    std::vector<mlrt::MultiArray> caches;
    std::optional<std::vector<mlrt::MultiArray>> vCaches;
    std::vector<mlrt::MultiArray> positions;
};

KVCacheState emptyKVCacheState(int layers, bool splitKV);
// Refuses a voice snapshot that does not fit a model of `layers` layers:
// another layer count, more positions than the cache holds, a layer of
// another size or an offset outside the cache. Both the key/value-cache
// models and the stateful engine check snapshots with it.
void validateVoiceSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers);
KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV);
KVCacheState cloneKVCacheState(const KVCacheState& state);
std::int64_t kvCachePosition(const KVCacheState& state);
void validateKVCacheCapacity(std::int64_t currentPosition, std::int64_t additionalPositions);
void addCacheInputs(mlrt::DictionaryFeatureProvider& inputs, const KVCacheState& state, int layers);
void extractCacheOutputs(const mlrt::DictionaryFeatureProvider& outputs, KVCacheState& state,
                         const PocketTtsLayerKeys& keys, const std::string& modelLabel);

// ---- Conditioning prefill and flow-LM step -------------------------------

struct Conditioner {
    std::shared_ptr<mlrt::Model> stepModel;  // one position per prediction
    PocketTtsLayerKeys stepKeys;
    std::shared_ptr<mlrt::Model> prefillModel;  // up to 256 positions per prediction
    std::optional<PocketTtsLayerKeys> prefillKeys;
    bool useFastPrefill = false;
    bool batched() const { return useFastPrefill && prefillKeys.has_value(); }
};

mlrt::MultiArray createConditioningToken(std::span<const float> values, std::size_t offset, std::size_t dim);
void runCondPrefill(std::span<const float> flatConditioning, std::int64_t tokenCount, KVCacheState& state,
                    const mlrt::Model& model, const PocketTtsLayerKeys& keys);
// The rows a cloned voice conditions the model with: the begin-of-voice
// embedding, then the voice's first promptLength frames. Refuses a pack
// without that embedding, an embedding of another width and a prompt
// shorter than its length says. Both the key/value-cache models and the
// stateful engine prefill cloned voices with it.
std::vector<float> clonedVoiceConditioning(const PocketTtsVoiceData& voice,
                                           const std::optional<std::vector<float>>& bosBeforeVoice);
// Conditions a new state with the voice only (no text).
KVCacheState prefillVoice(const PocketTtsVoiceData& voice, const std::optional<std::vector<float>>& bosBeforeVoice,
                          const Conditioner& conditioner);
// Adds text rows to a conditioned state.
void prefillText(const std::vector<std::vector<float>>& textEmbeddings, KVCacheState& state,
                 const Conditioner& conditioner);
KVCacheState prefillKVCache(const PocketTtsVoiceData& voice, const std::vector<std::vector<float>>& textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice, const Conditioner& conditioner);

struct FlowLMStepResult {
    mlrt::MultiArray transformerOut;
    float eosLogit = 0;
};
FlowLMStepResult runFlowLMStep(const mlrt::MultiArray& sequence, const mlrt::MultiArray& bosEmb, KVCacheState& state,
                               const mlrt::Model& model, const PocketTtsLayerKeys& keys);

// ---- Mimi decoder -----------------------------------------------------------

struct MimiState {
    std::map<std::string, mlrt::MultiArray> tensors;
};

// Initial state tensors from "constants_bin/mimi_init_state/<name>.bin"; a
// missing file leaves zeros, a file of the wrong size is an error naming it.
MimiState loadMimiInitialState(const std::filesystem::path& languageRoot, const PocketTtsMimiKeys& keys);
std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state, const mlrt::Model& model,
                                  const PocketTtsMimiKeys& keys);

// ---- Generation -------------------------------------------------------------

// Everything one generation reads from a loaded store.
struct Pipeline {
    explicit Pipeline(PocketTtsConstantsBundle bundle) : constants(std::move(bundle)) {}
    PocketTtsConstantsBundle constants;
    Conditioner conditioner;
    std::shared_ptr<mlrt::Model> flowlmModel;
    PocketTtsLayerKeys flowlmKeys;
    std::shared_ptr<mlrt::Model> flowModel;
    std::shared_ptr<mlrt::Model> mimiModel;
    PocketTtsMimiKeys mimiKeys;
    std::filesystem::path languageRoot;
    // The stateful placement: the two functions in place of the
    // conditioner, flow LM and flow decoder.
    std::optional<PocketTtsStateModels> stateModels;
};
// 64 bits from the system's random source, for callers that give no seed.
std::uint64_t freshSeed();

// The pipeline of a loaded store's placement; modelNotFound for what is missing.
Pipeline pipelineFrom(const PocketTtsModelStore& store);

// The per-frame road shared by the stream and the session: one chunk on a
// conditioned cache, frames handed to `emit`. Stops early (without error)
// when `stop` returns true.
struct ChunkRun {
    std::int64_t chunkIndex = 0;
    std::int64_t chunkCount = 0;
    std::optional<std::int64_t> utteranceIndex;
};
struct FrameSink {
    virtual ~FrameSink() = default;
    virtual bool stopRequested() = 0;
    // False when nobody takes frames any more.
    virtual bool emit(AudioFrame frame) = 0;
};
void generateChunk(const TextChunk& chunk, const ChunkRun& run, KVCacheState cache, const Pipeline& pipeline,
                   float temperature, PocketTtsLanguage language, PocketTtsSeededRNG& rng, MimiState& mimi,
                   const mlrt::MultiArray& bosEmb, FrameSink& sink, const std::string& logPrefix);

// One frame's model work, as the frame loop drives it: step() runs the
// step for the next frame and returns its end-of-speech logit; latent()
// then gives the frame's latent (never asked for a stopping step).
struct FrameStepper {
    virtual ~FrameStepper() = default;
    virtual float step() = 0;
    virtual std::vector<float> latent() = 0;
};
// The frame loop after a chunk's prefill ended at `position`: the budget,
// end of speech and its tail, the Mimi decoder, the frames handed to the
// sink, and the error when the cache ran out first.
void runFrames(FrameStepper& stepper, std::int64_t position, const TextChunk& chunk, int framesAfterEos,
               const ChunkRun& run, const Pipeline& pipeline, MimiState& mimi, FrameSink& sink,
               const std::string& logPrefix);

}  // namespace PocketTtsSynthesizer
}  // namespace ossavin
