/*
 * Compares committed tokens with a new window's tokens where they meet, and works out how many to
 * take off the committed end and how many to skip at the window's start. The helpers group pieces
 * into words and reduce each word to a core, so that case, outer punctuation and apostrophe style
 * do not hide a repeat. reconcileFinalWindowSeam then moves a position forward through the window,
 * past the cut-off beginning, repeated words and tokens already covered, and decides on the way
 * whether the trailing committed word stays.
 */
#include "ossavin/asr/parakeet/window_seam.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/utf8.h"
#include "ossavin/shared/asr_constants.h"
#include "base/text/ascii.h"
#include "ossavin/asr/parakeet/vocabulary_pieces.h"

namespace ossavin {

namespace {

constexpr std::string_view kSeamMarker = ASRConstants::sentencePieceWordBoundary;

const base::text::CharacterSet& punctuation() {
    static const base::text::CharacterSet set = base::text::CharacterSet::punctuationCharacters();
    return set;
}

const base::text::CharacterSet& whitespaceOrPunctuation() {
    static const base::text::CharacterSet set =
        base::text::CharacterSet::whitespacesAndNewlines().united(base::text::CharacterSet::punctuationCharacters());
    return set;
}

std::string trimmedAfterMarker(const std::string& piece) {
    std::string rest = piece.starts_with(kSeamMarker) ? piece.substr(kSeamMarker.size()) : piece;
    return base::text::trimmed(rest);
}

bool isJoiner(const std::string& piece) { return piece == "'" || piece == "\u2019" || piece == "-"; }

}  // namespace

bool WindowSeam::isMarked(const std::string& piece) { return pieceStartsWord(piece); }

bool WindowSeam::isPunctuationPiece(const std::string& piece) {
    // A lone "▁" leaves nothing here, so it counts as a word start and not as punctuation.
    std::string rest = trimmedAfterMarker(piece);
    return !rest.empty() && punctuation().containsAll(rest);
}

bool WindowSeam::startsWordPiece(const Pieces& pieces, std::size_t i) {
    const std::string& piece = pieces[i];
    if (!isMarked(piece)) return false;
    // Marked punctuation starts a word only as an apostrophe or hyphen attached to text: "▁'"
    // before "em" does, "▁-" before "▁the" does not.
    if (!isPunctuationPiece(piece)) return true;
    std::string bare = base::text::trimmed(base::text::replacingAll(piece, kSeamMarker, ""));
    if (bare != "'" && bare != "\u2019" && bare != "-") return false;
    return i + 1 < pieces.size() && !isMarked(pieces[i + 1]) && !isPunctuationPiece(pieces[i + 1]);
}

std::size_t WindowSeam::wordExtent(const Pieces& pieces, std::size_t start) {
    // The piece at start is taken without a test. "▁well", "-", "known", "," gives 3: the hyphen
    // is followed by unmarked text, so both are taken, while the comma ends the word.
    std::size_t j = start + 1;
    while (j < pieces.size()) {
        const std::string& piece = pieces[j];
        if (!isMarked(piece) && !isPunctuationPiece(piece)) {
            ++j;
        } else if (isMarked(piece)) {
            break;
        } else if (isJoiner(piece) && j + 1 < pieces.size() && !isMarked(pieces[j + 1]) &&
                   !isPunctuationPiece(pieces[j + 1])) {
            j += 2;
        } else {
            break;
        }
    }
    return j;
}

std::string WindowSeam::wordCore(const Pieces& pieces) { return wordCore(pieces, 0, pieces.size()); }

std::string WindowSeam::wordCore(const Pieces& pieces, std::size_t begin, std::size_t end) {
    std::string joined;
    for (std::size_t i = begin; i < end && i < pieces.size(); ++i) joined += pieces[i];
    // Markers become spaces first so that the trim can remove them: "▁Don", "’", "t", "." becomes
    // "don't".
    joined = base::text::replacingAll(base::text::replacingAll(joined, kSeamMarker, " "), "\u2019", "'");
    return base::text::trimmed(base::text::lowercased(joined), whitespaceOrPunctuation());
}

std::vector<WindowSeam::Word> WindowSeam::words(const Pieces& pieces, const std::vector<int>& frames,
                                                std::size_t limit) {
    std::vector<Word> out;
    std::size_t n = std::min({limit, pieces.size(), frames.size()});
    std::size_t i = 0;
    while (i < n) {
        if (startsWordPiece(pieces, i)) {
            // A word that crosses the limit is cut there, so its core can be shorter than the full
            // word.
            std::size_t end = std::min(wordExtent(pieces, i), n);
            out.push_back({wordCore(pieces, i, end), frames[i]});
            i = end;
        } else {
            ++i;
        }
    }
    return out;
}

WindowSeam::Pieces WindowSeam::firstWordPieces(const Pieces& pieces) {
    for (std::size_t i = 0; i < pieces.size(); ++i)
        if (startsWordPiece(pieces, i))
            return Pieces(pieces.begin() + static_cast<std::ptrdiff_t>(i),
                          pieces.begin() + static_cast<std::ptrdiff_t>(wordExtent(pieces, i)));
    return {};
}

std::optional<std::size_t> WindowSeam::trailingWordStartIndex(const Pieces& pieces) {
    // Index 0 gives no result, which fits reconcileFinalWindowSeam: it needs at least one
    // committed token before the trailing word.
    for (std::size_t k = pieces.size(); k-- > 0;)
        if (isMarked(pieces[k])) return k >= 1 ? std::optional<std::size_t>(k) : std::nullopt;
    return std::nullopt;
}

std::pair<std::int64_t, std::int64_t> WindowSeam::reconcileFinalWindowSeam(
    const std::vector<int>& previousTokens, const std::vector<int>& previousTimestamps, std::int64_t t,
    const std::vector<int>& currentTokens, const std::vector<int>& C, const Pieces& currentPieces,
    const Pieces& previousPieces, const Pieces& suppressedPieces, const std::vector<int>& suppressedTimestamps, int J,
    int T) {
    const auto n = static_cast<std::int64_t>(previousTokens.size());
    const auto m = static_cast<std::int64_t>(currentTokens.size());
    // t is the index where the trailing committed word begins and C holds the window's frames. J
    // is the slack in the comparisons of order, and T bounds the distance between two tokens taken
    // as the same. Each side's parallel lists must agree in length, since the accesses below are
    // unchecked.
    if (t < 1 || t >= n || static_cast<std::int64_t>(previousTimestamps.size()) != n ||
        static_cast<std::int64_t>(previousPieces.size()) != n || static_cast<std::int64_t>(C.size()) != m ||
        static_cast<std::int64_t>(currentPieces.size()) != m || m < 1)
        return {0, 0};
    auto at = [](const auto& v, std::int64_t i) -> decltype(auto) { return v[static_cast<std::size_t>(i)]; };

    const int wordStart = at(previousTimestamps, t);
    const int lastPrevious = at(previousTimestamps, n - 1);
    int maxCurrent = C[0];
    for (int frame : C) maxCurrent = std::max(maxCurrent, frame);
    // A window that brings nothing later than the committed end may not retract anything: with
    // lastPrevious 100 and J 2, some frame must reach 103.
    const bool extendsPast = maxCurrent > lastPrevious + J;

    // Leading continuation of a word cut at the seam.
    std::int64_t leadEnd = 0;
    // These pieces have no word start inside the window, so they are counted as skipped whatever
    // is decided below; a window made of them alone is skipped whole.
    while (leadEnd < m) {
        const std::string& piece = at(currentPieces, leadEnd);
        if (!isMarked(piece) && !isPunctuationPiece(piece)) {
            ++leadEnd;
        } else if (!isMarked(piece) && isJoiner(piece) && leadEnd + 1 < m &&
                   !isMarked(at(currentPieces, leadEnd + 1)) && !isPunctuationPiece(at(currentPieces, leadEnd + 1))) {
            leadEnd += 2;
        } else {
            break;
        }
    }

    // Committed words that the window repeats.
    auto committedWords = words(previousPieces, previousTimestamps, static_cast<std::size_t>(t));
    // committedWords stops before t, because the trailing word is judged separately further down.
    std::int64_t i = leadEnd;
    while (i < m) {
        const std::string& piece = at(currentPieces, i);
        bool starts = startsWordPiece(currentPieces, static_cast<std::size_t>(i));
        if (isPunctuationPiece(piece) && !starts && at(C, i) <= wordStart) {
            ++i;
            continue;
        }
        if (!starts) break;
        auto e = static_cast<std::int64_t>(wordExtent(currentPieces, static_cast<std::size_t>(i)));
        std::string core = wordCore(currentPieces, static_cast<std::size_t>(i), static_cast<std::size_t>(e));
        bool repeated = false;
        // With wordStart 50, J 1 and T 3, "▁The" at frame 42 repeats a committed "the" at 40,
        // while a word at 52 ends the run without a comparison.
        if (at(C, i) <= wordStart + J && !core.empty())
            for (const Word& w : committedWords)
                if (w.core == core && std::abs(w.frame - at(C, i)) <= T) repeated = true;
        if (!repeated) break;
        i = e;
    }
    const std::int64_t dupEnd = i;

    // Trailing committed word: retract it when the window re-decodes it differently.
    const std::string trailingCore = wordCore(previousPieces, static_cast<std::size_t>(t), previousPieces.size());
    Pieces rest(currentPieces.begin() + dupEnd, currentPieces.end());
    const std::string firstCore = wordCore(firstWordPieces(rest));
    std::optional<std::int64_t> firstStart;
    for (std::int64_t k = dupEnd; k < m; ++k)
        if (startsWordPiece(currentPieces, static_cast<std::size_t>(k))) {
            firstStart = k;
            break;
        }
    // The window must reach past the committed end, and its first remaining word must differ and
    // start no later than that end plus J. One more sign is needed: the new core extends the old
    // one, as "translate" does "trans", or the window opens without a continuation, or its first
    // frame precedes the trailing word.
    bool drop = extendsPast && firstStart && at(C, *firstStart) <= lastPrevious + J && !trailingCore.empty() &&
                !firstCore.empty() && trailingCore != firstCore &&
                (firstCore.starts_with(trailingCore) || leadEnd == 0 || C[0] < wordStart);
    const std::int64_t droppedPrevious = drop ? n - t : 0;
    const std::int64_t retained = drop ? t : n;
    // After a retraction this is the frame just before the trailing word, which narrows what the
    // last loop may treat as covered.
    const int lastKept = retained > 0 ? at(previousTimestamps, retained - 1) : -1;

    std::int64_t f = dupEnd;
    if (!drop) {
        // A suppressed word with the same core near wordStart turns off the skip of the repeated
        // word below. Suppressed lists of unequal length are ignored.
        bool suppressed = false;
        if (suppressedPieces.size() == suppressedTimestamps.size())
            for (const Word& w : words(suppressedPieces, suppressedTimestamps, suppressedPieces.size()))
                if (w.core == trailingCore && std::abs(w.frame - wordStart) <= T) suppressed = true;
        if (firstStart && !suppressed && firstCore == trailingCore && std::abs(at(C, *firstStart) - wordStart) <= T) {
            f = static_cast<std::int64_t>(wordExtent(currentPieces, static_cast<std::size_t>(*firstStart)));
            // When the committed side already ends in punctuation, the window's marks after the
            // word are skipped too, so "yes." followed by "yes," adds no comma. Otherwise they are
            // left to the loop below.
            if (isPunctuationPiece(at(previousPieces, n - 1)))
                while (f < m && isPunctuationPiece(at(currentPieces, f)) &&
                       !startsWordPiece(currentPieces, static_cast<std::size_t>(f)))
                    ++f;
        }
    }

    // Tail of the window already covered by retained committed tokens.
    while (f < m) {
        bool starts = startsWordPiece(currentPieces, static_cast<std::size_t>(f));
        if (isPunctuationPiece(at(currentPieces, f)) && !starts && at(C, f) <= wordStart) {
            ++f;
            continue;
        }
        if (at(C, f) > lastKept + J) break;
        // A word is tested as a unit: if one of its tokens has no retained token with the same id
        // within T frames, the word is kept from its first piece. The end is at least f + 1, so
        // each pass moves forward.
        std::int64_t end =
            starts ? static_cast<std::int64_t>(wordExtent(currentPieces, static_cast<std::size_t>(f))) : f + 1;
        bool covered = true;
        for (std::int64_t k = f; k < end && covered; ++k) {
            bool found = false;
            for (std::int64_t r = 0; r < retained && !found; ++r)
                found = at(previousTokens, r) == at(currentTokens, k) &&
                        std::abs(at(previousTimestamps, r) - at(C, k)) <= T;
            covered = found;
        }
        if (!covered) break;
        f = end;
    }
    return {droppedPrevious, f};
}

}  // namespace ossavin
