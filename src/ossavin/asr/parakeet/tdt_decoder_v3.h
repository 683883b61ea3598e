#pragma once
// Greedy token-and-duration transducer decoding of one encoder window.
//
// Per window the decoder runs the joint network once per visited encoder
// frame and the prediction network (LSTM) once per non-blank token; it
// carries the LSTM state between windows in the caller's TdtDecoderState,
// may hold back tokens before a global frame (reported as suppressed), may
// keep the output in a language's script, and drains the last window with a
// short flush. Model inputs and outputs are allocated once per window.
//
// A decoder value, its prediction options and a decoder state must not be
// used by two calls at the same time; parallel windows use their own.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "mlrt/model/model.h"
#include "ossavin/asr/parakeet/asr_types.h"
#include "ossavin/asr/parakeet/tdt_decoder_state.h"
#include "ossavin/asr/parakeet/tdt_model_inference.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/token_language_filter.h"

namespace ossavin {

struct TdtDecodeArguments {
    int encoderSequenceLength = 0;  // valid frames reported by the encoder
    int actualAudioFrames = 0;      // frames of real audio (not padding)
    int contextFrameAdjustment = 0;
    bool isLastChunk = false;
    int globalFrameOffset = 0;
    std::optional<Language> language = std::nullopt;
    const Vocabulary* vocabulary = nullptr;
    const std::set<int>* punctuationTokenIds = nullptr;  // default {7883, 7956, 8020}
    std::optional<int> emitTokensAfterGlobalFrame = std::nullopt;
    std::optional<int> initialTimeIndexOverride = std::nullopt;
};

class TdtDecoderV3 {
public:
    explicit TdtDecoderV3(ASRConfig config) : logger_("TDT"), config_(std::move(config)) {}

    const ASRConfig& config() const noexcept { return config_; }

    // Decodes one window. `decoderState` is read and written (see the class
    // comment). Throws ASRError::processingFailed for malformed model outputs,
    // base::CancellationError when the current task is cancelled, and model
    // errors unchanged; the state may then already be modified.
    TdtHypothesis decodeWithTimings(const mlrt::MultiArray& encoderOutput, const mlrt::Model& decoderModel,
                                    const mlrt::Model& jointModel, TdtDecoderState& decoderState,
                                    const TdtDecodeArguments& arguments);

    // The 44 ids of the multilingual vocabulary that French output swaps for
    // the best Latin top-K candidate.
    static const std::unordered_set<int>& englishBlocklistIds();
    static const std::set<int>& defaultPunctuationTokenIds();

    // A probability made safe: non-finite -> 0, at most 1, not >= 0 -> 0.
    static float clampProbability(float value) noexcept;

    // Keeps `label` in the language's script using the top-K candidates.
    static void tokenLanguageFilter(int& label, float& score, const std::optional<std::vector<int>>& topKIds,
                                    const std::optional<std::vector<float>>& topKLogits,
                                    const std::optional<Language>& language, const Vocabulary* vocabulary, int blankId);
    // Replaces a blocklisted label by the best Latin top-K candidate.
    static void applyEnglishBlocklist(int& label, float& score, const std::vector<int>& topKIds,
                                      const std::vector<float>& topKLogits, const Vocabulary& vocabulary, int blankId);

private:
    AppLogger logger_;
    ASRConfig config_;
    TdtModelInference modelInference_;
};

}  // namespace ossavin
