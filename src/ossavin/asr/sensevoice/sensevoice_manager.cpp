/*
 * Turns audio samples or an audio file into text by cutting the audio into windows, computing
 * feature frames for each, scoring them with the encoder and keeping the best token ids by a
 * greedy CTC pass. transcribeDetailed drives the windows, decodeWindow handles one of them, and
 * collapse reduces the ids of a single encoder pass. The pieces of all windows are joined into one
 * raw string before splitTags separates tags from words, so tags written in the middle by later
 * windows are removed as well.
 */
#include "ossavin/asr/sensevoice/sensevoice_manager.h"

#include <algorithm>
#include <array>

#include "base/concurrency/cancellation.h"
#include "ossavin/asr/encoder_decoder/output_reading.h"
#include "ossavin/asr/encoder_decoder/quiet_windows.h"
#include "ossavin/asr/encoder_decoder/waveform_features.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/tokenizer.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_converter.h"

namespace ossavin {

using mlrt::MultiArray;
using mlrt::MultiArrayDataType;

namespace {

// Calls match(begin, nameBegin, nameEnd, end) for every "<|name|>" where
// name holds no "|", left to right without overlap.
template <class Match>
void forEachTag(const std::string& text, Match match) {
    std::size_t i = 0;
    while ((i = text.find("<|", i)) != std::string::npos) {
        const std::size_t bar = text.find('|', i + 2);
        // The first bar after the opening must be followed at once by ">", so "<|a|b|>" is no tag.
        // The size test keeps a bar at the very end of the text from being read past.
        if (bar != std::string::npos && bar + 1 < text.size() && text[bar + 1] == '>') {
            match(i, i + 2, bar, bar + 2);
            i = bar + 2;
        } else {
            // Moves on by one character only, so that a tag starting inside a failed opening is
            // still found: in "<|<|en|>" the try at 0 fails and the one at 2 matches "en".
            ++i;
        }
    }
}

}  // namespace

// Both codes are stored unchecked and go unchanged into every encoder call as "language" and
// "textnorm".
SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm)
    : models_(std::move(models)), language_(language), textNorm_(textNorm) {}

std::shared_ptr<SenseVoiceManager> SenseVoiceManager::load(const DownloadContext& context,
                                                           SenseVoiceEncoderPrecision precision,
                                                           const DownloadProgressHandler& progressHandler) {
    return std::make_shared<SenseVoiceManager>(SenseVoiceModels::downloadAndLoad(context, precision, progressHandler),
                                               SenseVoiceConfig::defaultLanguage, SenseVoiceConfig::defaultTextNorm);
}

std::string SenseVoiceManager::transcribe(std::span<const float> audio) const { return transcribeDetailed(audio).text; }

std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioFile) const {
    const auto samples = AudioConverter().resampleAudioFile(audioFile);
    return transcribe(samples);
}

std::vector<std::int32_t> SenseVoiceManager::collapse(const std::vector<std::int32_t>& ids) {
    std::vector<std::int32_t> kept;
    // Minus one stands for no previous id, so the first id is not taken for a repeat.
    std::int32_t previous = -1;
    for (const auto id : ids) {
        if (id != SenseVoiceConfig::blankId && id != previous) kept.push_back(id);
        // Updated for blanks too, which is what lets a blank separate two equal tokens: with b as
        // the blank, 5 5 b 5 7 gives 5 5 7. Updating only on kept ids would give 5 7.
        previous = id;
    }
    return kept;
}

SenseVoiceTranscription SenseVoiceManager::splitTags(const std::string& rawText) {
    SenseVoiceTranscription result;
    std::string text;
    std::size_t copied = 0;
    forEachTag(rawText, [&](std::size_t begin, std::size_t nameBegin, std::size_t nameEnd, std::size_t end) {
        result.tags.push_back(rawText.substr(nameBegin, nameEnd - nameBegin));
        // Copies the stretch between the previous tag and this one; the text after the last tag is
        // appended once the walk is over.
        text.append(rawText, copied, begin - copied);
        copied = end;
    });
    text.append(rawText, copied, std::string::npos);
    const auto first = text.find_first_not_of(" \t");
    // Text that is empty or only spaces and tabs has no first character to keep, and must not
    // reach substr with npos.
    result.text = first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \t") - first + 1);

    static const std::array<std::string_view, 6> languages{"zh", "en", "yue", "ja", "ko", "nospeech"};
    // The first tag in output order that is in the list wins, so tags "Speech", "en" give "en".
    // Without a listed tag the fallback below takes the first tag whatever it is, and without tags
    // language stays unset.
    for (const auto& tag : result.tags)
        if (std::find(languages.begin(), languages.end(), tag) != languages.end()) {
            result.language = tag;
            break;
        }
    if (!result.language && !result.tags.empty()) result.language = result.tags.front();
    return result;
}

SenseVoiceTranscription SenseVoiceManager::transcribeDetailed(std::span<const float> audio) const {
    std::string raw;
    for (const auto& cut : quietWindows(audio, {SenseVoiceConfig::windowSamples, SenseVoiceConfig::windowSearchSamples,
                                                SenseVoiceConfig::featureFrameSamples})) {
        // Checked before each window, the first included; a window already being decoded runs to
        // its end.
        base::checkCancellation();
        const auto ids = decodeWindow(
            audio.subspan(static_cast<std::size_t>(cut.start), static_cast<std::size_t>(cut.end - cut.start)));
        for (const auto id : ids) {
            // An id without a vocabulary entry adds nothing to the text and is not an error.
            const auto found = models_.vocabulary.find(id);
            if (found != models_.vocabulary.end()) raw += found->second;
        }
    }
    // Word boundary marks are replaced on the joined string, so a piece at the start of a later
    // window is treated like one inside a window.
    raw = Tokenizer::trimHorizontalSpace(Tokenizer::replaceWordBoundaries(raw));
    return splitTags(raw);
}

std::vector<std::int32_t> SenseVoiceManager::decodeWindow(std::span<const float> audio) const {
    const WaveformFeatures front = preprocessWaveform(*models_.preprocessor, audio, SenseVoiceConfig::waveformScale,
                                                      SenseVoiceConfig::featureDim, "SenseVoice");
    std::vector<std::int32_t> kept;
    forEachFeaturePass(
        front.frameCount, SenseVoiceConfig::maxFrames, "SenseVoiceManager", [&](std::int64_t first, std::int64_t L) {
            // The pass's L rows are padded to the size pickBucket chooses, while "speech_lengths"
            // below still carries the true L.
            const MultiArray speech = paddedFeatureRows(front.features, first, L, SenseVoiceConfig::pickBucket(L),
                                                        SenseVoiceConfig::featureDim);
            const auto encoded =
                models_.encoder->prediction(mlrt::DictionaryFeatureProvider{{"speech", speech},
                                                                            {"speech_lengths", int32ScalarArray(L)},
                                                                            {"language", int32ScalarArray(language_)},
                                                                            {"textnorm", int32ScalarArray(textNorm_)}});
            const MultiArray logits =
                requiredArrayOutput(*encoded, "ctc_logits", "SenseVoice encoder produced no `ctc_logits`");
            if (logits.shape().size() != 3)
                throw ASRError::processingFailed("SenseVoice `ctc_logits` has shape " + shapeText(logits.shape()));
            // The encoder answers for the query tokens as well as the L real rows. Positions past
            // that sum come from padding and are left unread, and the minimum keeps the count
            // within the array.
            const std::int64_t positions = std::min(logits.shape()[1], L + SenseVoiceConfig::numQueryTokens);
            // Each pass is collapsed by itself, so an id that ends one pass and starts the next is
            // kept twice.
            const auto passKept = collapse(argmaxPositions(logits, positions, "SenseVoice `ctc_logits`"));
            kept.insert(kept.end(), passKept.begin(), passKept.end());
        });
    return kept;
}

}  // namespace ossavin
