#pragma once
// Finds the words a user retyped after a dictation was pasted ("post gress"
// corrected to "Postgres"), to offer them as vocabulary suggestions. Only
// small substitutions next to unchanged words count, and only when the new
// text looks like a respelling of the old (similar letters or a shared
// start), not a rewrite.
//
// Pure; safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantoril::core {

struct VocabularyCorrection {
    std::string heardAs;  // the words as they were inserted
    std::string term;     // what the user replaced them with

    // Trims white space and line breaks from both ends of each.
    VocabularyCorrection(std::string_view heardAs, std::string_view term);

    // Texts compared by canonical equivalence.
    friend bool operator==(const VocabularyCorrection& a, const VocabularyCorrection& b);
};

struct CorrectionDetector {
    CorrectionDetector() = delete;

    // Characters of each text that are examined; the edit script's table is
    // bounded by them.
    static constexpr std::size_t maximumObservedCharacters = 4000;
    static constexpr std::size_t maximumSpanWords = 3;
    static constexpr double minimumSimilarity = 0.4;
    static constexpr std::size_t maximumCorrections = 5;

    // The corrections in the order found, at most maximumCorrections, one per
    // suggestion key. Empty when less than half of the inserted words
    // survived (a rewrite, not a correction).
    static std::vector<VocabularyCorrection> detect(std::string_view inserted, std::string_view observed);
};

}  // namespace vantoril::core
