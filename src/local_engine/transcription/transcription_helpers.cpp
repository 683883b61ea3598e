/*
 * Prepares input for the speech package (language, vocabulary terms, trimmed samples, file-length
 * decisions) and turns its token timings back into transcript words. The functions keep no state
 * and can be called in any order. Unusable input mostly yields an empty or false result; a
 * SpeechEngineError is raised only for a single unsupported language and for a file that is too
 * long.
 */
#include "local_engine/transcription/transcription_helpers.h"

#include <chrono>
#include <cmath>
#include <set>
#include <string>

#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "core/models/raw_enum.h"

namespace vantoril::local {

std::optional<ossavin::Language> parakeetLanguage(const std::vector<core::SpeechLanguage>& languages) {
    std::vector<core::SpeechLanguage> distinct;
    for (const auto language : languages) {
        // One automatic entry decides the result, even when an unsupported language stands beside
        // it, so this test comes before any support check.
        if (language == core::SpeechLanguage::automatic) return std::nullopt;
        if (std::find(distinct.begin(), distinct.end(), language) == distinct.end()) distinct.push_back(language);
    }
    // The same language given twice counts as one and goes on; two different ones, or an empty
    // list, leave the choice to the recogniser.
    if (distinct.size() != 1) return std::nullopt;
    const core::SpeechLanguage language = distinct.front();
    if (core::VantorilModels::parakeetV3Languages().contains(language)) {
        // A language the model lists but whose string the package does not recognise falls through
        // to the same error as an unlisted one.
        if (const auto found = ossavin::languageFromString(core::toString(language))) return found;
    }
    throw core::SpeechEngineError::unavailable("Parakeet v3 does not support " +
                                               std::string(core::displayName(language)));
}

namespace {

// NaN needs its own test because NaN < 0 is false and would let it through.
double clampedTime(double seconds) { return std::isnan(seconds) || seconds < 0 ? 0 : seconds; }

}  // namespace

std::vector<core::TranscriptWord> transcriptWords(const std::vector<ossavin::TokenTiming>& timings,
                                                  const core::SpeechModelID& model, double offset) {
    std::vector<core::TranscriptWord> words;
    for (const auto& word : ossavin::buildWordTimings(timings)) {
        core::TranscriptWord out;
        out.text = word.word;
        // The offset is added before clamping: a start of -0.05 with an offset of 10 becomes 9.95,
        // not 10.
        out.startTime = clampedTime(word.startTime + offset);
        out.endTime = clampedTime(word.endTime + offset);
        out.sourceModelID = model;
        words.push_back(std::move(out));
    }
    return words;
}

std::vector<ossavin::CustomVocabularyTerm> customVocabularyTerms(const std::vector<core::VocabularyBiasTerm>& terms) {
    std::vector<ossavin::CustomVocabularyTerm> converted;
    for (const auto& term : terms) {
        if (term.text.empty()) continue;
        std::optional<std::vector<std::string>> aliases;
        if (!term.aliases.empty()) aliases = term.aliases;
        converted.emplace_back(term.text, std::nullopt, std::move(aliases), std::nullopt, std::nullopt, std::nullopt);
    }
    return converted;
}

bool usesDiskBackedFile(std::int64_t frames, double sampleRate) {
    if (frames < 1 || !std::isfinite(sampleRate) || sampleRate <= 0) return false;
    // Computed in double so the product cannot overflow an integer. At 48 kHz, 1440000 frames give
    // exactly 480000 samples and stay in memory; one more frame rounds up to 480001 and goes to
    // disk.
    const double converted = std::ceil(static_cast<double>(frames) * kEngineSampleRate / sampleRate);
    return converted > static_cast<double>(kDiskBackedLimitSamples);
}

void checkFileLength(std::int64_t frames, double sampleRate) {
    // An unusable length or rate passes without an error, so returning normally does not prove
    // that the file holds audio.
    if (frames < 1 || !std::isfinite(sampleRate) || sampleRate <= 0) return;
    if (static_cast<double>(frames) / sampleRate > kLongestFileSeconds)
        throw core::SpeechEngineError::invalidAudio("Audio files longer than 24 hours are not supported");
}

std::optional<std::vector<float>> ShortUtteranceEndpointTrimmer::trim(const std::vector<float>& samples,
                                                                      int sampleRate) {
    if (sampleRate < 1 || samples.empty()) return std::nullopt;
    const auto count = static_cast<std::int64_t>(samples.size());
    if (static_cast<double>(count) / sampleRate > 3.0) return std::nullopt;
    // At 16 kHz a window is 320 samples. The minimum of 1 matters below 50 Hz, where the product
    // truncates to 0 and the loop would never advance.
    const std::int64_t window = std::max<std::int64_t>(1, static_cast<std::int64_t>(sampleRate * 0.02));
    std::optional<std::int64_t> firstVoiced;
    std::int64_t lastVoicedEnd = 0;
    for (std::int64_t begin = 0; begin < count; begin += window) {
        const std::int64_t end = std::min(count, begin + window);
        double sum = 0;
        std::int64_t finite = 0;
        for (std::int64_t i = begin; i < end; ++i) {
            const float s = samples[static_cast<std::size_t>(i)];
            // A single NaN would make the whole window's level NaN and so unvoiced, and an
            // infinity would make it voiced; both are left out of the sum and the divisor.
            if (!std::isfinite(s)) continue;
            sum += static_cast<double>(s) * s;
            ++finite;
        }
        if (finite > 0 && std::sqrt(sum / static_cast<double>(finite)) >= static_cast<double>(0.001f)) {
            // The start is set once while the end moves with each voiced window, so pauses between
            // words stay in.
            if (!firstVoiced) firstVoiced = begin;
            lastVoicedEnd = end;
        }
    }
    if (!firstVoiced) return std::nullopt;
    // At 16 kHz the margins are 1280 and 1920 samples: speech found from 8000 to 16000 keeps 6720
    // to 17920. Near the edges the range is clamped to the buffer.
    const std::int64_t start = *firstVoiced - static_cast<std::int64_t>(sampleRate * 0.08);
    const std::int64_t end = lastVoicedEnd + static_cast<std::int64_t>(sampleRate * 0.12);
    const std::int64_t from = std::max<std::int64_t>(start, 0);
    const std::int64_t to = std::min(end, count);
    if (from == 0 && to == count) return std::nullopt;
    return std::vector<float>(samples.begin() + from, samples.begin() + to);
}

double secondsSince(std::chrono::steady_clock::time_point mark) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - mark).count();
}

}  // namespace vantoril::local
