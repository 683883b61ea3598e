// The merge step of byte-pair encoding against its round-by-round rule,
// and its cost on a long word.

#include <gtest/gtest.h>

#include <random>

#include "ossavin/tts/shared/byte_pair_merge.h"

namespace ossavin {
namespace {

// Byte-pair merging as its rule reads: each round scans every adjacent pair
// and merges the one of lowest rank, the leftmost on ties.
std::vector<std::string> mergedRoundByRound(std::vector<std::string> symbols, const MergeRanks& ranks) {
    for (;;) {
        std::size_t at = symbols.size();
        int best = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto found = ranks.find(symbols[i] + " " + symbols[i + 1]);
            if (found != ranks.end() && (at == symbols.size() || found->second < best)) {
                best = found->second;
                at = i;
            }
        }
        if (at == symbols.size()) return symbols;
        symbols[at] += symbols[at + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
}

TEST(BytePairMerge, MergesAsTheRoundByRoundRuleDoes) {
    // Small alphabets and many merges, so runs of equal pairs, equal ranks
    // and merges of merged symbols all occur.
    std::mt19937 random(7);
    for (int trial = 0; trial < 300; ++trial) {
        const int letters = 2 + trial % 3;
        std::vector<std::string> pieces;
        for (int i = 0; i < letters; ++i) pieces.emplace_back(1, static_cast<char>('a' + i));
        MergeRanks ranks;
        for (int m = 0; m < 12; ++m) {
            const auto& left = pieces[random() % pieces.size()];
            const auto& right = pieces[random() % pieces.size()];
            ranks.emplace(left + " " + right, static_cast<int>(random() % 6));
            pieces.push_back(left + right);
        }
        std::vector<std::string> symbols;
        for (std::size_t i = 0, n = random() % 40; i < n; ++i) symbols.push_back(pieces[random() % letters]);
        ASSERT_EQ(mergeBytePairs(symbols, ranks), mergedRoundByRound(symbols, ranks)) << "trial " << trial;
    }
}

TEST(BytePairMerge, MergesALongWordWithoutRescanningIt) {
    // 64 Ki equal symbols merge pairwise into 4 Ki symbols of 16: scanning
    // every pair at every round took minutes at this length.
    MergeRanks ranks;
    std::string piece = "a";
    for (int rank = 0; rank < 4; ++rank, piece += piece) ranks.emplace(piece + " " + piece, rank);
    const auto merged = mergeBytePairs(std::vector<std::string>(64 * 1024, "a"), ranks);
    EXPECT_EQ(merged, std::vector<std::string>(4 * 1024, std::string(16, 'a')));
}

}  // namespace
}  // namespace ossavin
