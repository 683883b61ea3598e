/*
 * Transcribes audio by cutting it at two levels: decodeAll makes windows that end at quiet points,
 * and decodeWindow splits each window's feature frames into passes the decoder can hold. A pass
 * runs the encoder, the firing weights, integrate-and-fire and the decoder in turn, and keeps its
 * token ids, weights and place in frames. Plain text joins the pieces of all passes; timestamps
 * align each pass on its own and shift it to its start. The file overloads resample first and then
 * take the same path.
 */
#include "ossavin/asr/paraformer/paraformer_manager.h"

#include <algorithm>

#include "base/concurrency/cancellation.h"
#include "ossavin/asr/encoder_decoder/output_reading.h"
#include "ossavin/asr/encoder_decoder/quiet_windows.h"
#include "ossavin/asr/encoder_decoder/waveform_features.h"
#include "ossavin/asr/paraformer/paraformer_cif.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/tokenizer.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_converter.h"

namespace ossavin {

using mlrt::MultiArray;
using mlrt::MultiArrayDataType;

namespace {

// Takes a logical position, so callers need not know whether the model's output has gaps between
// its elements.
float linearValue(const MultiArray& array, std::int64_t index) {
    return readFloatAtOffset(array, array.isContiguous() ? index : array.offsetOf(index));
}

// Rows and token slots that are not overwritten later keep this zero as padding.
MultiArray zeros(const mlrt::Shape& shape) {
    MultiArray array(shape, MultiArrayDataType::Float32);
    std::fill_n(array.dataAs<float>(), array.count(), 0.0f);
    return array;
}

}  // namespace

ParaformerManager::ParaformerManager(ParaformerModels models) : models_(std::move(models)) {}

std::shared_ptr<ParaformerManager> ParaformerManager::load(const DownloadContext& context,
                                                           ParaformerPrecision precision,
                                                           const DownloadProgressHandler& progressHandler) {
    return std::make_shared<ParaformerManager>(ParaformerModels::downloadAndLoad(context, precision, progressHandler));
}

std::string ParaformerManager::transcribe(const std::filesystem::path& audioFile) const {
    const auto samples = AudioConverter().resampleAudioFile(audioFile);
    return transcribe(samples);
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(
    const std::filesystem::path& audioFile) const {
    const auto samples = AudioConverter().resampleAudioFile(audioFile);
    return transcribeWithTimestamps(samples);
}

// Pieces of all windows are joined before word boundaries are replaced and the ends trimmed, so a
// cut between windows adds no space of its own.
std::string ParaformerManager::transcribe(std::span<const float> audio) const {
    std::string text;
    for (const auto& window : decodeAll(audio))
        for (const auto& pass : window.passes)
            for (const auto& piece : pieces(pass.tokenIds)) text += piece;
    return Tokenizer::trimHorizontalSpace(Tokenizer::replaceWordBoundaries(text));
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(std::span<const float> audio) const {
    std::vector<TimestampedSegment> segments;
    const auto windows = decodeAll(audio);
    // Passes are counted even when they hold no tokens, so a silent second pass still makes the
    // others use their own stretch.
    const bool single = windows.size() == 1 && windows[0].passes.size() == 1;
    for (const auto& window : windows) {
        for (std::size_t p = 0; p < window.passes.size(); ++p) {
            const auto& pass = window.passes[p];
            std::vector<std::string> kept;
            // Empty pieces are left out before the alignment, and a pass with no piece left yields
            // no segments.
            for (auto& piece : pieces(pass.tokenIds))
                if (!piece.empty()) kept.push_back(std::move(piece));
            if (kept.empty()) continue;
            // One pass aligns against the whole audio; a pass of several
            // aligns against its own stretch and is shifted to its place.
            std::int64_t from = 0;
            std::int64_t to = static_cast<std::int64_t>(audio.size());
            if (!single) {
                from = window.start + pass.firstFrame * ParaformerConfig::featureFrameSamples;
                // The last pass runs to the window's end, so samples beyond its last whole feature
                // frame are still covered.
                to = p + 1 == window.passes.size()
                         ? window.end
                         : window.start + (pass.firstFrame + pass.frames) * ParaformerConfig::featureFrameSamples;
                // A window holds at most 512 × 960 samples, so a second pass, should the
                // preprocessor return more than 512 frames, starts at or after the window's end.
                // Without this limit, to - from could be negative and become a huge length in the
                // cast below.
                from = std::min(from, to);
            }
            // A pass starting at sample 96,000 is shifted by 6 seconds.
            const double offset = static_cast<double>(from) / ParaformerConfig::sampleRate;
            for (auto segment : ParaformerTimestamps::align(
                     kept, pass.alphas,
                     audio.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)))) {
                segment.startTime += offset;
                segment.endTime += offset;
                segments.push_back(std::move(segment));
            }
        }
    }
    return segments;
}

std::vector<std::string> ParaformerManager::pieces(const std::vector<std::int32_t>& ids) const {
    std::vector<std::string> result;
    for (const auto id : ids) {
        // Ids 0, 1 and 2 are the blank, start and end marks and carry no text. An id missing from
        // the vocabulary is skipped too, so the result can be shorter than the input.
        if (id < 3) continue;
        const auto found = models_.vocabulary.find(id);
        if (found != models_.vocabulary.end()) result.push_back(found->second);
    }
    return result;
}

std::vector<ParaformerManager::Window> ParaformerManager::decodeAll(std::span<const float> audio) const {
    std::vector<Window> windows;
    // A window is at most 491,520 samples, and the search covers its last 48,000, which is 50 grid
    // steps. Every window but the last is therefore between 462 and 512 feature frames long. Empty
    // audio gives no windows, and no model is run.
    for (const auto& cut : quietWindows(audio, {ParaformerConfig::windowSamples, ParaformerConfig::windowSearchSamples,
                                                ParaformerConfig::featureFrameSamples})) {
        // Checked here as well as before each pass, so a cancelled job stops before the next
        // window is preprocessed.
        base::checkCancellation();
        windows.push_back({cut.start, cut.end,
                           decodeWindow(audio.subspan(static_cast<std::size_t>(cut.start),
                                                      static_cast<std::size_t>(cut.end - cut.start)))});
    }
    return windows;
}

std::vector<ParaformerManager::Pass> ParaformerManager::decodeWindow(std::span<const float> audio) const {
    const WaveformFeatures front = preprocessWaveform(*models_.preprocessor, audio, ParaformerConfig::waveformScale,
                                                      ParaformerConfig::featureDim, "Paraformer");
    std::vector<Pass> passes;
    // The pass size is the decoder's limit of 512 rows rather than the largest encoder bucket, so
    // only the buckets 128, 256 and 512 come into use here.
    forEachFeaturePass(
        front.frameCount, ParaformerConfig::decoderEncFrames, "ParaformerManager",
        [&](std::int64_t first, std::int64_t L) {
            Pass pass;
            pass.firstFrame = first;
            pass.frames = L;

            // For 300 frames the bucket is 512 and the last 212 rows are zero; speech_lengths
            // tells the encoder the real count.
            const MultiArray speech = paddedFeatureRows(
                front.features, first, L, ParaformerConfig::pickEncoderBucket(L), ParaformerConfig::featureDim);
            const auto encoded = models_.encoder->prediction(
                mlrt::DictionaryFeatureProvider{{"speech", speech}, {"speech_lengths", int32ScalarArray(L)}});
            const MultiArray encOut =
                requiredArrayOutput(*encoded, "enc_out", "Paraformer encoder produced no `enc_out`");
            const auto& encShape = encOut.shape();
            // The strided reads below depend on this check: they use the strides of axes 1 and 2
            // and read L rows of 512 values each.
            if (encShape.size() != 3 || encShape[1] < L || encShape[2] < ParaformerConfig::encoderDim)
                throw ASRError::processingFailed("Paraformer `enc_out` has shape " + shapeText(encShape) +
                                                 "; at least [1, " + std::to_string(L) + ", 512] is needed");

            // The weights are computed from the whole encoder output, padding rows included; only
            // the first L are kept.
            const auto weighted = models_.cifAlphas->prediction(mlrt::DictionaryFeatureProvider{{"enc_out", encOut}});
            const MultiArray alphas =
                requiredArrayOutput(*weighted, "alphas", "Paraformer CifAlphas produced no `alphas`");
            if (alphas.count() < L)
                throw ASRError::processingFailed("Paraformer `alphas` holds " + std::to_string(alphas.count()) +
                                                 " values; " + std::to_string(L) + " are needed");
            // The weights stay with the pass because transcribeWithTimestamps needs them for the
            // alignment after decoding is over.
            pass.alphas.resize(static_cast<std::size_t>(L));
            for (std::int64_t j = 0; j < L; ++j) pass.alphas[static_cast<std::size_t>(j)] = linearValue(alphas, j);

            // These rows hold only the real frames. Both the integration and the decoder input are
            // built from them, so the padding cannot add to an embedding.
            std::vector<std::vector<float>> rows(static_cast<std::size_t>(L),
                                                 std::vector<float>(ParaformerConfig::encoderDim));
            const auto rowStride = encOut.strides()[1];
            const auto columnStride = encOut.strides()[2];
            for (std::int64_t r = 0; r < L; ++r)
                for (std::int64_t c = 0; c < ParaformerConfig::encoderDim; ++c)
                    rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] =
                        readFloatAtOffset(encOut, r * rowStride + c * columnStride);

            auto cif = ParaformerCif::integrateAndFireWithFireFrames(rows, pass.alphas);
            const auto embeddings = static_cast<std::int64_t>(cif.embeds.size());
            // When no token fires, the decoder is not called, but the pass is still recorded with
            // its weights and no ids.
            if (embeddings > 0) {
                // The copy fits because forEachFeaturePass hands out at most 512 frames. The array
                // is filled once and shared by all the decoder calls of this pass.
                MultiArray enc = zeros({1, ParaformerConfig::decoderEncFrames, ParaformerConfig::encoderDim});
                for (std::int64_t r = 0; r < L; ++r)
                    std::copy(rows[static_cast<std::size_t>(r)].begin(), rows[static_cast<std::size_t>(r)].end(),
                              enc.dataAs<float>() + r * ParaformerConfig::encoderDim);
                // The decoder scores at most 128 tokens at once; more embeddings
                // (fast speech) are scored in further calls over the same rows
                // rather than dropped.
                for (std::int64_t firstToken = 0; firstToken < embeddings;
                     firstToken += ParaformerConfig::decoderMaxTokens) {
                    // 300 embeddings are scored as 128, 128 and 44.
                    const auto N = std::min(ParaformerConfig::decoderMaxTokens, embeddings - firstToken);
                    MultiArray acoustic = zeros({1, ParaformerConfig::decoderMaxTokens, ParaformerConfig::encoderDim});
                    for (std::int64_t t = 0; t < N; ++t) {
                        const auto& embedding = cif.embeds[static_cast<std::size_t>(firstToken + t)];
                        std::copy(embedding.begin(), embedding.end(),
                                  acoustic.dataAs<float>() + t * ParaformerConfig::encoderDim);
                    }
                    // enc and ac have fixed, padded sizes, so elen and tn pass on how many of
                    // their rows are real.
                    const auto decoded = models_.decoder->prediction(mlrt::DictionaryFeatureProvider{
                        {"enc", enc}, {"elen", int32ScalarArray(L)}, {"ac", acoustic}, {"tn", int32ScalarArray(N)}});
                    const MultiArray logits =
                        requiredArrayOutput(*decoded, "logits", "Paraformer decoder produced no `logits`");
                    // Only the first N rows are read, since the later ones belong to padding and
                    // would add tokens that never fired.
                    const auto ids = argmaxPositions(logits, N, "Paraformer decoder `logits`");
                    // Groups are appended in firing order, so the id at position i belongs to
                    // embedding i of this pass.
                    pass.tokenIds.insert(pass.tokenIds.end(), ids.begin(), ids.end());
                }
            }
            passes.push_back(std::move(pass));
        });
    return passes;
}

}  // namespace ossavin
