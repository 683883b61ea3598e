// Word functions over vocabulary pieces and the seam reconciliation of a sliding window.

#include <gtest/gtest.h>

#include "ossavin/asr/parakeet/window_seam.h"

namespace ossavin {
namespace {

using P = WindowSeam::Pieces;
const std::string M = "\u2581";

TEST(WindowSeamWords, PieceClassesExtentsAndCores) {
    // A boundary mark in front is ignored, but some punctuation has to remain: the mark alone and
    // the empty piece do not count.
    EXPECT_TRUE(WindowSeam::isPunctuationPiece(M + ","));
    EXPECT_TRUE(WindowSeam::isPunctuationPiece("."));
    EXPECT_FALSE(WindowSeam::isPunctuationPiece(M));
    EXPECT_FALSE(WindowSeam::isPunctuationPiece(""));
    EXPECT_FALSE(WindowSeam::isPunctuationPiece(M + "a"));

    EXPECT_TRUE(WindowSeam::startsWordPiece(P{M + "the"}, 0));
    EXPECT_FALSE(WindowSeam::startsWordPiece(P{"the"}, 0));
    // An apostrophe starts a word only when the next piece continues it, as in "'s". If that piece
    // has its own boundary, the apostrophe stands alone.
    EXPECT_TRUE(WindowSeam::startsWordPiece(P{M + "'", "s"}, 0));
    EXPECT_FALSE(WindowSeam::startsWordPiece(P{M + "'", M + "s"}, 0));

    // The apostrophe joins "don" and "t" into one word of three pieces. A hyphen before a new
    // boundary and a closing comma are left out of the word.
    EXPECT_EQ(WindowSeam::wordExtent(P{M + "don", "'", "t", M + "go"}, 0), 3u);
    EXPECT_EQ(WindowSeam::wordExtent(P{M + "well", "-", M + "known"}, 0), 1u);
    EXPECT_EQ(WindowSeam::wordExtent(P{M + "hi", ","}, 0), 1u);

    // The core is for comparing words: lower case, the curly apostrophe made plain, the full stop
    // removed. Punctuation alone leaves an empty core.
    EXPECT_EQ(WindowSeam::wordCore(P{M + "Don", "\u2019", "t", "."}), "don't");
    EXPECT_EQ(WindowSeam::wordCore(P{M, ".", ".", "."}), "");

    EXPECT_EQ(WindowSeam::trailingWordStartIndex(P{M + "a", M + "b", "c"}), 1u);
    // A last word that begins at index 0 yields no index, just like pieces without a word start.
    EXPECT_EQ(WindowSeam::trailingWordStartIndex(P{M + "a", "b"}), std::nullopt);
    EXPECT_EQ(WindowSeam::trailingWordStartIndex(P{"a", "b"}), std::nullopt);

    // The comma opens no word of its own, so three pieces make two words, and "you" takes frame 3
    // from its own piece.
    auto words = WindowSeam::words(P{M + "hi", ",", M + "you"}, {1, 2, 3}, 3);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[1].core, "you");
    EXPECT_EQ(words[1].frame, 3);
    EXPECT_EQ(WindowSeam::firstWordPieces(P{",", M + "ok", "ay", M + "x"}), (P{M + "ok", "ay"}));
}

TEST(WindowSeamReconcile, Cases) {
    struct Case {
        const char* name;
        std::vector<int> prevTokens, prevFrames;
        P prevPieces;
        std::int64_t t;
        std::vector<int> currTokens, currFrames;
        P currPieces;
        // First the number of previous tokens to retract, then the number of tokens to drop from
        // the front of the window.
        std::pair<std::int64_t, std::int64_t> expected;
    };
    // In the first case "un" and "der" at frame 100 form a beginning of "understand" at 99, so
    // both go and the window stays whole: {2, 0}. In the second, both sides have "world" at 50, so
    // the window loses its copy: {0, 1}.
    const Case cases[] = {
        {"cut word re-decoded longer is retracted",
         {1, 2, 3},
         {95, 100, 101},
         {M + "the", M + "un", "der"},
         1,
         {4, 5, 6},
         {99, 105, 120},
         {M + "understand", M + "it", M + "now"},
         {2, 0}},
        {"repeated trailing word dropped from the window",
         {1, 2},
         {40, 50},
         {M + "hello", M + "world"},
         1,
         {2, 7},
         {50, 60},
         {M + "world", M + "again"},
         {0, 1}},
        {"t = 0", {1, 2}, {40, 50}, {M + "a", M + "b"}, 0, {2}, {50}, {M + "b"}, {0, 0}},
        {"t = n", {1, 2}, {40, 50}, {M + "a", M + "b"}, 2, {2}, {50}, {M + "b"}, {0, 0}},
        {"no current tokens", {1, 2}, {40, 50}, {M + "a", M + "b"}, 1, {}, {}, {}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Tokens go in as previous then current, but pieces as current then previous. Both piece
        // lists have the same type, so swapping them would still compile.
        auto r = WindowSeam::reconcileFinalWindowSeam(c.prevTokens, c.prevFrames, c.t, c.currTokens, c.currFrames,
                                                      c.currPieces, c.prevPieces, {}, {}, 5, 10);
        EXPECT_EQ(r, c.expected);
    }
}

TEST(WindowSeamReconcile, SuppressedTrailingWordKeepsTheWindowsCopy) {
    // The window's "world" at 56 repeats the committed trailing "world" at 50.
    // When the decoder already withheld its own "world" near frame 50, the
    // window's copy is the re-decoded word and stays; otherwise it is dropped.
    for (bool suppressed : {false, true}) {
        SCOPED_TRACE(suppressed);
        // Suppressed pieces and frames are parallel lists, so they are filled or left empty
        // together.
        P suppressedPieces = suppressed ? P{M + "world"} : P{};
        std::vector<int> suppressedFrames = suppressed ? std::vector<int>{49} : std::vector<int>{};
        auto r =
            WindowSeam::reconcileFinalWindowSeam({1, 2}, {40, 50}, 1, {2, 7}, {56, 70}, {M + "world", M + "again"},
                                                 {M + "hello", M + "world"}, suppressedPieces, suppressedFrames, 5, 10);
        EXPECT_EQ(r, (std::pair<std::int64_t, std::int64_t>{0, suppressed ? 0 : 1}));
    }
}

}  // namespace
}  // namespace ossavin
