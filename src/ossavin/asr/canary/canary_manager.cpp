/*
 * Turns speech samples into text with a chain of models. Audio longer than one window is cut into
 * overlapping windows; each is encoded, decoded greedily into token ids and merged into one
 * stream, which is turned into text at the end. encode pads a window to a fixed size and returns
 * the encoder frames with a mask, and greedyDecode feeds both to the decoder on every step. The
 * methods that transcribe are const and keep their working buffers local to the call.
 */
#include "ossavin/asr/canary/canary_manager.h"

#include <algorithm>
#include <regex>

#include "base/concurrency/cancellation.h"
#include "ossavin/asr/canary/canary_config.h"
#include "ossavin/asr/encoder_decoder/output_reading.h"
#include "ossavin/asr/encoder_decoder/token_stream_merge.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_converter.h"

namespace ossavin {

using mlrt::MultiArray;
using mlrt::MultiArrayDataType;

namespace {

// A borrowed span read through the source interface.
class SpanAudioSampleSource final : public AudioSampleSource {
public:
    // Holds only a view, so the caller's samples must outlive this object.
    explicit SpanAudioSampleSource(std::span<const float> samples) : samples_(samples) {}
    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    // Copies what exists from offset on and leaves the rest of destination untouched, so callers
    // that need silence there must zero it first.
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        offset = std::max<std::int64_t>(offset, 0);
        const std::int64_t available = sampleCount() - offset;
        if (count <= 0 || available <= 0) return;
        std::copy_n(samples_.begin() + offset, std::min(count, available), destination);
    }

private:
    std::span<const float> samples_;
};

// The last dimension of `input_ids` fixes how many positions greedyDecode works with. A missing
// input or a dimension that is not positive falls back to 128, and more than 4096 throws.
std::int64_t declaredDecoderLength(const mlrt::Model& decoder) {
    const auto* input = decoder.description().input("input_ids");
    if (!input || input->shape.empty() || input->shape.back() <= 0) return CanaryConfig::maxDecoderSteps;
    const std::int64_t length = input->shape.back();
    if (length > CanaryConfig::maxDeclaredDecoderSteps)
        throw ASRError::processingFailed("Canary decoder declares " + std::to_string(length) + " positions; at most " +
                                         std::to_string(CanaryConfig::maxDeclaredDecoderSteps) + " are supported");
    return length;
}

// Refuses a [1, rows, columns, ...] output smaller than what will be read.
void requireAtLeast(const MultiArray& array, std::int64_t rows, std::int64_t columns, const std::string& what) {
    // Larger dimensions pass, since the readers take a fixed corner through the strides. Smaller
    // ones must stop here, because those reads do not check the shape again.
    const auto& shape = array.shape();
    if (shape.size() < 3 || shape[0] < 1 || shape[1] < rows || shape[2] < columns)
        throw ASRError::processingFailed("Canary " + what + " has shape " + shapeText(shape) + "; at least [1, " +
                                         std::to_string(rows) + ", " + std::to_string(columns) + "] is needed");
}

std::int64_t firstInteger(const MultiArray& array, std::int64_t fallback) {
    if (!array.isValid() || array.count() < 1) return fallback;
    return static_cast<std::int64_t>(array.value(0));
}

}  // namespace

// decoderLength_ reads the member models_, not the moved-from parameter, so models_ has to be
// declared before it in the class.
CanaryManager::CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt)
    : models_(std::move(models)), prompt_(std::move(prompt)), decoderLength_(declaredDecoderLength(*models_.decoder)) {}

std::shared_ptr<CanaryManager> CanaryManager::load(const DownloadContext& context, CanaryPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
    auto models = CanaryModels::downloadAndLoad(context, precision, progressHandler);
    // Managers made here always use the English prompt; another prompt has to go through the
    // constructor.
    return std::make_shared<CanaryManager>(std::move(models),
                                           std::vector<std::int32_t>(CanaryConfig::promptEnTranscribePnc.begin(),
                                                                     CanaryConfig::promptEnTranscribePnc.end()));
}

std::string CanaryManager::transcribe(std::span<const float> audio) const {
    return detokenize(transcribeTokens(audio));
}

std::string CanaryManager::transcribe(const std::filesystem::path& audioFile) const {
    // Only this overload resamples. The others take samples as they come, so those must already be
    // at 16 kHz.
    const auto samples = AudioConverter().resampleAudioFile(audioFile);
    return transcribe(samples);
}

std::string CanaryManager::transcribe(const AudioSampleSource& source) const {
    return detokenize(transcribeTokens(source));
}

std::vector<std::int32_t> CanaryManager::transcribeTokens(std::span<const float> audio) const {
    // A clip that fits one window skips the source wrapper and the copy into a window buffer.
    if (audio.size() <= static_cast<std::size_t>(CanaryConfig::maxSamples)) return transcribeWindow(audio);
    return transcribeTokens(SpanAudioSampleSource(audio));
}

// Windows start 192000 samples apart and hold up to 240000, so neighbours share 48000. For 500000
// samples they start at 0, 192000 and 384000, and the last holds 116000.
std::vector<std::int32_t> CanaryManager::transcribeTokens(const AudioSampleSource& source) const {
    // A negative count is taken as 0, which keeps the window size below from going negative. An
    // empty source still runs one window of silence.
    const std::int64_t total = std::max<std::int64_t>(0, source.sampleCount());
    std::vector<float> window;
    std::vector<std::int32_t> stream;
    for (std::int64_t start = 0;; start += CanaryConfig::windowStride) {
        base::checkCancellation();
        const std::int64_t count = std::min<std::int64_t>(total - start, CanaryConfig::maxSamples);
        // Zeroed again each round, so a source that copies fewer samples than asked leaves silence
        // and not the previous window's audio.
        window.assign(static_cast<std::size_t>(count), 0.0f);
        source.copySamples(window.data(), start, count);
        const auto tokens = transcribeWindow(window);
        if (start == 0 && total <= CanaryConfig::maxSamples) return tokens;
        TokenStreamMergeOptions merge;
        merge.windowTokens = 32;
        merge.minMatch = 4;
        // The share of this window that repeats the one before: 48000 / 240000 = 0.2 for a full
        // window, 48000 / 116000 ≈ 0.41 for a short last one. It stays below 1, because another
        // window starts only when more than 48000 samples remain from its start.
        merge.suffixOverlapFraction =
            static_cast<double>(CanaryConfig::chunkOverlapSamples) / static_cast<double>(count);
        stream = mergeTokenStreams(stream, tokens, merge);
        if (start + CanaryConfig::maxSamples >= total) break;
    }
    return stream;
}

std::vector<std::int32_t> CanaryManager::transcribeWindow(std::span<const float> audio) const {
    return greedyDecode(encode(audio));
}

CanaryManager::DecoderContext CanaryManager::encode(std::span<const float> audio) const {
    // Both transcribeTokens overloads stay within the window, so audio is cut here only when it
    // comes by another way.
    if (audio.size() > static_cast<std::size_t>(CanaryConfig::maxSamples)) {
        AppLogger("CanaryManager")
            .warning("Audio " + std::to_string(audio.size()) + " samples > 15 s window; truncating to " +
                     std::to_string(CanaryConfig::maxSamples));
        audio = audio.first(CanaryConfig::maxSamples);
    }
    MultiArray signal({1, CanaryConfig::maxSamples}, MultiArrayDataType::Float32);
    std::fill_n(signal.dataAs<float>(), CanaryConfig::maxSamples, 0.0f);
    std::copy(audio.begin(), audio.end(), signal.dataAs<float>());
    MultiArray length({1}, MultiArrayDataType::Int32);
    // The length before padding, so the preprocessor can tell audio from the zeros that fill the
    // window.
    length.dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(audio.size());

    const auto preprocessed = models_.preprocessor->prediction(
        mlrt::DictionaryFeatureProvider{{"audio_signal", signal}, {"audio_length", length}});
    const MultiArray mel = arrayOutputOrInvalid(*preprocessed, "processed");
    const MultiArray melLength = arrayOutputOrInvalid(*preprocessed, "processed_length");
    if (!mel.isValid() || !melLength.isValid() || melLength.count() < 1)
        throw ASRError::processingFailed("Canary preprocessor produced no `processed`");

    // The encoder gets a fresh Int32 length, whatever element type the preprocessor used for its
    // own.
    MultiArray featuresLength({1}, MultiArrayDataType::Int32);
    featuresLength.dataAs<std::int32_t>()[0] = static_cast<std::int32_t>(firstInteger(melLength, 0));
    const auto encoded = models_.encoder->prediction(
        mlrt::DictionaryFeatureProvider{{"features", mel}, {"features_length", featuresLength}});
    const MultiArray encoder = arrayOutputOrInvalid(*encoded, "encoder");
    if (!encoder.isValid()) throw ASRError::processingFailed("Canary encoder produced no `encoder`");
    requireAtLeast(encoder, CanaryConfig::encoderHidden, CanaryConfig::encoderFrames, "encoder output");
    // A missing or empty length counts as a full window of 188 frames.
    const std::int64_t encoderLength =
        firstInteger(arrayOutputOrInvalid(*encoded, "encoder_length"), CanaryConfig::encoderFrames);

    // Frames before channels for the decoder, read through the strides.
    DecoderContext context{
        MultiArray({1, CanaryConfig::encoderFrames, CanaryConfig::encoderHidden}, MultiArrayDataType::Float32),
        MultiArray({1, CanaryConfig::encoderFrames}, MultiArrayDataType::Float32)};
    float* embeddings = context.embeddings.dataAs<float>();
    const auto channelStride = encoder.strides()[1];
    const auto frameStride = encoder.strides()[2];
    // The encoder gives [1, channels, frames], so this transposes: channel 5 of frame 2 lands at 2
    // · 1024 + 5 = 2053.
    for (std::int64_t t = 0; t < CanaryConfig::encoderFrames; ++t)
        for (std::int64_t c = 0; c < CanaryConfig::encoderHidden; ++c)
            embeddings[t * CanaryConfig::encoderHidden + c] =
                readFloatAtOffset(encoder, c * channelStride + t * frameStride);
    // A reported length of 100 gives 100 ones and 88 zeros. At least one frame stays unmasked even
    // when the length is 0, and lengths past 188 are cut to the frames copied.
    const std::int64_t valid = std::clamp<std::int64_t>(encoderLength, 1, CanaryConfig::encoderFrames);
    float* mask = context.mask.dataAs<float>();
    for (std::int64_t t = 0; t < CanaryConfig::encoderFrames; ++t) mask[t] = t < valid ? 1.0f : 0.0f;
    return context;
}

// Picks the best token at each step until the end token or a full sequence. The tensors keep
// length L throughout and the mask marks the filled positions. The result leaves out the prompt
// and the end token; with 128 positions and a 10-token prompt it holds at most 118 tokens.
std::vector<std::int32_t> CanaryManager::greedyDecode(const DecoderContext& context) const {
    const std::int64_t L = decoderLength_;
    MultiArray ids({1, L}, MultiArrayDataType::Int32);
    MultiArray decoderMask({1, L}, MultiArrayDataType::Float32);
    std::fill_n(ids.dataAs<std::int32_t>(), L, 0);
    std::fill_n(decoderMask.dataAs<float>(), L, 0.0f);
    const auto promptCount = std::min<std::int64_t>(L, static_cast<std::int64_t>(prompt_.size()));
    for (std::int64_t i = 0; i < promptCount; ++i) {
        ids.dataAs<std::int32_t>()[i] = prompt_[static_cast<std::size_t>(i)];
        decoderMask.dataAs<float>()[i] = 1.0f;
    }
    std::int64_t p = promptCount;
    std::vector<std::int32_t> tokens;
    // Each step reads the state at p − 1 and writes position p, so it needs at least one prompt
    // token and one free position.
    if (p >= L || p == 0) return tokens;

    MultiArray hidden({1, CanaryConfig::encoderHidden}, MultiArrayDataType::Float32);
    while (true) {
        // Checked on each step, as one window can take over a hundred decoder runs.
        base::checkCancellation();
        const auto decoded =
            models_.decoder->prediction(mlrt::DictionaryFeatureProvider{{"input_ids", ids},
                                                                        {"decoder_mask", decoderMask},
                                                                        {"encoder_embeddings", context.embeddings},
                                                                        {"encoder_mask", context.mask}});
        const MultiArray states = arrayOutputOrInvalid(*decoded, "decoder");
        if (!states.isValid()) throw ASRError::processingFailed("Canary decoder produced no `decoder`");
        requireAtLeast(states, p, CanaryConfig::encoderHidden, "decoder output");
        // The state of the last filled position predicts the next token: after a 10-token prompt,
        // row 9 gives the token for position 10.
        const auto positionOffset = (p - 1) * states.strides()[1];
        const auto channelStride = states.strides()[2];
        for (std::int64_t c = 0; c < CanaryConfig::encoderHidden; ++c)
            hidden.dataAs<float>()[c] = readFloatAtOffset(states, positionOffset + c * channelStride);

        const auto projected = models_.projection->prediction(mlrt::DictionaryFeatureProvider{{"hidden", hidden}});
        const MultiArray logits = arrayOutputOrInvalid(*projected, "logits");
        if (!logits.isValid()) throw ASRError::processingFailed("Canary projection produced no `logits`");
        const auto best = argmaxScores(logits);
        if (!best) throw ASRError::processingFailed("Canary projection produced no usable `logits` (all NaN)");
        // The index of the best score is itself the token id.
        const auto token = static_cast<std::int32_t>(*best);
        if (token == CanaryConfig::eosId) break;
        tokens.push_back(token);
        // The token and its mask go in together, so the next run reads the position as filled.
        ids.dataAs<std::int32_t>()[p] = token;
        decoderMask.dataAs<float>()[p] = 1.0f;
        // The token that fills the last position is kept, though no decoder run follows it.
        if (++p == L) break;
    }
    return tokens;
}

std::string CanaryManager::detokenize(std::span<const std::int32_t> tokens) const {
    std::string text;
    // Ids the tokenizer has no piece for are skipped.
    for (const auto id : tokens)
        if (const auto piece = models_.tokenizer->piece(id)) text += *piece;
    text = Tokenizer::trimHorizontalSpace(Tokenizer::replaceWordBoundaries(text));
    static const std::regex special(R"(<\|[^|]*\|>)");
    // Markers such as <|en|> are removed after the pieces are joined, so one split over several
    // pieces still matches. In "<|en|> hello" this leaves a leading space, which is why the text
    // is trimmed a second time.
    text = std::regex_replace(text, special, "");
    return Tokenizer::trimHorizontalSpace(std::move(text));
}

}  // namespace ossavin
