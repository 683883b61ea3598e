// The frame loop the PocketTTS streams and sessions share: the pipeline a
// loaded store offers, one chunk's frames on a conditioned cache, and the
// budget, end of speech and cache limit of every chunk.

#include <algorithm>
#include <random>

#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/pocket/pocket_tts_generation.h"

namespace ossavin::PocketTtsSynthesizer {

namespace {

// Its lines keep the category the streams' lines have.
const AppLogger& frameLoopLogger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

}  // namespace

// Two 32-bit draws fill the high and low halves of the seed.
std::uint64_t freshSeed() {
    std::random_device device;
    return (std::uint64_t(device()) << 32) | device();
}

Pipeline pipelineFrom(const PocketTtsModelStore& store) {
    Pipeline pipeline{store.constants()};
    // This placement returns early and leaves the conditioner, flow-LM and flow-decoder fields
    // empty. Its frames need another FrameStepper, because generateChunk's stepper dereferences
    // flowlmModel.
    if (store.placement() == PocketTtsModelPlacement::aneState) {
        pipeline.stateModels = store.stateModels();
        pipeline.mimiModel = store.mimiDecoder();
        pipeline.mimiKeys = store.mimiDecoderKeys();
        pipeline.languageRoot = store.repoDir();
        return pipeline;
    }
    pipeline.conditioner.stepModel = store.condStep();
    pipeline.flowlmModel = store.flowlmStep();
    pipeline.flowModel = store.flowDecoder();
    pipeline.mimiModel = store.mimiDecoder();
    pipeline.conditioner.stepKeys = store.condStepLayerKeys();
    pipeline.conditioner.prefillKeys = store.condPrefillStepLayerKeys();
    // Batched prefill needs both the prefill model and its keys. If either is absent, prefillModel
    // takes the step model instead.
    pipeline.conditioner.useFastPrefill = store.hasCondPrefill() && pipeline.conditioner.prefillKeys.has_value();
    pipeline.conditioner.prefillModel =
        pipeline.conditioner.useFastPrefill ? store.condPrefill() : pipeline.conditioner.stepModel;
    pipeline.flowlmKeys = store.flowLMStepLayerKeys();
    pipeline.mimiKeys = store.mimiDecoderKeys();
    pipeline.languageRoot = store.repoDir();
    return pipeline;
}

void runFrames(FrameStepper& stepper, std::int64_t position, const TextChunk& chunk, int framesAfterEos,
               const ChunkRun& run, const Pipeline& pipeline, MimiState& mimi, FrameSink& sink,
               const std::string& logPrefix) {
    // Counts one cache position per frame, and the clamp keeps a position past the capacity from
    // giving a negative count. At position 400 room is 112, so an estimate of 150 frames is cut to
    // a budget of 112.
    const std::int64_t room = std::max<std::int64_t>(kCacheCapacity - position, 0);
    const std::int64_t budget = std::min(room, estimateMaxFrames(chunk.text));
    const std::int64_t tail = framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    std::optional<std::int64_t> eosStep;
    for (std::int64_t step = 0; step < budget; ++step) {
        if (sink.stopRequested()) return;
        const float eosLogit = stepper.step();
        // Only the first crossing is recorded; a later one would push the end of the tail back.
        if (eosLogit > PocketTtsConstants::eosThreshold && !eosStep) {
            eosStep = step;
            frameLoopLogger().info(logPrefix + " " + std::to_string(run.chunkIndex + 1) + " EOS at step " +
                                   std::to_string(step));
        }
        // Sits between step() and latent() so that the stopping step draws no noise and decodes
        // nothing. With end of speech at step 40 and a tail of 3, steps 40 to 42 are emitted and
        // step 43 returns.
        if (eosStep && step >= *eosStep + tail) return;
        const std::vector<float> latent = stepper.latent();
        // The frame index restarts at 0 with each chunk. The Mimi state belongs to the caller, so
        // chunks given the same state continue from one another.
        AudioFrame frame{runMimiDecoder(latent, mimi, *pipeline.mimiModel, pipeline.mimiKeys), step, run.chunkIndex,
                         run.chunkCount, run.utteranceIndex};
        if (!sink.emit(std::move(frame))) return;
    }
    // A stop that arrives during the last frame must end quietly, not as the exhaustion error
    // below.
    if (sink.stopRequested()) return;
    // Fails only if the cache, not the text estimate, set the budget and the tail is incomplete.
    // With room 112 and a tail of 3, end of speech at step 109 fits exactly, while step 110
    // throws. Frames emitted before that stay with the sink.
    if (budget == room && (!eosStep || room < *eosStep + tail))
        throw PocketTTSError::processingFailed(
            "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at position " +
            std::to_string(position) + ", capacity 512");
}

namespace {

// The key/value-cache road: flow-LM step, then the flow decoder with noise
// drawn only for frames that are kept.
class CacheStepper final : public FrameStepper {
public:
    // Holds references, so the cache, pipeline, generator and embedding must outlive the stepper.
    // The first input is the pack's start embedding when the flow-LM keys include value-cache
    // keys, and a NaN sequence otherwise.
    CacheStepper(KVCacheState& cache, const Pipeline& pipeline, float temperature, PocketTtsSeededRNG& rng,
                 const mlrt::MultiArray& bosEmb)
        : cache_(cache),
          pipeline_(pipeline),
          temperature_(temperature),
          rng_(rng),
          bosEmb_(bosEmb),
          sequence_(pipeline.flowlmKeys.vCacheKeys ? createSequenceFromLatent(pipeline.constants.bosEmbedding)
                                                   : createNaNSequence()) {}
    float step() override {
        auto result = runFlowLMStep(sequence_, bosEmb_, cache_, *pipeline_.flowlmModel, pipeline_.flowlmKeys);
        hidden_ = std::move(result.transformerOut);
        return result.eosLogit;
    }
    // Uses the output of the latest step() and feeds its latent back as the next input, so the two
    // calls must alternate while frames are kept.
    std::vector<float> latent() override {
        std::vector<float> latent = flowDecode(hidden_, temperature_, *pipeline_.flowModel, rng_);
        sequence_ = createSequenceFromLatent(latent);
        return latent;
    }

private:
    KVCacheState& cache_;
    const Pipeline& pipeline_;
    float temperature_;
    PocketTtsSeededRNG& rng_;
    const mlrt::MultiArray& bosEmb_;
    mlrt::MultiArray sequence_;
    mlrt::MultiArray hidden_;
};

}  // namespace

void generateChunk(const TextChunk& chunk, const ChunkRun& run, KVCacheState cache, const Pipeline& pipeline,
                   float temperature, PocketTtsLanguage language, PocketTtsSeededRNG& rng, MimiState& mimi,
                   const mlrt::MultiArray& bosEmb, FrameSink& sink, const std::string& logPrefix) {
    const NormalizedText normalized = normalizeText(chunk.text, chunk.isMidSentence, language);
    frameLoopLogger().info(logPrefix + " " + std::to_string(run.chunkIndex + 1) + "/" + std::to_string(run.chunkCount) +
                           ": '" + normalized.text + "'");
    const auto ids = pipeline.constants.tokenizer.encode(normalized.text);
    prefillText(embedTokens(ids, pipeline.constants), cache, pipeline.conditioner);
    CacheStepper stepper(cache, pipeline, temperature, rng, bosEmb);
    // The position is read after the text prefill, so it covers voice and text. The frame budget
    // comes from chunk.text, the tail from the normalized text.
    runFrames(stepper, kvCachePosition(cache), chunk, normalized.framesAfterEos, run, pipeline, mimi, sink, logPrefix);
}

}  // namespace ossavin::PocketTtsSynthesizer
