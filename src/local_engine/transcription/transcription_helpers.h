#pragma once
// Small stateless steps every recognition path of the local engine shares:
// the Parakeet language choice, token timings to transcript words, bias
// terms to the speech package's vocabulary terms, the short-utterance
// trimmer and the in-memory versus disk-backed decision for files.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/models/speech_language.h"
#include "core/models/speech_model_id.h"
#include "core/models/transcript_segment.h"
#include "core/vocabulary/vocabulary_bias_term.h"
#include "ossavin/asr/parakeet/asr_types.h"
#include "ossavin/custom_vocabulary/custom_vocabulary_term.h"
#include "ossavin/shared/token_language_filter.h"

namespace vantoril::local {

// Samples per second of every path inside the engine.
inline constexpr int kEngineSampleRate = 16000;
// Files longer than this many 16 kHz samples are transcribed from a
// disk-backed source instead of one list in memory.
inline constexpr std::int64_t kDiskBackedLimitSamples = 480000;

// The language to hand the Parakeet v3 recogniser: none (automatic) when any
// entry is automatic or when not exactly one distinct language is asked for.
// Throws SpeechEngineError::unavailable for one language the model lacks.
std::optional<ossavin::Language> parakeetLanguage(const std::vector<core::SpeechLanguage>& languages);

// One word per joined token run, shifted by `offset` seconds; negative and
// not-a-number times become 0.
std::vector<core::TranscriptWord> transcriptWords(const std::vector<ossavin::TokenTiming>& timings,
                                                  const core::SpeechModelID& model, double offset);

// Terms with an empty text are dropped; an empty alias list becomes none.
std::vector<ossavin::CustomVocabularyTerm> customVocabularyTerms(const std::vector<core::VocabularyBiasTerm>& terms);

// True when a file of `frames` frames at `sampleRate` exceeds the disk-backed
// limit once converted to 16 kHz; false for an empty file or a rate that is
// not a positive finite number.
bool usesDiskBackedFile(std::int64_t frames, double sampleRate);

// The longest file the engine transcribes: 24 hours.
inline constexpr double kLongestFileSeconds = 24 * 3600;
// Throws SpeechEngineError::invalidAudio when a file announces more than
// kLongestFileSeconds of audio.
void checkFileLength(std::int64_t frames, double sampleRate);

// Cuts the silence around a dictation of at most 3 s, keeping 80 ms before
// the first and 120 ms after the last voiced 20 ms window. Nothing when
// there is nothing to cut (longer, silent or edge-to-edge audio): the
// caller goes on with its own samples rather than a copy of them.
struct ShortUtteranceEndpointTrimmer {
    ShortUtteranceEndpointTrimmer() = delete;
    static std::optional<std::vector<float>> trim(const std::vector<float>& samples, int sampleRate);
};

// Seconds elapsed since a steady-clock mark.
double secondsSince(std::chrono::steady_clock::time_point mark);

}  // namespace vantoril::local
