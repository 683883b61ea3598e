/*
 * Turns one window of encoder frames into tokens with timestamps, durations and confidences by
 * greedy search. decodeWithTimings picks a start frame, primes the prediction network when the
 * state is fresh, then alternates joint steps, which choose a token and a frame advance, with
 * prediction steps, which feed the taken token back into the LSTM. Static helpers clamp
 * probabilities and swap tokens that break the language rules. Both networks share
 * modelInference_'s prediction options, so their calls must stay sequential. Windows of a stream
 * must be decoded in order, because the state carries the last token and the frame overshoot.
 */
#include "ossavin/asr/parakeet/tdt_decoder_v3.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/concurrency/cancellation.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/shared/asr_constants.h"
#include "base/text/ascii.h"

namespace ossavin {

namespace {

// Strips the word-boundary marker so that a script test sees just the text of a piece. A piece
// made of the marker alone becomes empty, which both callers accept in any script.
std::string withoutMarkers(const std::string& piece) {
    return base::text::replacingAll(piece, ASRConstants::sentencePieceWordBoundary, "");
}

// Turns an absent or invalid output into an ASRError, so callers can use the returned handle
// without checking it.
mlrt::MultiArray requiredArray(const mlrt::FeatureProvider& output, const char* key, const char* errorMessage) {
    auto value = output.featureValue(key);
    if (!value || !value->multiArrayValue().isValid()) throw ASRError::processingFailed(errorMessage);
    return value->multiArrayValue();
}

// Per-window model inputs and outputs, allocated once (aligned, zeroed).
struct WindowBuffers {
    // Holds one token and is rewritten before each prediction step, while targetLength keeps the 1
    // set in the constructor.
    mlrt::MultiArray targets{{1, 1}, mlrt::MultiArrayDataType::Int32};
    mlrt::MultiArray targetLength{{1}, mlrt::MultiArrayDataType::Int32};
    mlrt::MultiArray encoderStep;
    // The current prediction output, as the joint network reads it. It stays valid across a run of
    // blanks, since a blank does not advance the prediction network.
    mlrt::MultiArray decoderStep{{1, TdtModelInference::decoderHiddenSize, 1}, mlrt::MultiArrayDataType::Float32};
    mlrt::MultiArray tokenIdBacking{{1, 1, 1}, mlrt::MultiArrayDataType::Int32};
    mlrt::MultiArray tokenProbBacking{{1, 1, 1}, mlrt::MultiArrayDataType::Float32};
    mlrt::MultiArray durationBacking{{1, 1, 1}, mlrt::MultiArrayDataType::Int32};

    explicit WindowBuffers(std::int64_t encoderHiddenSize)
        : encoderStep({1, encoderHiddenSize, 1}, mlrt::MultiArrayDataType::Float32) {
        targetLength.dataAs<std::int32_t>()[0] = 1;
    }
};

// The prediction network's inputs over the state's own arrays.
class DecoderInputProvider final : public mlrt::FeatureProvider {
public:
    // Keeps references, not copies, so the buffers and the state must outlive the provider. The
    // decoder builds one on the stack for each prediction step.
    DecoderInputProvider(const WindowBuffers& buffers, const TdtDecoderState& state)
        : buffers_(buffers), state_(state) {}
    std::set<std::string> featureNames() const override { return {"targets", "target_length", "h_in", "c_in"}; }
    std::optional<mlrt::FeatureValue> featureValue(const std::string& name) const override {
        if (name == "targets") return mlrt::FeatureValue(buffers_.targets);
        if (name == "target_length") return mlrt::FeatureValue(buffers_.targetLength);
        if (name == "h_in") return mlrt::FeatureValue(state_.hiddenState);
        if (name == "c_in") return mlrt::FeatureValue(state_.cellState);
        return std::nullopt;
    }

private:
    const WindowBuffers& buffers_;
    const TdtDecoderState& state_;
};

}  // namespace

const std::unordered_set<int>& TdtDecoderV3::englishBlocklistIds() {
    // Built on the first call and shared afterwards. The ids are tied to one vocabulary; with
    // another, the same numbers would name different pieces.
    static const std::unordered_set<int> ids{506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974,
                                             5831, 1647, 3109, 924,  4020, 4250, 1714, 4908, 4223, 6167, 2783,
                                             4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491, 3592, 2681, 1960,
                                             547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
    return ids;
}

// Fallback for calls that pass no punctuation set. In decodeWithTimings the set decides whether a
// cached predictor output survives the window, not which tokens that window emits.
const std::set<int>& TdtDecoderV3::defaultPunctuationTokenIds() {
    static const std::set<int> ids{7883, 7956, 8020};
    return ids;
}

float TdtDecoderV3::clampProbability(float value) noexcept {
    // Testing for finiteness first sends +infinity to 0; the min below would otherwise make it 1.
    // A value of 1.2 still becomes 1.
    if (!std::isfinite(value)) return 0;
    value = std::min(value, 1.0f);
    return value >= 0 ? value : 0.0f;
}

// Changes label and score together or leaves both alone. Blank, a missing language, vocabulary or
// top-K list, an unknown id, a marker-only piece and a piece already in the script keep the
// model's choice, and so does a candidate search that finds nothing.
void TdtDecoderV3::tokenLanguageFilter(int& label, float& score, const std::optional<std::vector<int>>& topKIds,
                                       const std::optional<std::vector<float>>& topKLogits,
                                       const std::optional<Language>& language, const Vocabulary* vocabulary,
                                       int blankId) {
    if (label == blankId || !language || !vocabulary || !topKIds || !topKLogits) return;
    if (topKIds->empty() || vocabulary->empty()) return;
    auto piece = vocabulary->find(label);
    if (piece == vocabulary->end()) return;
    std::string rest = withoutMarkers(piece->second);
    if (rest.empty()) return;
    Script script = scriptOf(*language);
    if (TokenLanguageFilter::matches(rest, script)) return;
    if (auto best = TokenLanguageFilter::filterTopK(*topKIds, *topKLogits, *vocabulary, script)) {
        label = best->tokenId;
        score = clampProbability(best->probability);
    }
}

// Picks the highest logit among candidates that are not blank, not blocklisted, known to the
// vocabulary and Latin (or marker-only). If none qualifies, the blocklisted label stays.
void TdtDecoderV3::applyEnglishBlocklist(int& label, float& score, const std::vector<int>& topKIds,
                                         const std::vector<float>& topKLogits, const Vocabulary& vocabulary,
                                         int blankId) {
    const auto& blocklist = englishBlocklistIds();
    if (label == blankId || !blocklist.count(label)) return;
    std::optional<std::size_t> winner;
    // Bounds the indexing below when the two lists differ in length.
    std::size_t n = std::min(topKIds.size(), topKLogits.size());
    for (std::size_t i = 0; i < n; ++i) {
        int id = topKIds[i];
        if (id == blankId || blocklist.count(id)) continue;
        auto piece = vocabulary.find(id);
        if (piece == vocabulary.end()) continue;
        std::string rest = withoutMarkers(piece->second);
        if (!rest.empty() && !TokenLanguageFilter::matches(rest, Script::latin)) continue;
        // The strict comparison keeps the earlier candidate on a tie.
        if (!winner || topKLogits[i] > topKLogits[*winner]) winner = i;
    }
    if (!winner) return;
    // Softmax over the top-K logits, not the whole vocabulary. Subtracting the maximum keeps the
    // exponents at or below 0, so exp cannot overflow. For logits 2, 1, 0 with the winner at 1,
    // the sum is 1 + 0.368 + 0.135 = 1.503 and the score is 0.368 / 1.503, about 0.245.
    float maxLogit = *std::max_element(topKLogits.begin(), topKLogits.end());
    float sum = 0;
    for (float logit : topKLogits) sum += std::exp(logit - maxLogit);
    label = topKIds[*winner];
    score = sum > 0 ? std::exp(topKLogits[*winner] - maxLogit) / sum : 0.0f;
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const mlrt::MultiArray& encoderOutput, const mlrt::Model& decoderModel,
                                              const mlrt::Model& jointModel, TdtDecoderState& state,
                                              const TdtDecodeArguments& a) {
    const TdtConfig& tdt = config_.tdtConfig;
    const int blankId = tdt.blankId;
    auto emptyHypothesis = [&] {
        TdtHypothesis empty;
        empty.decState = state;
        return empty;
    };
    if (a.encoderSequenceLength < 2) return emptyHypothesis();

    EncoderFrameView view(encoderOutput, a.encoderSequenceLength, config_.encoderHiddenSize);
    // Leaves padding out: 120 encoder frames with 100 frames of audio give validFrames 100 and
    // lastFrame 99.
    const int validFrames = std::min(a.actualAudioFrames, a.encoderSequenceLength);
    const int lastFrame = validFrames - 1;

    // An explicit override wins; without a carried timeJump the context adjustment alone counts.
    // Otherwise the two are added: timeJump 3 with adjustment 0 starts at frame 3, and 3 with -5
    // gives -2, raised to 0. Zero for both is a case of its own.
    int timeIndex;
    if (a.initialTimeIndexOverride) {
        timeIndex = *a.initialTimeIndexOverride;
    } else if (!state.timeJump) {
        timeIndex = a.contextFrameAdjustment;
    } else if (*state.timeJump == 0 && a.contextFrameAdjustment == 0) {
        timeIndex = 25;
    } else {
        timeIndex = std::max(0, *state.timeJump + a.contextFrameAdjustment);
    }
    // The start can lie past this window's audio; then no model runs and the state stays
    // untouched.
    if (timeIndex >= validFrames) return emptyHypothesis();

    TdtHypothesis hyp;
    hyp.lastToken = state.lastToken;
    // This and the timeJump are saved before the call overwrites them in the state, because the
    // final state and the snapshot are built from the incoming values.
    const std::optional<mlrt::MultiArray> incomingPredictorOutput = state.predictorOutput;
    const std::optional<int> incomingTimeJump = state.timeJump;
    bool primed = false;

    WindowBuffers buffers(config_.encoderHiddenSize);
    // Works on handles to the same arrays, so refilling the buffers is enough to change what the
    // model reads.
    ReusableJointInputProvider jointInput(buffers.encoderStep, buffers.decoderStep);
    float* encoderDest = buffers.encoderStep.dataAs<float>();
    const std::int64_t encoderDestStride = buffers.encoderStep.strides()[1];
    const bool needsTopK = a.language.has_value();
    const bool french = a.language == Language::french;

    // Runs the prediction network on `token`, updating the state's arrays in place.
    auto runPredictionNetwork = [&](int token) {
        buffers.targets.dataAs<std::int32_t>()[0] = token;
        // The LSTM arrays are both input and output backing, so one run advances the state in
        // place. The backings must be set again for every run, because a joint step replaces them
        // with its own.
        modelInference_.predictionOptions.outputBackings = {{"h_out", state.hiddenState}, {"c_out", state.cellState}};
        DecoderInputProvider input(buffers, state);
        auto output = decoderModel.prediction(input, modelInference_.predictionOptions);
        return requiredArray(*output, "decoder", "Invalid decoder output");
    };
    auto joint = [&](std::int64_t frame) {
        return modelInference_.runJointPrepared(view, frame, buffers.decoderStep, jointModel, buffers.encoderStep,
                                                encoderDest, encoderDestStride, jointInput, buffers.tokenIdBacking,
                                                buffers.tokenProbBacking, buffers.durationBacking, needsTopK);
    };
    // The script filter goes first, so the French blocklist judges the label that the filter may
    // have substituted.
    auto languageRules = [&](int& label, float& probability, const TdtJointDecision& decision) {
        tokenLanguageFilter(label, probability, decision.topKIds, decision.topKLogits, a.language, a.vocabulary,
                            blankId);
        if (french && decision.topKIds && decision.topKLogits && a.vocabulary)
            applyEnglishBlocklist(label, probability, *decision.topKIds, *decision.topKLogits, *a.vocabulary, blankId);
    };
    // Sorts a token by its global frame: with a bound of 50, frame 49 is suppressed and frame 50
    // emitted. A suppressed token adds nothing to the score, but it still goes through the
    // prediction network, so later tokens depend on it.
    auto record = [&](int label, int globalFrame, float probability, int duration) {
        if (!a.emitTokensAfterGlobalFrame || globalFrame >= *a.emitTokensAfterGlobalFrame) {
            hyp.ySequence.push_back(label);
            hyp.timestamps.push_back(globalFrame);
            hyp.tokenConfidences.push_back(probability);
            hyp.tokenDurations.push_back(duration);
            hyp.score += probability;
        } else {
            hyp.suppressedTokens.push_back(label);
            hyp.suppressedTimestamps.push_back(globalFrame);
        }
    };

    // Priming: a fresh state consumes the blank token first.
    if (!state.lastToken && !state.predictorOutput) {
        // The arrays may not be zero here: an earlier window that took no token has already run a
        // blank through them and left lastToken empty.
        std::memset(state.hiddenState.data(), 0, state.hiddenState.storageBytes());
        std::memset(state.cellState.data(), 0, state.cellState.storageBytes());
        state.predictorOutput = runPredictionNetwork(blankId);
        primed = true;
    }

    int label = state.lastToken.value_or(blankId);
    // Stays empty when no token is taken, so state.lastToken then keeps its incoming value.
    std::optional<int> lastProcessed;
    int emittedAtFrame = 0;
    int lastEmitFrame = -1;
    int tokenCount = 0;
    const int maxSymbols = tdt.maxSymbolsPerStep;

    while (timeIndex < validFrames) {
        base::checkCancellation();
        // A taken token fills the cache below, so the next iteration reuses that run instead of
        // advancing the LSTM again for the same token.
        mlrt::MultiArray prediction = state.predictorOutput ? *state.predictorOutput : runPredictionNetwork(label);
        TdtModelInference::normalizeDecoderProjection(prediction, buffers.decoderStep);

        TdtJointDecision decision = joint(timeIndex);
        label = decision.token;
        float probability = clampProbability(decision.probability);
        languageRules(label, probability, decision);
        int duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
        // Stops a frame from repeating zero-duration tokens. The first such token at frame 40
        // leaves the time at 40; a second one there gets duration 1 and moves on to 41. The blank
        // loop below needs no such rule, as it visits just frames after timeIndex.
        if (label != blankId && duration == 0 && timeIndex == lastEmitFrame && emittedAtFrame > 0) duration = 1;

        int labelFrame = timeIndex;
        // A blank must move at least one frame, or the loop below would test the same frame
        // forever.
        int advance = label == blankId ? std::max(duration, 1) : duration;
        int next = timeIndex + advance;

        // Skips blanks without touching the prediction network: decoderStep stays as it is and
        // just the encoder frame changes. The loop ends on a token or at the window end.
        while (label == blankId && next < validFrames) {
            base::checkCancellation();
            int frame = std::min(next, lastFrame);
            decision = joint(frame);
            label = decision.token;
            probability = clampProbability(decision.probability);
            languageRules(label, probability, decision);
            duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
            labelFrame = frame;
            advance = label == blankId ? std::max(duration, 1) : duration;
            next = frame + advance;
        }

        // Whatever reaches the window end ends the loop, a token included: its
        // duration runs past the audio this window holds, so it is left to the
        // next window, which covers this window's end again, or to the flush
        // of the last one (neither the text nor the prediction network takes
        // it here). The overshoot is carried in timeJump.
        if (label == blankId || next >= validFrames) {
            timeIndex = next;
            continue;
        }

        ++tokenCount;
        // With a limit of 200, the 200th token is recorded and the 201st ends the loop unrecorded.
        if (tokenCount > tdt.maxTokensPerChunk) {
            timeIndex = next;
            break;
        }

        record(label, labelFrame + a.globalFrameOffset, probability, advance);
        hyp.lastToken = label;
        lastProcessed = label;
        state.predictorOutput = runPredictionNetwork(label);

        bool forceAdvance = false;
        // Counts tokens per frame. A token on a new frame restarts the count at 1, and with a
        // limit of one symbol every token forces an advance.
        if (labelFrame == lastEmitFrame) {
            ++emittedAtFrame;
            if (emittedAtFrame >= maxSymbols) forceAdvance = true;
        } else if (maxSymbols > 1) {
            emittedAtFrame = 1;
            lastEmitFrame = labelFrame;
        } else {
            forceAdvance = true;
        }
        if (forceAdvance) {
            // Adds a frame on top of the token's own advance, but stops at lastFrame. With
            // validFrames 100, next 42 becomes 43 and next 99 stays 99.
            if (next < validFrames) next = std::min(lastFrame, next + 1);
            emittedAtFrame = 0;
            lastEmitFrame = -1;
        }
        timeIndex = next;
    }

    // Flush of the last window: up to maxSymbols extra joint steps near the end of the audio, to
    // collect tokens the main loop left there.
    if (a.isLastChunk && maxSymbols >= 1 && tdt.consecutiveBlankLimit >= 1) {
        int t = timeIndex;
        int blankRun = 0;
        const int c = static_cast<int>(view.count) - 1;
        for (int step = 0; step < maxSymbols; ++step) {
            base::checkCancellation();
            mlrt::MultiArray prediction =
                state.predictorOutput ? *state.predictorOutput : runPredictionNetwork(hyp.lastToken.value_or(blankId));
            // Steps cycle through three probe frames, held within the view. With 100 valid frames
            // in a view of 100 and t at 103, the first three steps probe 99, 99 and 98.
            int candidates[3] = {std::min(c, t), std::min(c, lastFrame), std::min(c, std::max(0, validFrames - 2))};
            int frame = candidates[step % 3];
            TdtModelInference::normalizeDecoderProjection(prediction, buffers.decoderStep);
            TdtJointDecision decision = joint(frame);
            float probability = clampProbability(decision.probability);
            int duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
            if (decision.token == blankId) {
                ++blankRun;
            } else {
                // The timestamp follows t, held to lastFrame, rather than the probed frame.
                record(decision.token, std::min(lastFrame, t) + a.globalFrameOffset, probability, duration);
                hyp.lastToken = decision.token;
                lastProcessed = decision.token;
                state.predictorOutput = runPredictionNetwork(decision.token);
                blankRun = 0;
            }
            t = std::min(validFrames, t + std::max(duration, 1));
            // A token resets the run. With a limit of 2, the sequence blank, token, blank, blank
            // stops at the fourth step.
            if (blankRun >= tdt.consecutiveBlankLimit) break;
        }
    }

    // Final state: arrays were updated in place; outputs cached during the
    // call are dropped.
    state.predictorOutput = primed ? std::nullopt : incomingPredictorOutput;
    if (lastProcessed) state.lastToken = lastProcessed;
    const std::set<int>& punctuation = a.punctuationTokenIds ? *a.punctuationTokenIds : defaultPunctuationTokenIds();
    // After punctuation the next window has no cached output and runs the prediction network on
    // that token before its first joint step.
    if (state.lastToken && punctuation.count(*state.lastToken)) state.predictorOutput.reset();
    if (a.isLastChunk) {
        state.timeJump.reset();
    } else {
        // Ending at frame 103 of 100 carries 3. A stop at the token limit can leave a negative
        // value: ending at 90 carries -10.
        state.timeJump = timeIndex - validFrames;
    }

    // The snapshot shares the LSTM arrays with the state, so the next window changes them here
    // too; take a copy() to keep them. Its timeJump is the incoming one, not the value just
    // computed.
    TdtDecoderState snapshot;
    snapshot.hiddenState = state.hiddenState;
    snapshot.cellState = state.cellState;
    snapshot.lastToken = hyp.lastToken;
    snapshot.predictorOutput = primed ? std::nullopt : incomingPredictorOutput;
    snapshot.timeJump = incomingTimeJump;
    hyp.decState = std::move(snapshot);
    return hyp;
}

}  // namespace ossavin
