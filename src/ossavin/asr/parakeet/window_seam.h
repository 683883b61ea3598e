#pragma once
// Word structure of vocabulary pieces and the reconciliation of a sliding
// window's seam: which trailing committed tokens to retract and which leading
// tokens of the new window repeat committed words. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ossavin {

struct WindowSeam {
    using Pieces = std::vector<std::string>;

    // After one leading "▁" and trimming, non-empty and all punctuation.
    static bool isPunctuationPiece(const std::string& piece);
    // Begins with "▁" or a space.
    static bool isMarked(const std::string& piece);
    static bool startsWordPiece(const Pieces& pieces, std::size_t index);
    // End (exclusive) of the word starting at `start`.
    static std::size_t wordExtent(const Pieces& pieces, std::size_t start);
    // Lower-cased text with "’" as "'", without surrounding space or punctuation.
    static std::string wordCore(const Pieces& pieces);
    static std::string wordCore(const Pieces& pieces, std::size_t begin, std::size_t end);

    struct Word {
        std::string core;
        int frame;
    };
    static std::vector<Word> words(const Pieces& pieces, const std::vector<int>& frames, std::size_t limit);
    static Pieces firstWordPieces(const Pieces& pieces);
    // Index of the last marked piece when it is 1 or more.
    static std::optional<std::size_t> trailingWordStartIndex(const Pieces& pieces);

    // (droppedPrevious, droppedCurrent); (0, 0) for inconsistent input.
    static std::pair<std::int64_t, std::int64_t> reconcileFinalWindowSeam(
        const std::vector<int>& previousTokens, const std::vector<int>& previousTimestamps,
        std::int64_t trailingWordStart, const std::vector<int>& currentTokens,
        const std::vector<int>& currentTimestamps, const Pieces& currentPieces, const Pieces& previousPieces,
        const Pieces& suppressedPieces, const std::vector<int>& suppressedTimestamps, int jitterFrames,
        int frameTolerance);
};

}  // namespace ossavin
