#pragma once
// Decides, without the language model, whether a model's rewrite of a
// dictation (the candidate) may replace it (the source). Only edits that
// delete tokens explainable as fillers, repetitions or false starts, insert
// at most one token per 50 source tokens (at least one), keep every number,
// address, path and code span verbatim, keep a plausible length and show no
// trace of the prompt are accepted.
//
// Pure; safe from any thread.

#include <cstddef>
#include <string_view>

#include "core/cleanup/transcript_cleanup_validation.h"

namespace vantoril::core {

struct TranscriptCleanupValidator {
    TranscriptCleanupValidator() = delete;

    // The text of the prompt's marker lines; a candidate that contains it
    // (ignoring case) echoes the prompt.
    static constexpr std::string_view promptMarker = "VANTORIL DICTATED TEXT";

    // The token alignment keeps a full (n + 1) x (m + 1) table. Texts whose
    // table would be larger are rejected for their length instead; dictations
    // handed to the rewrite stay far below it.
    static constexpr std::size_t maximumAlignmentCells = 4'000'000;

    static TranscriptCleanupValidation validate(std::string_view source, std::string_view candidate);
};

}  // namespace vantoril::core
