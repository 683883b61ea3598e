#pragma once
// The service's answer to one upload, kept verbatim in checkpoints, and the
// sum of the usage figures of all uploads of one transcription.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/parse.h"
#include "core/models/speech_language.h"
#include "core/models/transcription_metrics.h"

namespace vantoril::cloud {

// Most entries one answer may list; a longer list is refused (an upload piece
// of a few minutes has a few hundred segments at most).
inline constexpr std::size_t kMaximumResponseSegments = 100'000;
inline constexpr std::size_t kMaximumResponseLanguages = 1'000;

struct OpenAITranscriptionResponse {
    struct Language {
        std::string code;
        friend bool operator==(const Language&, const Language&) = default;
    };
    struct Segment {
        std::string text;
        std::optional<double> start;
        std::optional<double> end;
        std::optional<std::string> speaker;
        friend bool operator==(const Segment&, const Segment&) = default;
    };
    struct Usage {
        struct InputTokenDetails {
            std::optional<std::int64_t> textTokens;
            std::optional<std::int64_t> audioTokens;
            friend bool operator==(const InputTokenDetails&, const InputTokenDetails&) = default;
        };
        std::optional<std::string> type;
        std::optional<double> seconds;
        std::optional<std::int64_t> inputTokens;
        std::optional<InputTokenDetails> inputTokenDetails;
        std::optional<std::int64_t> outputTokens;
        std::optional<std::int64_t> totalTokens;
        friend bool operator==(const Usage&, const Usage&) = default;
    };

    std::string text;
    std::optional<std::vector<Language>> languages;
    std::optional<std::vector<Segment>> segments;
    std::optional<Usage> usage;

    // Strict: a missing "text" or a value of the wrong type throws
    // base::json::DecodingError; unknown keys are ignored, null reads as absent.
    static OpenAITranscriptionResponse fromJSON(const base::json::Value& value);
    // The same from the answer's text, read as a stream (no tree of the whole
    // answer is built). The error's text never quotes the body.
    static OpenAITranscriptionResponse decode(std::string_view body);
    // Absent optional fields are left out, never written as null.
    base::json::Value toJSON() const;

    friend bool operator==(const OpenAITranscriptionResponse&, const OpenAITranscriptionResponse&) = default;
};

class OpenAIProviderUsageAccumulator {
public:
    void add(const std::optional<OpenAITranscriptionResponse::Usage>& usage);
    // Absent when no upload reported usage; the type is "mixed" for differing types.
    std::optional<core::TranscriptionProviderUsage> result() const;

private:
    bool didReceiveUsage_ = false;
    std::set<std::string> types_;
    core::TranscriptionProviderUsage sums_;
};

// A response language code as one of ours: lower-cased with "_" as "-", then
// an exact raw value, then the Chinese aliases, then the first subtag.
std::optional<core::SpeechLanguage> speechLanguage(std::string_view code);

}  // namespace vantoril::cloud
