// One audio window through preprocessor, encoder and the TDT decoder, and the
// recovery of windows that hold speech but decode to nothing.

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/concurrency/cancellation.h"
#include "base/format/fixed_format.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/parakeet/asr_manager.h"
#include "ossavin/asr/parakeet/tdt_decoder_v2.h"
#include "ossavin/asr/parakeet/tdt_decoder_v3.h"

namespace ossavin {

namespace {

// Rounds up, so a partly filled last frame counts: 20000 samples give (20000 + 1279) / 1280 = 16
// frames, and 0 samples give 0.
std::int64_t ceilFrames(std::int64_t samples) {
    return (samples + AsrManager::frameSamples - 1) / AsrManager::frameSamples;
}

std::string joinedSorted(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// The samples become the audio input's storage: a copy would fault in a
// fresh page per 4 KiB of audio, on the path a dictation waits on. The
// runtime only reads its inputs, so the shared window stays as it is.
std::shared_ptr<mlrt::DictionaryFeatureProvider> preparePreprocessorInput(const AsrManager::WindowSamples& samples,
                                                                          std::optional<std::int64_t> actualLength) {
    const auto n = static_cast<std::int64_t>(samples->size());
    // The cast only satisfies the untyped pointer that wrap takes. The shared pointer built from
    // it points at the floats but shares ownership of the whole vector, so the samples live as
    // long as the array does.
    void* storage = const_cast<float*>(samples->data());
    // An empty window has no storage to wrap, so it gets an array of its own with a zero-length
    // second dimension.
    mlrt::MultiArray audio = n > 0 ? mlrt::MultiArray::wrap(std::shared_ptr<void>(samples, storage),
                                                            static_cast<std::size_t>(n) * sizeof(float), {1, n},
                                                            mlrt::MultiArrayDataType::Float32, {n, 1})
                                   : mlrt::MultiArray({1, 0}, mlrt::MultiArrayDataType::Float32);
    mlrt::MultiArray length({1}, mlrt::MultiArrayDataType::Int32);
    // Without an actual length the whole array is declared as audio, zero fill included; the
    // preprocessorFull policy relies on this.
    length.dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(actualLength.value_or(n));
    auto provider = std::make_shared<mlrt::DictionaryFeatureProvider>();
    provider->set("audio_signal", audio);
    provider->set("audio_length", length);
    return provider;
}

// Gathers the encoder's inputs by the names its description lists. The preprocessor output is
// passed on untouched if it has them all; otherwise a new provider is filled from it, with the
// preprocessor's own input as second choice. A name found in neither raises processingFailed.
std::shared_ptr<const mlrt::FeatureProvider> prepareEncoderInput(
    const mlrt::Model& encoder, const std::shared_ptr<mlrt::DictionaryFeatureProvider>& preprocessorOutput,
    const mlrt::FeatureProvider& originalInput) {
    std::vector<std::string> names;
    for (const auto& input : encoder.description().inputs) names.push_back(input.name);
    bool complete = std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        return preprocessorOutput->featureValue(name).has_value();
    });
    if (complete) return preprocessorOutput;
    auto provider = std::make_shared<mlrt::DictionaryFeatureProvider>();
    for (const std::string& name : names) {
        if (auto value = preprocessorOutput->featureValue(name)) {
            provider->set(name, value->multiArrayValue());
        } else if (auto fallback = originalInput.featureValue(name)) {
            provider->set(name, fallback->multiArrayValue());
        } else {
            throw ASRError::processingFailed("Missing required encoder input: " + name +
                                             ". Available inputs: " + joinedSorted(preprocessorOutput->featureNames()) +
                                             ", " + "fallback inputs: " + joinedSorted(originalInput.featureNames()));
        }
    }
    return provider;
}

// The encoder input with "mel_length" set to every mel frame of the window.
std::shared_ptr<const mlrt::FeatureProvider> declaringFullMelLength(
    const std::shared_ptr<const mlrt::FeatureProvider>& input) {
    // The input is handed back unchanged if either feature is absent or the mel array is not
    // three-dimensional, so the policy then has no effect on the encoder.
    auto mel = input->featureValue("mel");
    auto melLength = input->featureValue("mel_length");
    if (!mel || !melLength || mel->multiArrayValue().rank() != 3) return input;
    const mlrt::MultiArray& lengthArray = melLength->multiArrayValue();
    // A new array takes the full length, because the existing one still belongs to the provider it
    // came from.
    mlrt::MultiArray full(lengthArray.shape(), lengthArray.dataType());
    // The last dimension of the mel array is taken as its frame count.
    full.setValue(std::int64_t{0}, static_cast<double>(mel->multiArrayValue().shape().back()));
    auto provider = std::make_shared<mlrt::DictionaryFeatureProvider>();
    for (const std::string& name : input->featureNames())
        provider->set(name, input->featureValue(name)->multiArrayValue());
    // Has to come after the loop, which also copies the old mel_length.
    provider->set("mel_length", full);
    return provider;
}

}  // namespace

// Returns the samples with the length to declare for them. 20000 samples grow to 16 frames, 20480.
// The largest whole-frame length in a window is 187 * 1280 = 239360, so anything above that stays
// as it is: the next step, 240640, would exceed 240000.
std::pair<std::vector<float>, std::int64_t> AsrManager::frameAlignedAudio(std::vector<float> samples,
                                                                          bool allowAlignment) {
    const auto n = static_cast<std::int64_t>(samples.size());
    const std::int64_t m = ceilFrames(n) * frameSamples;
    if (allowAlignment && m > n && m <= modelWindowSamples) {
        samples.resize(static_cast<std::size_t>(m), 0.0f);
        return {std::move(samples), m};
    }
    return {std::move(samples), n};
}

// Asks whether an empty result would be suspicious: at least 32000 samples (2 s at 16 kHz) with an
// RMS of 0.003 or more. Only the declared length is measured, as zero fill would dilute the level:
// 32000 samples at RMS 0.005 averaged over 240000 would come out near 0.0018 and miss the
// threshold.
bool AsrManager::shouldRecoverEmptyDecode(std::span<const float> samples, std::int64_t actualLength) {
    const std::int64_t n = std::min(static_cast<std::int64_t>(samples.size()), actualLength);
    if (n < 32000) return false;
    double sum = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        float square = samples[static_cast<std::size_t>(i)] * samples[static_cast<std::size_t>(i)];
        // Summed in double, so small squares are not lost against a large running total.
        sum += static_cast<double>(square);
    }
    double rms = std::sqrt(sum / static_cast<double>(n));
    return rms >= static_cast<double>(0.003f);
}

bool AsrManager::recoveryIsCredible(const TdtHypothesis& hypothesis) {
    if (hypothesis.ySequence.size() < 2 || hypothesis.tokenConfidences.empty()) return false;
    float sum = 0;
    for (float c : hypothesis.tokenConfidences) sum += c;
    return sum / static_cast<float>(hypothesis.tokenConfidences.size()) >= 0.7f;
}

// Runs the models in sequence and advances decoderState in place, so a caller that may need to
// retry has to copy the state first. Missing models raise notInitialized, and missing encoder
// outputs raise processingFailed.
AsrManager::InferenceResult AsrManager::runInference(WindowSamples samples, InferenceLengthPolicy policy,
                                                     TdtDecoderState& decoderState,
                                                     const InferenceArguments& arguments) {
    const auto count = static_cast<std::int64_t>(samples->size());
    const std::int64_t a = arguments.originalLength.value_or(count);
    std::int64_t effective = a;
    if (policy.contains(InferenceLengthPolicy::trimmedTail)) {
        // Takes 3200 samples off the end, but not below 32000, then rounds down to whole frames.
        // For a = 40000 that is 36800, then 28 frames or 35840 samples; for a = 33000 the floor
        // applies and 32000, exactly 25 frames, remain. The recovery path requires a to be at
        // least 32000, so keep does not exceed a there.
        const std::int64_t keep = std::max<std::int64_t>(a - 3200, 32000) / frameSamples * frameSamples;
        if (keep < count) {
            // The shared window stays whole for the other attempts.
            auto trimmed = std::make_shared<std::vector<float>>(*samples);
            std::fill(trimmed->begin() + keep, trimmed->begin() + std::min(a, count), 0.0f);
            samples = std::move(trimmed);
        }
        effective = keep;
    }
    // Holding this pointer for the whole call keeps the models and vocabulary alive and
    // consistent, even if another thread installs a different set while a prediction runs.
    const std::shared_ptr<const Loaded> loaded = snapshot();
    const bool fullPreprocessor = policy.contains(InferenceLengthPolicy::preprocessorFull);
    // Under preprocessorFull the trimmed length is not declared to the preprocessor. A combined
    // policy still silences the tail and limits the frames to decode.
    auto preprocessorInput =
        preparePreprocessorInput(samples, fullPreprocessor ? std::nullopt : std::optional(effective));
    if (!loaded->models || !loaded->models->preprocessor) throw ASRError::notInitialized();
    const AsrModels& models = *loaded->models;

    const mlrt::PredictionOptions options;
    base::checkCancellation();
    auto preprocessorOutput = models.preprocessor->prediction(*preprocessorInput, options);
    // Stands as the final output when the model set has no separate encoder; the preprocessor must
    // then supply the encoder features itself.
    std::shared_ptr<const mlrt::FeatureProvider> encoderOutput = preprocessorOutput;
    if (models.encoder) {
        auto encoderInput = prepareEncoderInput(*models.encoder, preprocessorOutput, *preprocessorInput);
        // Changes only the length the encoder is told; the preprocessor has already run with its
        // own audio_length.
        if (policy.contains(InferenceLengthPolicy::encoderFull)) encoderInput = declaringFullMelLength(encoderInput);
        // Cancellation is looked at before each of the two predictions, so a cancelled call does
        // not start the next one.
        base::checkCancellation();
        encoderOutput = models.encoder->prediction(*encoderInput, options);
    }
    auto encoder = encoderOutput->featureValue("encoder");
    if (!encoder) throw ASRError::processingFailed("Invalid encoder output");
    auto encoderLength = encoderOutput->featureValue("encoder_length");
    if (!encoderLength) throw ASRError::processingFailed("Invalid encoder output length");
    const int encoderSequenceLength = static_cast<int>(encoderLength->multiArrayValue().value(0));

    int validFrames;
    // A trimmed attempt ignores the caller's frame count, which describes the untrimmed audio.
    // With 35840 samples kept, 28 frames are valid.
    if (policy.contains(InferenceLengthPolicy::trimmedTail))
        validFrames = static_cast<int>(ceilFrames(effective));
    else
        validFrames = arguments.actualAudioFrames.value_or(static_cast<int>(ceilFrames(a)));

    // decodeWindow dereferences both models without checking them again.
    if (!models.decoder || !models.joint) throw ASRError::notInitialized();
    TdtHypothesis hypothesis =
        decodeWindow(*loaded, encoder->multiArrayValue(), encoderSequenceLength, validFrames, decoderState, arguments);
    return {std::move(hypothesis), encoderSequenceLength};
}

// Works on a copy of the configuration, since config_ is constant and the loaded version decides
// the blank id and encoder width. A blank id from another version would make the decoder misread
// which output means no token.
TdtHypothesis AsrManager::decodeWindow(const Loaded& loaded, const mlrt::MultiArray& encoderOutput,
                                       int encoderSequenceLength, int validFrames, TdtDecoderState& decoderState,
                                       const InferenceArguments& arguments) {
    const AsrModels& models = *loaded.models;
    ASRConfig adapted = config_;
    if (adapted.tdtConfig.blankId != blankIdOf(models.version)) adapted.tdtConfig.blankId = blankIdOf(models.version);
    if (adapted.encoderHiddenSize != encoderHiddenSizeOf(models.version))
        adapted.encoderHiddenSize = encoderHiddenSizeOf(models.version);

    TdtDecodeArguments args;
    args.encoderSequenceLength = encoderSequenceLength;
    args.actualAudioFrames = validFrames;
    args.contextFrameAdjustment = arguments.contextFrameAdjustment;
    args.isLastChunk = arguments.isLastChunk;
    args.globalFrameOffset = arguments.globalFrameOffset;
    // A pointer into the loaded set, not a copy. It stays valid because runInference holds the
    // snapshot until decoding returns.
    args.punctuationTokenIds = &loaded.punctuationTokenIds;
    args.emitTokensAfterGlobalFrame = arguments.emitTokensAfterGlobalFrame;
    args.initialTimeIndexOverride = arguments.initialTimeIndexOverride;

    switch (models.version) {
        // Only this version passes language and vocabulary to the decoder. For the others a
        // language hint is logged and otherwise has no effect.
        case AsrModelVersion::v3:
            args.language = arguments.language;
            args.vocabulary = &loaded.vocabulary;
            break;
        case AsrModelVersion::tdtJa:
            if (arguments.language)
                logger_.debug(
                    "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic only; "
                    "Japanese output is always kept.");
            break;
        case AsrModelVersion::v2:
        case AsrModelVersion::tdtCtc110m:
            if (arguments.language)
                logger_.debug(std::string("Ignoring `language` hint: script filtering requires the v3 joint decoder; "
                                          "loaded model is ") +
                              toString(models.version) + ".");
            // TdtDecoderV2 serves here only to derive the configuration; the decoding itself goes
            // through TdtDecoderV3 for these versions too.
            adapted = TdtDecoderV2(adapted).config;
            break;
    }
    TdtDecoderV3 decoder(adapted);
    return decoder.decodeWithTimings(encoderOutput, *models.decoder, *models.joint, decoderState, args);
}

// Tries the policies in list order and stops at the first credible result, so their order decides
// which one wins. Each try is a further pass through all the models. If none is credible, the
// state and the empty result of the ordinary attempt stay in place.
bool AsrManager::recoverEmptyDecode(const WindowSamples& samples, std::int64_t decodeLength,
                                    const TdtDecoderState& snapshotState, TdtDecoderState& decoderState,
                                    const InferenceArguments& arguments, InferenceResult& result) {
    for (const InferenceLengthPolicy& policy : emptyDecodeRecoveryPolicies()) {
        // Every attempt needs its own copy, because runInference advances the state it is given
        // and a rejected attempt must not influence the next.
        TdtDecoderState attemptState = snapshotState.copy();
        InferenceResult attempt = runInference(samples, policy, attemptState, arguments);
        if (!recoveryIsCredible(attempt.hypothesis)) continue;
        // Samples are converted to seconds at 16 kHz, so a decodeLength of 40000 is logged as 2.5
        // s.
        logger_.info("Empty decode of " + base::format::sprintf("%.1f", static_cast<double>(decodeLength) / 16000.0) +
                     " s of speech recovered with the " + policy.description() +
                     " length policy (#909): " + std::to_string(attempt.hypothesis.ySequence.size()) + " tokens");
        // State and result are replaced together, so the next window continues from the decode
        // that produced these tokens.
        decoderState = std::move(attemptState);
        result = std::move(attempt);
        return true;
    }
    return false;
}

AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(std::vector<float> samples,
                                                                      TdtDecoderState& decoderState,
                                                                      const InferenceArguments& arguments) {
    const WindowSamples window = std::make_shared<const std::vector<float>>(std::move(samples));
    const std::int64_t a = arguments.originalLength.value_or(static_cast<std::int64_t>(window->size()));
    std::optional<TdtDecoderState> snapshotState;
    // Copied before the first attempt changes the state, and only when recovery could follow,
    // which spares other windows the copy.
    if (modelVersion() == AsrModelVersion::v3 && shouldRecoverEmptyDecode(*window, a))
        snapshotState = decoderState.copy();
    InferenceResult result = runInference(window, {}, decoderState, arguments);
    const bool empty = result.hypothesis.ySequence.empty() && result.hypothesis.suppressedTokens.empty();
    // The return value can be ignored: result and decoderState are overwritten only on success, so
    // result is the right one to return either way.
    if (empty && snapshotState) recoverEmptyDecode(window, a, *snapshotState, decoderState, arguments, result);
    return result;
}

}  // namespace ossavin
