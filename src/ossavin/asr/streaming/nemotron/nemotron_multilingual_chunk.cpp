/*
 * Decodes one multilingual chunk into tokens, their frames and the following stream state.
 * decodeNemotronMultilingualChunk takes a prefetched encoding or runs the encoder, may start the
 * next chunk's encoder on another thread, and meanwhile searches the frames either one at a time
 * or in speculative windows, depending on which models are loaded. Both searches report tokens
 * through one Emitter, which moves the result, the decoder state and the bias's match state
 * together. The caller's stream state is not written, but a stateful encoder changes its buffers
 * in place, so those are saved first and put back on failure.
 */
#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_chunk.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <future>
#include <system_error>

#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/encoder_cache_manager.h"
#include "ossavin/asr/encoder_decoder/output_reading.h"
#include "ossavin/asr/streaming/nemotron/nemotron_model_io.h"
#include "ossavin/asr/streaming/nemotron/nemotron_silence_gate.h"

namespace ossavin {

namespace {

using mlrt::MultiArray;
using mlrt::MultiArrayDataType;
using nemotron_io::optionsOr;
using nemotron_io::scalarInt;
using Path = NemotronMultilingualDecodePath;

// The prediction-network widths the warm-up feeds; fixed by the model family.
constexpr std::int64_t kDecoderWidth = 640;
// The joint space of the projection and of the batched joint's rows.
constexpr std::int64_t kProjectionWidth = 640;
// Tokens the speculative drain may add at a frame after the hit.
constexpr int kDrainLimit = kNemotronMaxSymbolsPerFrame - 1;

// An equal element count in another shape is copied in flat index order, so the next step gets the
// shape it was started with; [1, 2, 640] and [2, 1, 640] both hold 1280 values. A matching shape
// is returned as the same handle, without a copy.
MultiArray checkedState(const std::optional<MultiArray>& produced, const MultiArray& previous,
                        const std::string& what) {
    if (!produced || produced->count() != previous.count())
        throw ASRError::processingFailed(what + " did not return a state of the expected size");
    if (produced->shape() == previous.shape()) return *produced;
    MultiArray copy(previous.shape(), MultiArrayDataType::Float32);
    for (std::int64_t i = 0; i < produced->count(); ++i) copy.setValue(i, produced->value(i));
    return copy;
}

// Frame t of a [1, D, T] array as [1, D, 1]; the width is the source's own,
// so nothing is written past the destination whatever the metadata says.
MultiArray encoderFrame(const MultiArray& encoded, std::int64_t t) {
    const std::int64_t d = encoded.shape()[1];
    MultiArray out({1, d, 1}, MultiArrayDataType::Float32);
    float* dst = out.dataAs<float>();
    for (std::int64_t i = 0; i < d; ++i) dst[i] = static_cast<float>(encoded.value(mlrt::Shape{0, i, t}));
    return out;
}

// Frame t of a [1, T, P] projection as [1, 1, P].
MultiArray projectionFrame(const MultiArray& projection, std::int64_t t) {
    const std::int64_t p = projection.shape()[2];
    MultiArray out({1, 1, p}, MultiArrayDataType::Float32);
    float* dst = out.dataAs<float>();
    for (std::int64_t i = 0; i < p; ++i) dst[i] = static_cast<float>(projection.value(mlrt::Shape{0, t, i}));
    return out;
}

// The first time step of a [1, H, U] prediction-network output as [1, H, 1].
MultiArray firstDecoderStep(const MultiArray& decoderOut, const std::string& failed) {
    if (decoderOut.rank() != 3 || decoderOut.shape()[0] != 1 || decoderOut.shape()[1] < 1 || decoderOut.shape()[2] < 1)
        throw ASRError::processingFailed(failed);
    return encoderFrame(decoderOut, 0);
}

// The "token" and "token_length" inputs of the prediction network. Reused,
// one pair serves every step of a chunk and only the token is rewritten
// (arrays are handles, so a feature provider built from them sees it).
class TokenInputs {
public:
    explicit TokenInputs(bool reuse) : reuse_(reuse) {}
    // With reuse, the returned array is a handle to the one kept here, so a later call changes the
    // value seen through earlier handles. A prediction must have finished with it before the next
    // token is asked for.
    MultiArray token(std::int64_t value) {
        if (!reuse_) return scalarInt({1, 1}, value);
        if (!token_)
            token_ = scalarInt({1, 1}, value);
        else
            token_->setValue(0, static_cast<double>(value));
        return *token_;
    }
    MultiArray length() {
        if (!reuse_) return scalarInt({1}, 1);
        if (!length_) length_ = scalarInt({1}, 1);
        return *length_;
    }

private:
    bool reuse_;
    std::optional<MultiArray> token_;
    std::optional<MultiArray> length_;
};

// What one step proposes: h and c are the state after the previous token was fed in, and they
// reach the stream only if token is not the blank.
struct Step {
    std::int64_t token = 0;
    MultiArray h;
    MultiArray c;
};

// The messages of a path whose model left out an output it must give: in
// the per-frame loop, and in the speculative route's drain of a hit frame.
struct StepMessages {
    std::string fused;
    std::string decoder;
    std::string joint;
};

// The strings a path cannot need are left empty: fused paths fail as one model, split ones name
// the decoder or the joint. The default branches cover both bareDecoderJoint and speculative,
// which runStep handles alike.
StepMessages stepMessages(Path path, bool drain) {
    if (drain) {
        switch (path) {
            case Path::decoderJointNoEncProj: return {"Drain B3+B1 failed", "", ""};
            case Path::decoderJointArgmax: return {"Drain B2 failed", "", ""};
            case Path::decoderJoint: return {"Drain B1 failed", "", ""};
            default: return {"", "Drain decoder failed", "Drain joint failed"};
        }
    }
    switch (path) {
        case Path::decoderJointNoEncProj: return {"B3+B1 fused decoder_joint_noencproj failed", "", ""};
        case Path::decoderJointArgmax: return {"Triple-fused decoder_joint_argmax failed", "", ""};
        case Path::decoderJoint: return {"Fused decoder_joint failed", "", ""};
        default: return {"", "Decoder failed", "Joint failed"};
    }
}

std::optional<MultiArray> require(const std::optional<MultiArray>& array, const std::string& message) {
    if (!array) throw ASRError::processingFailed(message);
    return array;
}

// Checks the count itself before calling checkedState, so that a wrong size is reported with the
// path's own message; what is left for checkedState is the reshaping.
MultiArray nextState(const std::optional<MultiArray>& produced, const MultiArray& previous,
                     const std::string& message) {
    const MultiArray array = *require(produced, message);
    if (array.count() != previous.count()) throw ASRError::processingFailed(message);
    return checkedState(array, previous, message);
}

// The chosen id of a logits output; every id up to the blank needs a
// score, or the blank could never win.
std::int64_t fromLogits(const std::optional<MultiArray>& logits, std::int64_t blank, const NemotronDecodeBias* bias,
                        const std::string& message) {
    // With a blank id of 4, at least five scores are needed. A missing output is ruled out first,
    // which lets the next line dereference logits.
    if (require(logits, message)->count() <= blank) throw ASRError::processingFailed(message);
    return selectToken(*logits, bias);
}

// One symbol step of `path` from the decoder state (h, c, last token).
// Outputs that are missing, or too short to read, fail the chunk instead of
// being read past their end.
Step runStep(const NemotronMultilingualModels& models, Path path, const MultiArray& encoderStep,
             const std::optional<MultiArray>& projectionStep, const NemotronStreamState& state,
             const NemotronDecodeBias* bias, bool drain, TokenInputs& inputs) {
    // The decoder state is only read here. The caller commits the returned h and c through
    // Emitter::emit, or drops them on blank, so the next frame can start from the same state.
    const MultiArray token = inputs.token(state.lastToken);
    const MultiArray tokenLength = inputs.length();
    const std::int64_t blank = models.config.blankIdx;
    const StepMessages failed = stepMessages(path, drain);
    mlrt::DictionaryFeatureProvider input{
        {"token", token}, {"token_length", tokenLength}, {"h_in", state.hState}, {"c_in", state.cState}};
    switch (path) {
        case Path::decoderJointNoEncProj:
        case Path::decoderJointArgmax:
        case Path::decoderJoint: {
            // This path reads encoder_proj in place of the raw frame, so the caller must have
            // filled projectionStep; the other paths ignore it.
            const bool projected = path == Path::decoderJointNoEncProj;
            const auto& model = projected                          ? models.decoderJointNoEncProj
                                : path == Path::decoderJointArgmax ? models.decoderJointArgmax
                                                                   : models.decoderJoint;
            const auto& options = projected                          ? models.decoderJointNoEncProjPredictionOptions
                                  : path == Path::decoderJointArgmax ? models.decoderJointArgmaxPredictionOptions
                                                                     : models.decoderJointPredictionOptions;
            if (projected)
                input.set("encoder_proj", *projectionStep);
            else
                input.set("encoder", encoderStep);
            auto out = model->prediction(input, optionsOr(options));
            Step step{0, nextState(findArrayOutput(*out, "h_out"), state.hState, failed.fused),
                      nextState(findArrayOutput(*out, "c_out"), state.cState, failed.fused)};
            if (path == Path::decoderJointArgmax) {
                // The fused arg-max has no logits to bias.
                const MultiArray id = *require(findArrayOutput(*out, "token_id"), failed.fused);
                if (id.count() < 1) throw ASRError::processingFailed(failed.fused);
                step.token = static_cast<std::int32_t>(id.value(0));
            } else {
                step.token = fromLogits(findArrayOutput(*out, "logits"), blank, bias, failed.fused);
            }
            return step;
        }
        case Path::bareDecoderJoint:
        case Path::speculative: {
            auto out = models.decoder->prediction(input, optionsOr(models.decoderPredictionOptions));
            const MultiArray decoderOut = *require(findArrayOutput(*out, "decoder_out"), failed.decoder);
            Step step{0, nextState(findArrayOutput(*out, "h_out"), state.hState, failed.decoder),
                      nextState(findArrayOutput(*out, "c_out"), state.cState, failed.decoder)};
            mlrt::DictionaryFeatureProvider jointInput{{"encoder", encoderStep},
                                                       {"decoder", firstDecoderStep(decoderOut, failed.decoder)}};
            auto jointOut = models.joint->prediction(jointInput, optionsOr(models.jointPredictionOptions));
            step.token = fromLogits(findArrayOutput(*jointOut, "logits"), blank, bias, failed.joint);
            return step;
        }
    }
    throw ASRError::processingFailed("No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
}

// The tokens a chunk emits, with their frames, kept in step with the
// decoder state and the bias's match state.
struct Emitter {
    NemotronMultilingualChunkResult& result;
    NemotronStreamState& state;
    std::int64_t frameBase;

    // Called for non-blank tokens only. Ids and frames grow in pairs, and the token is stored with
    // the state from before it is fed in, which is what the next step expects. With a frameBase of
    // 120, a token in chunk frame 4 is recorded at 124.
    void emit(std::int64_t token, std::int64_t frameInChunk, MultiArray h, MultiArray c) {
        result.tokenIds.push_back(token);
        result.tokenFrames.push_back(frameBase + frameInChunk);
        if (result.bias) result.bias->observe(token);
        state.hState = std::move(h);
        state.cState = std::move(c);
        state.lastToken = static_cast<std::int32_t>(token);
    }
};

void decodeFrameByFrame(const NemotronMultilingualModels& models, Path path, const NemotronMultilingualEncoding& enc,
                        Emitter& emitter, bool reuseTokenInputs) {
    TokenInputs inputs(reuseTokenInputs);
    for (std::int64_t t = 0; t < enc.frames(); ++t) {
        const MultiArray encoderStep = encoderFrame(enc.encoded, t);
        std::optional<MultiArray> projectionStep;
        if (path == Path::decoderJointNoEncProj) projectionStep = projectionFrame(*enc.projection, t);
        // Ten tokens without a blank end the frame too; the state they built is kept and carries
        // into the next frame.
        for (int emitted = 0; emitted < kNemotronMaxSymbolsPerFrame; ++emitted) {
            Step step = runStep(models, path, encoderStep, projectionStep, emitter.state, emitter.result.bias.get(),
                                false, inputs);
            if (step.token == models.config.blankIdx) break;  // the step's state is discarded
            emitter.emit(step.token, t, std::move(step.h), std::move(step.c));
        }
    }
}

// The model that finishes a frame after a speculative hit.
Path drainPath(const NemotronMultilingualModels& models, bool biased) {
    // Called after a hit on the speculative route, which is taken only when the projection and the
    // decoder exist, hence no check for either here. With a bias, the arg-max model is put last,
    // since it gives the bias no logits; without one it comes second.
    if (models.decoderJointNoEncProj) return Path::decoderJointNoEncProj;
    if (models.decoderJointArgmax && !biased) return Path::decoderJointArgmax;
    if (models.decoderJoint) return Path::decoderJoint;
    if (models.joint) return Path::bareDecoderJoint;
    if (models.decoderJointArgmax) return Path::decoderJointArgmax;
    throw ASRError::processingFailed("No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
}

// Windows of K frames scored at once against one decoder output; a window
// with no token is skipped whole, a hit is emitted and its frame finished
// with the per-frame models, and the next window starts after it.
void decodeSpeculatively(const NemotronMultilingualModels& models, const NemotronMultilingualEncoding& enc,
                         Emitter& emitter) {
    // Works because a blank leaves the decoder state alone: all frames up to the first token can
    // be scored against the same decoder output. Take 10 frames with K = 4. Frames 0 to 3 are
    // blank, so t becomes 4; frames 4 to 7 hit at index 1, so frame 5 is finished and t becomes 6;
    // frames 6 to 9 are blank and the loop ends. The counters then read three windows, two all
    // blank, one hit.
    const std::int64_t frames = enc.frames();
    // At least 1, or the window would be empty and t would never move.
    const std::int64_t K = std::max<std::int64_t>(1, models.jointNoEncProjBatchedK);
    const std::int64_t blank = models.config.blankIdx;
    const MultiArray& projection = *enc.projection;
    // The copy below uses kProjectionWidth both as the row stride of batch and as the bound for
    // reading projection, so the widths must agree exactly.
    if (projection.shape()[2] != kProjectionWidth)
        throw ASRError::processingFailed("Encoder output encoder_proj is not " + std::to_string(kProjectionWidth) +
                                         " wide");
    auto& counts = emitter.result.speculative;
    TokenInputs inputs(true);
    MultiArray batch({1, K, kProjectionWidth}, MultiArrayDataType::Float32);
    float* rows = batch.dataAs<float>();
    std::int64_t t = 0;
    while (t < frames) {
        const std::int64_t W = std::min(frames - t, K);
        const NemotronStreamState& state = emitter.state;
        mlrt::DictionaryFeatureProvider input{{"token", inputs.token(state.lastToken)},
                                              {"token_length", inputs.length()},
                                              {"h_in", state.hState},
                                              {"c_in", state.cState}};
        auto out = models.decoder->prediction(input, optionsOr(models.decoderPredictionOptions));
        const std::string decoderFailed = "Speculative decoder failed";
        const MultiArray decoderOut = *require(findArrayOutput(*out, "decoder_out"), decoderFailed);
        // The state after the last token is fed in. It is needed only if the window has a hit; an
        // all-blank window drops it and the next one starts from the unchanged state.
        MultiArray h = nextState(findArrayOutput(*out, "h_out"), state.hState, decoderFailed);
        MultiArray c = nextState(findArrayOutput(*out, "c_out"), state.cState, decoderFailed);

        // Rows past the window are zero and never read.
        std::fill(rows, rows + K * kProjectionWidth, 0.0f);
        for (std::int64_t i = 0; i < W; ++i)
            for (std::int64_t p = 0; p < kProjectionWidth; ++p)
                rows[i * kProjectionWidth + p] = static_cast<float>(projection.value(mlrt::Shape{0, t + i, p}));
        mlrt::DictionaryFeatureProvider jointInput{{"encoder_proj", batch},
                                                   {"decoder", firstDecoderStep(decoderOut, decoderFailed)}};
        auto jointOut = models.jointNoEncProjBatched->prediction(
            jointInput, optionsOr(models.jointNoEncProjBatchedPredictionOptions));
        const std::string jointFailed = "Speculative joint_noencproj_batched failed";
        const MultiArray logits = *require(findArrayOutput(*jointOut, "logits"), jointFailed);
        // Rows are wanted for the W frames in use rather than all K, and the last axis must reach
        // past the blank.
        if (logits.rank() != 4 || logits.shape()[0] != 1 || logits.shape()[1] < W || logits.shape()[2] < 1 ||
            logits.shape()[3] <= blank)
            throw ASRError::processingFailed(jointFailed);
        const std::int64_t V = logits.shape()[3];
        std::vector<float> row(static_cast<std::size_t>(V));
        std::optional<std::pair<std::int64_t, std::int64_t>> hit;  // (frame in window, token)
        // Stops at the first token, because the rows after it were scored with a decoder output
        // that this token makes stale.
        for (std::int64_t i = 0; i < W && !hit; ++i) {
            for (std::int64_t v = 0; v < V; ++v)
                row[std::size_t(v)] = static_cast<float>(logits.value(mlrt::Shape{0, i, 0, v}));
            if (const std::int64_t y = selectToken(row, emitter.result.bias.get()); y != blank) hit.emplace(i, y);
        }
        ++counts.windowsTotal;
        if (!hit) {
            ++counts.windowsAllBlank;
            t += W;
            continue;
        }
        ++counts.windowsHitNonBlank;
        const std::int64_t f = t + hit->first;
        // Must come before the drain, whose first step starts from the token and state stored
        // here.
        emitter.emit(hit->second, f, std::move(h), std::move(c));

        const Path path = drainPath(models, emitter.result.bias != nullptr);
        const MultiArray encoderStep = encoderFrame(enc.encoded, f);
        std::optional<MultiArray> projectionStep;
        if (path == Path::decoderJointNoEncProj) projectionStep = projectionFrame(projection, f);
        // The hit was this frame's first token, so nine more bring it to the same limit of ten as
        // the frame-by-frame search.
        for (int drained = 0; drained < kDrainLimit; ++drained) {
            Step step = runStep(models, path, encoderStep, projectionStep, emitter.state, emitter.result.bias.get(),
                                true, inputs);
            if (step.token == blank) break;
            emitter.emit(step.token, f, std::move(step.h), std::move(step.c));
        }
        // Frames of the window after f were not consumed and are scored again with the new decoder
        // state.
        t = f + 1;
    }
}

// Copies of a stateful encoder's buffers, put back when the chunk fails.
class EncoderStateSnapshot {
public:
    // Needs real copies, since a second handle to the same buffer would follow the encoder's
    // writes. With a null state, as on the explicit-cache route, both the copying and restore() do
    // nothing.
    explicit EncoderStateSnapshot(mlrt::State* state) : state_(state) {
        if (!state_) return;
        for (const auto& name : state_->names()) {
            const MultiArray buffer = state_->multiArray(name);
            MultiArray copy(buffer.shape(), buffer.dataType());
            copy.copyFrom(buffer);
            saved_.push_back(std::move(copy));
        }
    }
    // saved_ is matched to names() by position, so the names must come in the same order as at
    // construction. Exceptions are swallowed because callers run this inside a catch block and
    // then rethrow the failure that brought them there.
    void restore() noexcept {
        if (!state_) return;
        try {
            for (std::size_t i = 0; i < saved_.size(); ++i)
                state_->withMultiArray(state_->names()[i], [&](MultiArray& buffer) { buffer.copyFrom(saved_[i]); });
        } catch (...) {}
    }

private:
    mlrt::State* state_;
    std::vector<MultiArray> saved_;
};

// Decides whether the next chunk is too quiet to be worth encoding ahead. A threshold of 0 or less
// turns the test off, so that nothing counts as quiet; an empty chunk is quiet under any positive
// threshold.
bool quietForPrefetch(std::span<const float> samples, float threshold) {
    if (threshold <= 0.0f) return false;
    if (samples.empty()) return true;
    const double rms = NemotronSilenceGate::rms(samples);
    return rms < threshold;
}

}  // namespace

const char* toString(NemotronMultilingualDecodePath path) noexcept {
    switch (path) {
        case Path::decoderJointNoEncProj: return "decoder_joint_noencproj";
        case Path::decoderJointArgmax: return "decoder_joint_argmax";
        case Path::decoderJoint: return "decoder_joint";
        case Path::bareDecoderJoint: return "decoder+joint";
        case Path::speculative: return "joint_noencproj_batched";
    }
    return "?";
}

// On unless told otherwise: an absent variable allows it, while "0", "false" and "no" in any case
// turn it off. The cast to unsigned char is required, as std::tolower is undefined for negative
// char values.
bool NemotronChunkSwitches::speculativeAllowed(const char* value) {
    if (!value) return true;
    std::string lowered(value);
    for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lowered != "0" && lowered != "false" && lowered != "no";
}

// The second switch looks only at presence: setting OSSAVIN_DISABLE_TRIPLE_STAGE to any value, "0"
// included, turns it off. The first one looks at the text.
NemotronChunkSwitches NemotronChunkSwitches::fromEnvironment() {
    return NemotronChunkSwitches{speculativeAllowed(std::getenv("OSSAVIN_ENABLE_SMART_SPECULATIVE")),
                                 std::getenv("OSSAVIN_DISABLE_TRIPLE_STAGE") == nullptr,
                                 tokenInputReuseAllowed(std::getenv("OSSAVIN_DISABLE_TOKEN_PREALLOC"))};
}

// Tries the models in order of preference and gives nothing when none fits. The projection model
// needs an encoder that also returned encoder_proj. With a bias, the arg-max model falls from
// second place to last, behind the ones that return logits; if it is used after all, the bias
// still observes the tokens but cannot change them.
std::optional<Path> chooseDecodePath(const NemotronMultilingualModels& models, bool encoderGaveProjection,
                                     bool biased) {
    if (models.decoderJointNoEncProj && encoderGaveProjection) return Path::decoderJointNoEncProj;
    // The arg-max model returns no logits for a bias to act on.
    if (models.decoderJointArgmax && !biased) return Path::decoderJointArgmax;
    if (models.decoderJoint) return Path::decoderJoint;
    if (models.decoder && models.joint) return Path::bareDecoderJoint;
    if (models.decoderJointArgmax) return Path::decoderJointArgmax;
    return std::nullopt;
}

// A bias does not rule this route out, because the batched joint returns logits for selectToken.
// The decoder is needed on its own, as one of its outputs is shared by a whole window.
bool takesSpeculativeRoute(const NemotronMultilingualModels& models, bool encoderGaveProjection,
                           const NemotronChunkSwitches& switches) {
    return switches.speculative && models.jointNoEncProjBatched && models.decoder && encoderGaveProjection;
}

NemotronMultilingualChunkResult decodeNemotronMultilingualChunk(const NemotronMultilingualModels& models,
                                                                const NemotronStreamState& state,
                                                                const NemotronMultilingualChunkRequest& request) {
    if (!models.encoder || !models.melExtractor.mel || !models.tokenizer) throw ASRError::notInitialized();
    NemotronMultilingualChunkResult result;
    result.next = state;
    if (request.bias) result.bias = request.bias->clone();

    // The prefetched encoding serves only the prompt it was made with.
    EncoderStateSnapshot snapshot(nullptr);
    NemotronMultilingualEncoding encoding;
    const std::uint64_t prepStart = nemotronUptimeNanos();
    // With an encoderState the prefetch is passed over, since the encoder has to run to move that
    // state forward. A prefetch that is used leaves encNanos untouched, no encoder having run for
    // it in this call.
    if (request.prefetched && request.prefetched->promptId == request.promptId && !request.encoderState) {
        encoding = request.prefetched->encoding;
        result.encoderRoute = NemotronEncoderRoute::prefetched;
        result.prepNanos = nemotronUptimeNanos() - prepStart;
    } else {
        snapshot = EncoderStateSnapshot(request.encoderState);
        NemotronEncoderTimes times;
        try {
            encoding = encodeNemotronMultilingualChunk(models, state, request.promptId, request.samples,
                                                       request.encoderState, times);
        } catch (...) {
            snapshot.restore();
            throw;
        }
        result.encoderRoute =
            request.encoderState ? NemotronEncoderRoute::stateful : NemotronEncoderRoute::explicitCaches;
        result.prepNanos = times.prepNanos;
        result.encNanos = times.encNanos;
    }
    // Caches and mel tail now belong to the next chunk; the decoder state follows token by token
    // through the Emitter, and the frame base is set at the end.
    result.next.cacheChannel = encoding.cacheChannel;
    result.next.cacheTime = encoding.cacheTime;
    result.next.cacheLen = encoding.cacheLen;
    result.next.melCache = encoding.melCache;

    // The next chunk's encoder runs beside this chunk's decoding; it is
    // awaited on every exit, since it reads the caller's models.
    std::future<std::optional<NemotronMultilingualEncoding>> prefetch;
    // Declared after prefetch and so destroyed before it, while the future can still be waited on.
    // The explicit wait matters for a worker's future, as only those of std::async are sure to
    // block in their destructor.
    struct AwaitOnExit {
        std::future<std::optional<NemotronMultilingualEncoding>>& future;
        ~AwaitOnExit() {
            if (future.valid()) future.wait();
        }
    } awaitPrefetch{prefetch};
    // Can start this early because the job works from this chunk's encoding, not its tokens. A
    // stateful encoder is excluded: its one state would move ahead before this chunk is known to
    // have succeeded.
    if (request.next && request.switches.prefetch && !request.encoderState && models.prefetchMelExtractor.mel &&
        !quietForPrefetch(*request.next, request.prefetchRmsThreshold)) {
        // Owned copies: the job must not depend on the caller's buffers.
        auto nextSamples = std::make_shared<std::vector<float>>(request.next->begin(), request.next->end());
        const std::int32_t prompt = request.promptId;
        // encoding is captured by value, so the job holds its own handles; models is captured by
        // reference, so this call must not return before the job ends.
        auto job = [&models, encoding, prompt, nextSamples] {
            return prefetchNemotronMultilingualChunk(models, encoding, prompt, *nextSamples);
        };
        try {
            prefetch =
                request.prefetchWorker ? request.prefetchWorker->submit(job) : std::async(std::launch::async, job);
        } catch (const std::system_error& error) {
            // No thread for it: the next chunk runs its own encoder.
            result.prefetchError = error.what();
        }
    }

    try {
        const std::uint64_t decodeStart = nemotronUptimeNanos();
        Emitter emitter{result, result.next, state.absoluteFrameBase};
        if (takesSpeculativeRoute(models, encoding.projection.has_value(), request.switches)) {
            result.path = Path::speculative;
            decodeSpeculatively(models, encoding, emitter);
        } else {
            const auto path = chooseDecodePath(models, encoding.projection.has_value(), request.bias != nullptr);
            if (!path)
                throw ASRError::processingFailed(
                    "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
            result.path = *path;
            decodeFrameByFrame(models, *path, encoding, emitter, request.switches.reuseTokenInputs);
        }
        result.decNanos = nemotronUptimeNanos() - decodeStart;
    } catch (...) {
        // A failure here comes after the encoder has run, so a stateful encoder must be taken back
        // too, or a second try at the chunk would advance it twice.
        snapshot.restore();
        throw;  // the prefetch is awaited by the future's destructor and dropped
    }
    result.encoderFrames = encoding.frames();
    result.next.absoluteFrameBase = state.absoluteFrameBase + result.encoderFrames;

    if (prefetch.valid()) {
        // A failed prefetch is not this chunk's failure: its words are
        // decoded already, and the next chunk runs its own encoder.
        try {
            // get() waits for the job, so this call lasts at least until the next chunk's encoder
            // is done. The promptId is stored alongside because a later chunk with another prompt
            // must not use this encoding.
            if (auto ahead = prefetch.get())
                result.prefetched = NemotronMultilingualPrefetch{std::move(*ahead), request.promptId};
        } catch (const std::exception& error) {
            result.prefetchError = error.what();
        }
    }
    return result;
}

// Runs the decoder once on the tag and returns a copy of the state holding the resulting h and c,
// with the tag as last token. No joint is run, so nothing is emitted, and caches and frame base
// stay the same. Without a decoder, or with outputs missing or wrongly sized, the result is empty;
// an error thrown by the prediction itself passes through.
std::optional<NemotronStreamState> seedWithLanguageTag(const NemotronMultilingualModels& models,
                                                       const NemotronStreamState& state, std::int64_t tagId) {
    if (!models.decoder) return std::nullopt;
    mlrt::DictionaryFeatureProvider input{{"token", scalarInt({1, 1}, tagId)},
                                          {"token_length", scalarInt({1}, 1)},
                                          {"h_in", state.hState},
                                          {"c_in", state.cState}};
    auto out = models.decoder->prediction(input);
    auto h = findArrayOutput(*out, "h_out");
    auto c = findArrayOutput(*out, "c_out");
    if (!h || !c || h->count() != state.hState.count() || c->count() != state.cState.count()) return std::nullopt;
    NemotronStreamState seeded = state;
    seeded.hState = checkedState(h, state.hState, "Decoder");
    seeded.cState = checkedState(c, state.cState, "Decoder");
    seeded.lastToken = static_cast<std::int32_t>(tagId);
    return seeded;
}

// Runs models on made-up inputs and throws the outputs away. Each run has its own attempt, so a
// failure in one does not keep the others from being tried.
void warmupModels(const NemotronMultilingualModels& models, const NemotronStreamState& state, std::int32_t promptId,
                  const AppLogger& logger) {
    if (!models.encoder) return;
    const auto& config = models.config;
    // Every failure is dropped: warm-up only touches the models' code paths.
    auto attempt = [](auto&& body) {
        try {
            body();
        } catch (const std::exception&) {}
    };
    attempt([&] {
        MultiArray mel({1, config.melFeatures, config.totalMelFrames}, MultiArrayDataType::Float32);
        mlrt::DictionaryFeatureProvider input{{"mel", mel},
                                              {"mel_length", scalarInt({1}, config.totalMelFrames)},
                                              {"cache_len", state.cacheLen},
                                              {"prompt_id", scalarInt({1}, promptId)}};
        // A stateful encoder keeps its channel and time caches inside its state, so these two are
        // fed only on the other branch; cache_len is an input for both.
        if (!models.encoder->description().states.empty()) {
            // A throwaway state: the stream's own one stays untouched.
            auto scratch = models.encoder->makeState();
            models.encoder->prediction(input, *scratch);
            return;
        }
        input.set("cache_channel", state.cacheChannel);
        input.set("cache_time", state.cacheTime);
        models.encoder->prediction(input);
    });
    // Built outside attempt because several later runs share them; if they cannot be created, the
    // function returns without the closing log line.
    std::optional<MultiArray> token, tokenLength, encoderStep;
    try {
        token = scalarInt({1, 1}, config.blankIdx);
        tokenLength = scalarInt({1}, 1);
        encoderStep = MultiArray({1, config.encoderDim, 1}, MultiArrayDataType::Float32);
    } catch (const std::exception&) {
        return;
    }
    auto fused = [&](const mlrt::Model& model) {
        attempt([&] {
            model.prediction(mlrt::DictionaryFeatureProvider{{"token", *token},
                                                             {"token_length", *tokenLength},
                                                             {"h_in", state.hState},
                                                             {"c_in", state.cState},
                                                             {"encoder", *encoderStep}});
        });
    };
    if (models.decoderJointArgmax) {
        fused(*models.decoderJointArgmax);
    } else if (models.decoderJoint) {
        fused(*models.decoderJoint);
    } else if (models.decoder && models.joint) {
        attempt([&] {
            models.decoder->prediction(mlrt::DictionaryFeatureProvider{
                {"token", *token}, {"token_length", *tokenLength}, {"h_in", state.hState}, {"c_in", state.cState}});
        });
        attempt([&] {
            models.joint->prediction(mlrt::DictionaryFeatureProvider{
                {"encoder", *encoderStep},
                {"decoder", MultiArray({1, kDecoderWidth, 1}, MultiArrayDataType::Float32)}});
        });
    }
    // The projection is as wide as the decoder output, 640, so kDecoderWidth serves for both
    // arrays.
    if (models.jointNoEncProjBatched)
        attempt([&] {
            mlrt::DictionaryFeatureProvider input{
                {"encoder_proj",
                 MultiArray({1, models.jointNoEncProjBatchedK, kDecoderWidth}, MultiArrayDataType::Float32)},
                {"decoder", MultiArray({1, kDecoderWidth, 1}, MultiArrayDataType::Float32)}};
            models.jointNoEncProjBatched->prediction(input, optionsOr(models.jointNoEncProjBatchedPredictionOptions));
        });
    logger.info("Model warm-up complete");
}

}  // namespace ossavin
