#pragma once
// Rules that decide whether a Spanish batch transcript drifted between Spanish
// and English, which multilingual model should decode it again, and whether
// that second reading should replace the first. Pure functions of their
// arguments and two fixed word lists; safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/models/speech_language.h"
#include "core/models/speech_model_id.h"

namespace vantoril::core {

enum class DriftFallbackPlan { rerun, skipNotInstalled, skipNotResident };

namespace LanguageDriftFallback {

// Longest audio, in seconds, for which a rerun is attempted (inclusive).
inline constexpr double maximumDuration = 180.0;

// Word and function-word counts of one text.
struct Composition {
    std::int64_t wordCount = 0;
    std::int64_t spanishFunctionCount = 0;
    std::int64_t englishFunctionCount = 0;

    // Spanish or English when that count is larger and at least 3; nothing on
    // a tie or when both are below 3.
    std::optional<SpeechLanguage> majority() const noexcept;
    std::int64_t minorityFunctionCount() const noexcept;

    friend bool operator==(const Composition&, const Composition&) = default;
};

// Tokens are the runs of letters and marks of the lower-cased text; a token
// counts for a language when it is canonically equal to one of its function
// words.
Composition composition(std::string_view text);

// A rerun is worth trying: a confident-enough-to-doubt primary (confidence
// below 0.9), 5 to 180 s of audio and a clear Spanish or English majority.
// Absent or non-finite confidence and non-finite durations answer false.
bool shouldAttempt(std::string_view text, std::optional<double> confidence, double audioDuration);

// The multilingual model for the requested languages: the full model for
// automatic detection, none or several languages; the Latin model for one of
// Spanish, French, German, Italian or Portuguese; nothing otherwise.
std::optional<SpeechModelID> fallbackModel(const std::vector<SpeechLanguage>& languages);

DriftFallbackPlan plan(bool fallbackInstalled, bool fallbackResident) noexcept;

// The fallback's reading replaces the primary one: it kept at least four
// fifths of the words and either reads as the other language (confirmed by the
// single requested language or by the fallback's own detection) or reads as
// the same language with clearly less intrusion of the other one.
bool shouldSwap(std::string_view primaryText, std::string_view fallbackText,
                const std::vector<SpeechLanguage>& fallbackDetectedLanguages,
                const std::vector<SpeechLanguage>& requestedLanguages);

}  // namespace LanguageDriftFallback

}  // namespace vantoril::core
