#pragma once
// Removes English hesitation sounds (um, uh and their drawn-out forms, erm,
// ehm) from transcripts and repairs the text around each: the spaces and
// commas that framed the filler go with it, one space is put back where two
// words would touch, and a sentence that began with the filler gets its next
// letter capitalised. Fillers in all capitals (possible abbreviations) and
// fillers between matching quotes (being talked about) stay.
//
// Pure functions, safe from any thread.

#include <string>
#include <string_view>

#include "core/models/transcription_result.h"

namespace vantoril::core {

struct TranscriptFillerCleanup {
    std::string text;
    int removedFillers = 0;

    friend bool operator==(const TranscriptFillerCleanup&, const TranscriptFillerCleanup&) = default;
};

struct TranscriptionFillerCleanup {
    TranscriptionResult transcription;
    // Removed from the text plus removed from every segment's text.
    int removedFillers = 0;

    friend bool operator==(const TranscriptionFillerCleanup&, const TranscriptionFillerCleanup&) = default;
};

struct TranscriptFillerCleaner {
    TranscriptFillerCleaner() = delete;

    static TranscriptFillerCleanup clean(std::string_view text);
    // Cleans the text and each segment's text; raw text, words (which keep
    // their fillers) and every other field stay.
    static TranscriptionFillerCleanup clean(const TranscriptionResult& transcription);
};

}  // namespace vantoril::core
