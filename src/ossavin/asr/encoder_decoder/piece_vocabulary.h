#pragma once
// The id-to-piece table "vocab.json" of the CTC and integrate-and-fire
// recognisers: either a JSON array of strings (the piece of id i at index
// i) or a JSON object from decimal ids (optional sign) to pieces, whose
// other keys are skipped.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace ossavin {

struct PieceVocabularyLimits {
    std::uintmax_t maximumFileBytes = std::uintmax_t{64} << 20;
    std::size_t maximumEntries = 1'000'000;
};

// Reads folder/"vocab.json" without following a link at its place. A
// missing or unreadable file is a base::FileError; any other shape
// (malformed JSON included), or a file beyond the limits, is
// ASRError::processingFailed "Failed to parse vocab.json (expected array or
// dict)" (the limits add what was exceeded).
std::map<int, std::string> readPieceVocabulary(const std::filesystem::path& folder,
                                               const PieceVocabularyLimits& limits = {});

}  // namespace ossavin
