#pragma once
// The merge step of byte-pair encoding, shared by the engines' tokenizers:
// adjacent symbols are joined pair by pair in the order of the merge table.

#include <string>
#include <unordered_map>
#include <vector>

namespace ossavin {

// Merge keys ("left right", one space between) and their ranks; the lower
// the rank, the earlier the merge.
using MergeRanks = std::unordered_map<std::string, int>;

// Merges the adjacent pair of lowest rank (the leftmost on ties), one pair a
// round, until no adjacent pair has a rank; O(n log n) in the symbols, so a
// long word from outside text costs no more than its length warrants. Throws
// base::CancellationError when its task is stopped.
std::vector<std::string> mergeBytePairs(std::vector<std::string> symbols, const MergeRanks& ranks);

}  // namespace ossavin
