#pragma once
// Unit-cost edit distance (Levenshtein) over sequences of interned symbols.
//
// The character error rate compares transcripts of a whole meeting, so the
// distance must stay fast and small on 100,000 characters: texts are turned
// into integer symbols first, and the distance runs as a bit-parallel
// computation (64 rows of the table per machine word) that keeps memory
// linear in the two lengths. The plain row-by-row table is kept as the
// reference the fast form must agree with.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantoril::core::TranscriptScorer {

using Symbol = std::uint32_t;

// Both texts' units mapped to integers, equal units to equal integers.
struct InternedPair {
    std::vector<Symbol> first;
    std::vector<Symbol> second;
    // Number of distinct units over both texts.
    std::size_t alphabetSize = 0;
};
InternedPair intern(const std::vector<std::string>& first, const std::vector<std::string>& second);

// The plain table, two rows of counters: time a × b, memory b.
std::int64_t plainEditDistance(std::span<const Symbol> a, std::span<const Symbol> b);

// The same distance, 64 rows at a time: time a × b / 64, memory
// a + b + alphabetSize. Every symbol must be below alphabetSize.
std::int64_t editDistance(std::span<const Symbol> a, std::span<const Symbol> b, std::size_t alphabetSize);

}  // namespace vantoril::core::TranscriptScorer
