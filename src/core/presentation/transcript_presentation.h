#pragma once
// Turns an engine's transcript into the text the user receives for a mode:
// the per-mode instruction prompt, replacement of spoken phrases by the user's
// aliases, and the white-space tidying each mode wants. Pure functions; they
// never fail. Functions over results change only text fields: raw text,
// model, languages, words and metrics are copied, and each segment keeps its
// id, times, speaker and source model.

#include <string>
#include <string_view>
#include <vector>

#include "core/models/transcription_mode.h"
#include "core/models/transcription_result.h"
#include "core/vocabulary/transcript_alias.h"

namespace vantoril::core {

struct TranscriptPresentation {
    TranscriptPresentation() = delete;

    struct TextMatches {
        std::string text;
        // One alias per replacement, in text order.
        std::vector<TranscriptAlias> matched;
    };

    struct ResultMatches {
        TranscriptionResult result;
        // Matches in the result's text only; segments are rewritten too but
        // their matches are not reported.
        std::vector<TranscriptAlias> matched;
    };

    static std::string_view prompt(TranscriptionMode mode);

    // Trims white space at both ends; dictation and notes also collapse every
    // inner run of white space (line breaks included) to one space.
    static std::string format(std::string_view text, TranscriptionMode mode);
    static TranscriptionResult format(const TranscriptionResult& result, TranscriptionMode mode);

    // Whole-word, case- and accent-insensitive replacement, greedy from the
    // left; at each position the alias with more words wins, then the one
    // given earlier. Text outside replaced spans is copied unchanged.
    static std::string applyAliases(std::string_view text, const std::vector<TranscriptAlias>& aliases);
    static TranscriptionResult applyAliases(const TranscriptionResult& result,
                                            const std::vector<TranscriptAlias>& aliases);
    static TextMatches applyAliasesReportingMatches(std::string_view text, const std::vector<TranscriptAlias>& aliases);
    static ResultMatches applyAliasesReportingMatches(const TranscriptionResult& result,
                                                      const std::vector<TranscriptAlias>& aliases);

    // Aliases first, then formatting for the mode.
    static TranscriptionResult present(const TranscriptionResult& result, TranscriptionMode mode,
                                       const std::vector<TranscriptAlias>& aliases);
};

}  // namespace vantoril::core
