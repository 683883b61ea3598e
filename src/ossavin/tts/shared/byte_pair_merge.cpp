#include "ossavin/tts/shared/byte_pair_merge.h"

#include <cstdint>
#include <functional>
#include <queue>

#include "base/concurrency/cancellation.h"

namespace ossavin {

std::vector<std::string> mergeBytePairs(std::vector<std::string> symbols, const MergeRanks& ranks) {
    // The symbols as a linked list (a merge keeps the left node), and the
    // adjacent pairs that have a rank in a queue ordered by rank, then by
    // position: node indices keep the text's order, so the smallest left
    // index is the leftmost pair. A merge changes its node's version, which
    // makes the queued pairs that saw the node before stale.
    struct Pair {
        int rank;
        std::size_t left, right;
        std::uint64_t leftVersion, rightVersion;
        bool operator>(const Pair& other) const { return rank != other.rank ? rank > other.rank : left > other.left; }
    };
    const std::size_t none = symbols.size();
    std::vector<std::size_t> previous(symbols.size()), next(symbols.size());
    std::vector<std::uint64_t> version(symbols.size(), 0);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        previous[i] = i == 0 ? none : i - 1;
        next[i] = i + 1;
    }
    std::priority_queue<Pair, std::vector<Pair>, std::greater<>> queue;
    std::string key;
    const auto push = [&](std::size_t left, std::size_t right) {
        if (left == none || right == none) return;
        key.assign(symbols[left]).append(" ").append(symbols[right]);
        if (const auto found = ranks.find(key); found != ranks.end())
            queue.push({found->second, left, right, version[left], version[right]});
    };
    // A word of a long text from outside can take a million rounds: its task
    // may stop it between them.
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
        base::checkCancellationEvery(i);
        push(i, i + 1);
    }
    for (std::size_t round = 1; !queue.empty(); ++round) {
        base::checkCancellationEvery(round);
        const Pair pair = queue.top();
        queue.pop();
        if (next[pair.left] != pair.right || version[pair.left] != pair.leftVersion ||
            version[pair.right] != pair.rightVersion)
            continue;
        symbols[pair.left] += symbols[pair.right];
        ++version[pair.left];
        next[pair.left] = next[pair.right];
        if (next[pair.left] != none) previous[next[pair.left]] = pair.left;
        next[pair.right] = none;
        ++version[pair.right];  // gone
        push(previous[pair.left], pair.left);
        push(pair.left, next[pair.left]);
    }
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    std::size_t kept = 0;
    for (std::size_t i = symbols.empty() ? none : 0; i != none; i = next[i]) {
        base::checkCancellationEvery(++kept);
        merged.push_back(std::move(symbols[i]));
    }
    return merged;
}

}  // namespace ossavin
