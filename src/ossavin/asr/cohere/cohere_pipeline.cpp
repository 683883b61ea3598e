/*
 * Turns audio samples into text by way of a mel spectrogram, one encoder run per piece and a
 * greedy decoder that is called once per token. decodeWindow does this for a single piece.
 * decodeSplitting calls it, and calls itself on two overlapping halves when the decoder ran out of
 * positions. transcribe and transcribeLong pick the windows, hand them to decodeSplitting and turn
 * the joined token ids into text once, at the very end. The models come from loadModels and are
 * only read here, so the state that changes from step to step lives in local variables.
 */
#include "ossavin/asr/cohere/cohere_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <system_error>

#include "base/concurrency/cancellation.h"
#include "base/text/utf8.h"
#include "ossavin/asr/encoder_decoder/output_reading.h"
#include "ossavin/asr/encoder_decoder/token_stream_merge.h"
#include "ossavin/asr/parakeet/asr_types.h"
#include "ossavin/asr/streaming/tokenizer.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

namespace fs = std::filesystem;
using mlrt::MultiArray;
using mlrt::MultiArrayDataType;

namespace {

// The encoder input has this fixed length, so padOrTruncate brings each spectrum to it. Together
// with kEncoderFrames it gives the ratio used by encoderValidFrames, about 8 mel frames to one
// encoder frame, so the two must change together.
constexpr int kFixedMelFrames = 3500;
constexpr int kEncoderFrames = 438;
// Must match the length of the sequence promptSequence returns: the decoding loop reads prompt
// entries 0 to 9 and keeps predictions from step 9 on.
constexpr int kPromptLength = 10;
constexpr int kWindowSamples = CohereAsrConfig::maxSamples;  // 35 s
constexpr int kWindowStride = 480000;                        // 30 s
// Windows of 560000 samples that start 480000 apart share 80000 samples, which is 5 s.
constexpr int kWindowOverlap = kWindowSamples - kWindowStride;
// Pieces of a window that filled the decoder overlap by 1 s; a piece under
// 4 s is not split again.
constexpr std::size_t kSplitOverlap = 16000;
// Also what ends the recursion in decodeSplitting. A piece of n samples gives halves of about n /
// 2 + 8000, which is shorter than n at this size, so a full window shrinks from 560000 to 288000,
// 152000, 84000 and at last 50000, where splitting stops.
constexpr std::size_t kSmallestSplit = 64000;
// Written into masks that have the cache's element type. That may be Float16, whose largest
// magnitude is 65504, so this value must stay within it. kBanned would not fit, but it only goes
// into the float score vector.
constexpr float kMasked = -10000.0f;
constexpr float kBanned = -1e9f;

const AppLogger& cohereLogger() {
    static const AppLogger instance("CoherePipeline");
    return instance;
}

// The default covers the four-byte types used here, Float32 and Int32. A type of another width
// needs its own case, since fill sizes its memset from this result.
std::size_t elementBytes(MultiArrayDataType type) {
    switch (type) {
        case MultiArrayDataType::Float16: return 2;
        case MultiArrayDataType::Float64: return 8;
        default: return 4;
    }
}

// Zero is all zero bits in each of the float formats, so a contiguous array can be cleared as raw
// memory. With gaps between elements, count times element size would not span the right bytes, so
// such arrays go through setValue one element at a time.
void fill(MultiArray& array, float value) {
    if (value == 0.0f && array.isContiguous()) {
        std::memset(array.data(), 0, static_cast<std::size_t>(array.count()) * elementBytes(array.dataType()));
        return;
    }
    for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(i, value);
}

// Checks for the compiled model first and looks for a package only to give a clearer error. When
// neither exists, the load call is still made and the model runtime reports the failure. The
// error_code overloads keep a file system error from throwing here; it counts as "does not exist".
std::shared_ptr<const mlrt::Model> loadCompiled(const fs::path& compiled, const mlrt::ModelConfiguration& config) {
    std::error_code ec;
    if (!fs::exists(compiled, ec)) {
        fs::path package = compiled;
        package.replace_extension(".mlpackage");
        if (fs::exists(package, ec))
            throw CohereAsrError(
                CohereAsrError::Kind::modelNotFound,
                "compiled model required; packages cannot be compiled on this system: " + package.string());
    }
    return mlrt::Model::load(compiled, config);
}

// Recognises a piece of exactly six characters of the form <0xHH>, in either letter case, and
// returns its byte: "<0xE2>" gives 14 * 16 + 2 = 226. Anything else gives nullopt and is treated
// as ordinary text by the caller.
std::optional<std::uint8_t> parseByteFallback(const std::string& piece) {
    if (piece.size() != 6 || piece[0] != '<' || piece[1] != '0' || piece[2] != 'x' || piece[5] != '>')
        return std::nullopt;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const int high = hex(piece[3]), low = hex(piece[4]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<std::uint8_t>(high * 16 + low);
}

}  // namespace

// The two chains of conditions must stay in step, one for the name of the kind and one for the
// prefix. Their last arm is the fallback, so a new Kind without its own arm would be reported as
// generationFailed. message_ keeps the text without the prefix.
CohereAsrError::CohereAsrError(Kind kind, const std::string& message)
    : base::Error("CohereAsrError",
                  kind == Kind::modelNotFound    ? "modelNotFound"
                  : kind == Kind::encodingFailed ? "encodingFailed"
                  : kind == Kind::decodingFailed ? "decodingFailed"
                  : kind == Kind::invalidInput   ? "invalidInput"
                                                 : "generationFailed",
                  static_cast<int>(kind),
                  std::string(kind == Kind::modelNotFound    ? "Model not found: "
                              : kind == Kind::encodingFailed ? "Encoding failed: "
                              : kind == Kind::decodingFailed ? "Decoding failed: "
                              : kind == Kind::invalidInput   ? "Invalid input: "
                                                             : "Generation failed: ") +
                      message),
      kind_(kind),
      message_(message) {}

// The views point at string literals, so they stay valid for the life of the program.
std::string_view compiledFileName(CohereDecoderVariant variant) noexcept {
    return variant == CohereDecoderVariant::v2 ? "cohere_decoder_cache_external_v2.mlmodelc"
                                               : "cohere_decoder_cache_external.mlmodelc";
}

bool usesStaticSelfMask(CohereDecoderVariant variant) noexcept { return variant == CohereDecoderVariant::v2; }

CoherePipeline::CoherePipeline(CohereMelSpectrogram mel) : mel_(std::move(mel)) {}

CohereLoadedModels CoherePipeline::loadModels(const fs::path& encoderDir, const fs::path& decoderDir,
                                              const fs::path& vocabDir, CohereDecoderVariant variant,
                                              mlrt::ComputeUnits computeUnits) {
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    const fs::path encoderPath = encoderDir / "cohere_encoder.mlmodelc";
    const fs::path decoderPath = decoderDir / compiledFileName(variant);
    std::error_code ec;
    fs::path decoderPackage = decoderPath;
    decoderPackage.replace_extension(".mlpackage");
    // Checked before the encoder is loaded, so a missing decoder fails without that work. A
    // decoder present only as a package passes this test and is refused later by loadCompiled with
    // its own message.
    if (!fs::exists(decoderPath, ec) && !fs::exists(decoderPackage, ec))
        throw CohereAsrError(CohereAsrError::Kind::modelNotFound,
                             "Decoder not found at " + decoderPath.string() +
                                 " (variant: " + (variant == CohereDecoderVariant::v2 ? "v2" : "v1") + ").");
    CohereLoadedModels models;
    models.decoderVariant = variant;
    cohereLogger().info("Loading encoder from " + encoderPath.string());
    models.encoder = loadCompiled(encoderPath, configuration);
    cohereLogger().info("Loading decoder from " + decoderPath.string());
    models.decoder = loadCompiled(decoderPath, configuration);
    // decodeWindow feeds the caches in and reads them back by name, so a decoder without these
    // inputs is turned away here and not at the first decoding step.
    if (!models.decoder->description().input("k_cache_0"))
        throw CohereAsrError(CohereAsrError::Kind::decodingFailed,
                             "Decoder " + decoderPath.string() + " is not cache-external (missing k_cache_0).");
    try {
        const Tokenizer tokenizer(vocabDir / "vocab.json");
        models.vocabulary =
            std::make_shared<const std::unordered_map<std::int64_t, std::string>>(tokenizer.vocabulary());
    } catch (const TokenizerError& error) {
        // Only the two errors about the shape of the JSON content are translated. The other
        // tokenizer errors pass through unchanged.
        if (error.kind() != TokenizerError::Kind::notAnObject && error.kind() != TokenizerError::Kind::nonStringValue)
            throw;
        throw CohereAsrError(CohereAsrError::Kind::modelNotFound, "Invalid vocab.json format");
    }
    cohereLogger().info("Loaded vocabulary with " + std::to_string(models.vocabulary->size()) + " tokens");
    return models;
}

// Scales the real mel length to encoder frames, rounding up so that a partly covered frame still
// counts, then keeps the result between 1 and the encoder's own length. For 1000 of 3500 mel
// frames and 438 encoder frames, 125.14 becomes 126.
int CoherePipeline::encoderValidFrames(int featureLength, std::int64_t encoderSeqLen, int melFrames,
                                       int encoderFrames) {
    const double scaled =
        std::ceil(static_cast<double>(featureLength) * encoderFrames / static_cast<double>(melFrames));
    return static_cast<int>(std::max<double>(1.0, std::min<double>(static_cast<double>(encoderSeqLen), scaled)));
}

void CoherePipeline::applyRepetitionPenalty(std::vector<float>& scores, std::span<const std::int32_t> history,
                                            float penalty) {
    if (penalty == 1.0f || history.empty()) return;
    // The set makes the penalty apply once per distinct token, however often it occurs in the
    // history.
    const std::set<std::int32_t> seen(history.begin(), history.end());
    for (const auto id : seen) {
        if (id < 0 || static_cast<std::size_t>(id) >= scores.size()) continue;
        float& s = scores[static_cast<std::size_t>(id)];
        // Dividing a negative score would raise it, so the sign decides the operation. With a
        // penalty of 1.1, a score of 2.2 falls to 2.0 and a score of -2.0 falls to -2.2.
        s = s >= 0.0f ? s / penalty : s * penalty;
    }
}

// Bans each token that would complete an n-gram already present in the history. The last n - 1
// tokens are the key; wherever they occurred earlier, the token that followed is banned. With n =
// 3 and history 5 7 9 5 7, the key 5 7 matches at the start, so 9 is banned.
void CoherePipeline::applyNoRepeatNgram(std::vector<float>& scores, std::span<const std::int32_t> history, int n) {
    const auto H = static_cast<std::int64_t>(history.size());
    if (n < 1 || H < n - 1) return;
    auto ban = [&](std::int32_t id) {
        if (id >= 0 && static_cast<std::size_t>(id) < scores.size()) scores[static_cast<std::size_t>(id)] = kBanned;
    };
    // With n = 1 the key would be empty and match everywhere, so each token in the history is
    // banned directly.
    if (n == 1) {
        for (const auto id : history) ban(id);
        return;
    }
    const auto key = history.subspan(static_cast<std::size_t>(H - (n - 1)));
    // The bound i + n <= H guarantees that a match has a following token inside the history, which
    // also keeps the key from matching itself at the end.
    for (std::int64_t i = 0; i + n <= H; ++i)
        if (std::equal(key.begin(), key.end(), history.begin() + i)) ban(history[static_cast<std::size_t>(i + n - 1)]);
}

// Byte pieces are held back until a text piece or the end arrives, because one character can be
// spread over several tokens: "<0xC3>" and "<0xA9>" form a single "é" only when repaired together.
// Word boundaries are replaced on the whole string, after the pieces have been joined.
std::string CoherePipeline::convertTokensToText(std::span<const std::int32_t> tokens,
                                                const std::unordered_map<std::int64_t, std::string>& vocabulary) {
    std::string text;
    std::string bytes;
    auto flush = [&] {
        text += base::text::repairUtf8(bytes);
        bytes.clear();
    };
    for (const auto id : tokens) {
        // Skipped tokens do not flush, so bytes on either side of one still join into the same
        // character.
        if (id < CohereAsrConfig::SpecialTokens::pnc) continue;
        const auto found = vocabulary.find(id);
        if (found == vocabulary.end() || found->second.empty() || found->second.starts_with("<|")) continue;
        if (const auto byte = parseByteFallback(found->second)) {
            bytes.push_back(static_cast<char>(*byte));
            continue;
        }
        flush();
        text += found->second;
    }
    flush();
    return Tokenizer::trimHorizontalSpace(Tokenizer::replaceWordBoundaries(text));
}

CoherePipeline::Decoded CoherePipeline::decodeWindow(std::span<const float> audio, const CohereLoadedModels& models,
                                                     CohereAsrConfig::Language language,
                                                     const CohereDecodingOptions& options) const {
    Decoded decoded;
    const auto spectrum = mel_.compute(std::vector<float>(audio.begin(), audio.end()));
    // featureLength counts the real frames among the 3500 and goes to the encoder beside the
    // features, so that padding can be told from audio.
    auto [mel, featureLength] =
        CohereMelSpectrogram::padOrTruncate(spectrum.mel, spectrum.validFrames, kFixedMelFrames);
    if (featureLength < 1)
        throw CohereAsrError(CohereAsrError::Kind::invalidInput, "Audio too short to extract mel features");
    // The copy below indexes numMelBins rows, so a front end set up with fewer bands has to be
    // refused first.
    if (mel.size() < static_cast<std::size_t>(CohereAsrConfig::numMelBins))
        throw CohereAsrError(CohereAsrError::Kind::invalidInput,
                             "the mel front end gives " + std::to_string(mel.size()) + " bands; the encoder takes " +
                                 std::to_string(CohereAsrConfig::numMelBins));

    const auto encoderStart = std::chrono::steady_clock::now();
    MultiArray features({1, CohereAsrConfig::numMelBins, kFixedMelFrames}, MultiArrayDataType::Float32);
    // Each band takes one run of 3500 values, so band b starts at offset b * 3500 of the [1,
    // bands, frames] input.
    for (int b = 0; b < CohereAsrConfig::numMelBins; ++b)
        std::copy_n(mel[static_cast<std::size_t>(b)].begin(), kFixedMelFrames,
                    features.dataAs<float>() + static_cast<std::ptrdiff_t>(b) * kFixedMelFrames);
    MultiArray length({1}, MultiArrayDataType::Int32);
    length.dataAs<std::int32_t>()[0] = featureLength;
    const auto encoded = models.encoder->prediction(
        mlrt::DictionaryFeatureProvider{{"input_features", features}, {"feature_length", length}});
    const MultiArray hidden = arrayOutputOrInvalid(*encoded, "hidden_states");
    if (!hidden.isValid())
        throw CohereAsrError(CohereAsrError::Kind::encodingFailed, "Encoder output missing 'hidden_states'");
    // Axis 1 is the encoder's time axis. Its length sizes the cross-attention mask, so an absent
    // or empty axis cannot be used.
    if (hidden.rank() < 2 || hidden.shape()[1] < 1)
        throw CohereAsrError(CohereAsrError::Kind::encodingFailed,
                             "Encoder output 'hidden_states' has shape " + shapeText(hidden.shape()));
    const std::int64_t S = hidden.shape()[1];
    const int valid = encoderValidFrames(featureLength, S, kFixedMelFrames, kEncoderFrames);
    decoded.encoderSeconds = secondsElapsedSince(encoderStart);

    const auto decoderStart = std::chrono::steady_clock::now();
    const auto* cacheInput = models.decoder->description().input("k_cache_0");
    // The caches take their element type and shape from the decoder's own description, since the
    // two must agree. The fixed values serve when the description lacks the input or gives a shape
    // that is not four-dimensional.
    const MultiArrayDataType cacheType = cacheInput ? cacheInput->dataType : MultiArrayDataType::Float16;
    const mlrt::Shape cacheShape =
        cacheInput && cacheInput->shape.size() == 4
            ? cacheInput->shape
            : mlrt::Shape{1, CohereAsrConfig::numDecoderHeads, CohereAsrConfig::maxSeqLen, CohereAsrConfig::headDim};
    // Fresh zeroed caches for each window, so nothing carries over from an earlier piece or
    // another thread.
    std::vector<MultiArray> keys, values;
    for (int layer = 0; layer < CohereAsrConfig::numDecoderLayers; ++layer) {
        keys.emplace_back(cacheShape, cacheType);
        fill(keys.back(), 0.0f);
        values.emplace_back(cacheShape, cacheType);
        fill(values.back(), 0.0f);
    }
    MultiArray crossMask({1, 1, 1, S}, cacheType);
    // Encoder frames past the valid length come from padding. Masking them keeps the decoder from
    // attending to silence that is not in the audio.
    for (std::int64_t i = 0; i < S; ++i) crossMask.setValue(i, i < std::min<std::int64_t>(S, valid) ? 0.0f : kMasked);

    const auto prompt = CohereAsrConfig::promptSequence(language);
    // The prompt uses up decoder positions too, so the token limit is added to its length before
    // the cap. A limit of 98 or more reaches all 108 positions, and a negative limit counts as 0.
    const int maxLen = std::min(kPromptLength + std::max(options.maxNewTokens, 0), CohereAsrConfig::maxSeqLen);
    const bool staticMask = usesStaticSelfMask(models.decoderVariant);
    std::vector<std::int32_t> history;
    std::int32_t fed = prompt[0];
    bool ended = false;
    int step = 0;
    // Each pass feeds one token at position step. Steps 0 to 8 feed the prompt and only fill the
    // caches, their predictions being dropped. Step 9 feeds the last prompt token and yields the
    // first token of the transcript, which is then fed at step 10, and so on.
    while (true) {
        // Checked once per token, so a cancelled call stops after at most one decoder run.
        base::checkCancellation();
        MultiArray inputId({1, 1}, MultiArrayDataType::Int32);
        inputId.dataAs<std::int32_t>()[0] = fed;
        MultiArray position({1, 1}, MultiArrayDataType::Int32);
        position.dataAs<std::int32_t>()[0] = step;
        // At step 3 the fixed mask has 108 entries, with 0 to 3 open and the rest masked, so the
        // unused cache positions are not attended to. The growing mask has just four entries, all
        // open.
        MultiArray selfMask({1, 1, 1, staticMask ? CohereAsrConfig::maxSeqLen : step + 1}, cacheType);
        for (std::int64_t i = 0; i < selfMask.count(); ++i)
            selfMask.setValue(i, !staticMask || i <= step ? 0.0f : kMasked);

        mlrt::DictionaryFeatureProvider inputs{{"input_id", inputId},
                                               {"position_id", position},
                                               {"attention_mask", selfMask},
                                               {"encoder_hidden_states", hidden},
                                               {"cross_attention_mask", crossMask}};
        for (int layer = 0; layer < CohereAsrConfig::numDecoderLayers; ++layer) {
            inputs.set("k_cache_" + std::to_string(layer), keys[static_cast<std::size_t>(layer)]);
            inputs.set("v_cache_" + std::to_string(layer), values[static_cast<std::size_t>(layer)]);
        }
        const auto result = models.decoder->prediction(inputs);
        const MultiArray logits = arrayOutputOrInvalid(*result, "logits");
        if (!logits.isValid() || logits.count() < 1)
            throw CohereAsrError(CohereAsrError::Kind::decodingFailed, "Decoder output missing 'logits'");
        std::vector<float> scores(static_cast<std::size_t>(logits.count()));
        const bool contiguous = logits.isContiguous();
        // The scores are copied into a plain vector because the adjustments below modify them. A
        // strided output needs its real offset worked out for each element.
        for (std::int64_t i = 0; i < logits.count(); ++i)
            scores[static_cast<std::size_t>(i)] = readFloatAtOffset(logits, contiguous ? i : logits.offsetOf(i));
        applyRepetitionPenalty(scores, history, options.repetitionPenalty);
        applyNoRepeatNgram(scores, history, options.noRepeatNgram);
        const auto best = argmaxScores(std::span<const float>(scores));
        if (!best) throw CohereAsrError(CohereAsrError::Kind::decodingFailed, "Decoder produced only NaN logits");
        const auto prediction = static_cast<std::int32_t>(*best);
        history.push_back(fed);
        if (step >= kPromptLength - 1) {
            // Tested before the push, so the end token never enters the result.
            if (prediction == CohereAsrConfig::SpecialTokens::eosToken) {
                ended = true;
                break;
            }
            decoded.tokens.push_back(prediction);
        }
        // The decoder keeps no state between calls: the caches it returns under the "_out" names
        // become the inputs of the next step. Losing one would make later steps forget earlier
        // tokens, so a missing output is an error.
        for (int layer = 0; layer < CohereAsrConfig::numDecoderLayers; ++layer) {
            MultiArray key = arrayOutputOrInvalid(*result, "k_cache_" + std::to_string(layer) + "_out");
            MultiArray value = arrayOutputOrInvalid(*result, "v_cache_" + std::to_string(layer) + "_out");
            if (!key.isValid() || !value.isValid())
                throw CohereAsrError(CohereAsrError::Kind::decodingFailed,
                                     "Missing updated cache for layer " + std::to_string(layer));
            keys[static_cast<std::size_t>(layer)] = std::move(key);
            values[static_cast<std::size_t>(layer)] = std::move(value);
        }
        if (++step == maxLen) break;
        // During the prompt the next token is fixed whatever the decoder predicted. After it, the
        // prediction is fed back.
        fed = step < kPromptLength ? prompt[static_cast<std::size_t>(step)] : prediction;
    }
    // Only the decoder's own limit cuts words off; a smaller cap is the caller's.
    decoded.filledDecoder = !ended && maxLen == CohereAsrConfig::maxSeqLen;
    decoded.decoderSeconds = secondsElapsedSince(decoderStart);
    return decoded;
}

void CoherePipeline::decodeSplitting(std::span<const float> audio, const CohereLoadedModels& models,
                                     CohereAsrConfig::Language language, const CohereDecodingOptions& options,
                                     CohereTranscriptionResult& result, std::optional<Decoded> decoded) const {
    // A decode handed in by the caller was already counted there, so only one made here adds to
    // decodedPieces.
    if (!decoded) {
        decoded = decodeWindow(audio, models, language, options);
        ++result.decodedPieces;
    }
    result.encoderSeconds += decoded->encoderSeconds;
    result.decoderSeconds += decoded->decoderSeconds;
    if (!decoded->filledDecoder) {
        result.tokenIds = std::move(decoded->tokens);
        return;
    }
    if (audio.size() < kSmallestSplit) {
        ++result.truncatedWindows;
        cohereLogger().warning("A " + std::to_string(audio.size()) +
                               "-sample piece filled the decoder; its last words may be missing");
        result.tokenIds = std::move(decoded->tokens);
        return;
    }
    // Both halves reach 8000 samples past the middle, so a word at the cut is whole in at least
    // one of them if it is short enough. For 560000 samples the first half is 0 to 288000 and the
    // second 272000 to 560000.
    const std::size_t middle = audio.size() / 2;
    const auto first = audio.first(middle + kSplitOverlap / 2);
    const auto second = audio.subspan(middle - kSplitOverlap / 2);
    // Each half gets its own result because decodeSplitting assigns tokenIds, while the times and
    // counts add up.
    CohereTranscriptionResult firstPart, secondPart;
    decodeSplitting(first, models, language, options, firstPart);
    decodeSplitting(second, models, language, options, secondPart);
    TokenStreamMergeOptions merge;
    // The share of the second half that repeats the first, here 16000 / 288000 or about 0.056 for
    // a full window. It is taken from the later piece, whose start holds the overlap.
    merge.suffixOverlapFraction = static_cast<double>(kSplitOverlap) / static_cast<double>(second.size());
    result.tokenIds = mergeTokenStreams(firstPart.tokenIds, secondPart.tokenIds, merge);
    result.encoderSeconds += firstPart.encoderSeconds + secondPart.encoderSeconds;
    result.decoderSeconds += firstPart.decoderSeconds + secondPart.decoderSeconds;
    result.truncatedWindows += firstPart.truncatedWindows + secondPart.truncatedWindows;
    result.decodedPieces += firstPart.decodedPieces + secondPart.decodedPieces;
}

CohereTranscriptionResult CoherePipeline::transcribe(std::span<const float> audio, const CohereLoadedModels& models,
                                                     CohereAsrConfig::Language language,
                                                     const CohereDecodingOptions& options) const {
    const auto start = std::chrono::steady_clock::now();
    CohereTranscriptionResult result;
    // The whole audio goes in, so the mel front end sees all of it before padOrTruncate keeps the
    // first 3500 frames.
    Decoded decoded = decodeWindow(audio, models, language, options);
    result.decodedPieces = 1;
    const auto window = audio.first(std::min<std::size_t>(audio.size(), kWindowSamples));
    // A window that filled the decoder is split into halves; its own decode
    // is the split's first step unless longer audio set the mel statistics,
    // in which case the window alone is decoded once more.
    if (!decoded.filledDecoder || window.size() == audio.size())
        decodeSplitting(window, models, language, options, result, std::move(decoded));
    else
        decodeSplitting(window, models, language, options, result);
    result.text = convertTokensToText(result.tokenIds, *models.vocabulary);
    result.totalSeconds = secondsElapsedSince(start);
    return result;
}

CohereTranscriptionResult CoherePipeline::transcribeLong(std::span<const float> audio, const CohereLoadedModels& models,
                                                         CohereAsrConfig::Language language,
                                                         const CohereDecodingOptions& options) const {
    // Audio that fits one window needs no joining and takes the simpler path.
    if (audio.size() <= static_cast<std::size_t>(kWindowSamples)) return transcribe(audio, models, language, options);
    const auto start = std::chrono::steady_clock::now();
    CohereTranscriptionResult result;
    // For 1200000 samples the windows start at 0, 480000 and 960000, the last one holding 240000.
    // The loop goes on only while audio remains past the current window, so the next start lies
    // inside the audio and the next window is longer than the 80000-sample overlap.
    for (std::size_t s = 0;; s += kWindowStride) {
        const auto window = audio.subspan(s, std::min<std::size_t>(kWindowSamples, audio.size() - s));
        CohereTranscriptionResult part;
        decodeSplitting(window, models, language, options, part);
        TokenStreamMergeOptions merge;
        // Uses the actual window length, because a shorter last window has a larger share of
        // overlap: 80000 / 240000 is a third, against a seventh for a full window.
        merge.suffixOverlapFraction = static_cast<double>(kWindowOverlap) / static_cast<double>(window.size());
        result.tokenIds = mergeTokenStreams(result.tokenIds, part.tokenIds, merge);
        result.encoderSeconds += part.encoderSeconds;
        result.decoderSeconds += part.decoderSeconds;
        result.truncatedWindows += part.truncatedWindows;
        result.decodedPieces += part.decodedPieces;
        if (s + kWindowSamples >= audio.size()) break;
    }
    // Converted once from the joined ids, so a character whose byte tokens meet at a window border
    // is still assembled whole.
    result.text = convertTokensToText(result.tokenIds, *models.vocabulary);
    result.totalSeconds = secondsElapsedSince(start);
    return result;
}

}  // namespace ossavin
