/*
 * Builds a word lattice from left to right and reads the cheapest path back from the end of the
 * text. Nodes live in one growing vector and name their predecessor by index, since the vector may
 * move as it grows. endingAt lists, by byte offset, the nodes whose paths reach that offset; a
 * position is handled after those before it, so its list is filled by the time words starting
 * there choose a predecessor. Dictionary and unknown words compete on cost alone once they are
 * candidates.
 */
#include "ossavin/tts/kokoro/g2p/japanese/japanese_tokenizer.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "base/concurrency/cancellation.h"
#include "base/text/character_set.h"
#include "base/text/utf8.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"

namespace ossavin {

namespace {

// Ties an index in the scalar list to a byte range of the text: categories are walked by index,
// while the lattice works in byte offsets.
struct LatticeScalar {
    std::size_t offset = 0;
    std::size_t length = 0;
    char32_t value = 0;
};

// Here cost is the total of the cheapest path up to and including this node. The default values
// describe the start node, which has no predecessor and right context 0.
struct LatticeNode {
    std::size_t start = 0;
    std::size_t end = 0;
    std::int64_t cost = 0;
    std::int64_t rightID = 0;
    std::int64_t featureOffset = -1;
    bool isUnknown = false;
    std::int64_t charType = 0;
    std::int64_t previous = -1;
};

// A word that could start at the current position, with no predecessor chosen yet; cost is the
// word's own cost, not a path total.
struct LatticeCandidate {
    std::int64_t byteLength = 0;
    std::int64_t leftID = 0;
    std::int64_t rightID = 0;
    std::int64_t cost = 0;
    std::int64_t featureOffset = 0;
    bool isUnknown = false;
};

// The run of scalars of one category last measured from some start: every
// start inside it ends the run at the same place, so a long run is walked
// once rather than once per position.
struct CategoryRun {
    // Both are scalar indices, not byte offsets, and end is exclusive.
    std::size_t begin = 0;
    std::size_t end = 0;
};

}  // namespace

std::vector<JapaneseTokenizer::Word> JapaneseTokenizer::tokenize(std::string_view text) const {
    const auto& dictionary = *dictionary_;
    std::vector<LatticeScalar> scalars;
    scalars.reserve(text.size());
    base::text::forEachScalar(text, [&](char32_t value, std::size_t begin, std::size_t end) {
        scalars.push_back({begin, end - begin, value});
    });

    std::vector<LatticeNode> nodes;
    nodes.reserve(std::min(maximumNodes_, 4 * scalars.size() + 1));
    nodes.push_back(LatticeNode{});
    // One slot per byte offset and one for the end of the text. Node 0 is entered at offset 0 so
    // that the first word finds a predecessor.
    std::vector<std::vector<std::int64_t>> endingAt(text.size() + 1);
    endingAt[0].push_back(0);

    // Tests one bit of the character's category mask, so a character can belong to categories
    // besides its default one. A zero bit matches nothing.
    const auto belongs = [&](std::size_t index, std::uint32_t bit) {
        return bit != 0 && (dictionary.rawCharEntry(scalars[index].value) & 0x3FFFF & bit) != 0;
    };
    std::array<std::optional<CategoryRun>, 32> runs;
    const auto runEnd = [&](std::size_t index, std::uint32_t category, std::uint32_t bit) {
        auto& run = runs[category];
        // After a run over scalars 5 to 8 is measured from 5, a question from 7 is answered with 9
        // without walking again.
        if (run && run->begin <= index && index < run->end) return run->end;
        auto end = index;
        while (end < scalars.size() && belongs(end, bit)) ++end;
        if (end > index) run = CategoryRun{index, end};
        return end;
    };
    // Filled on first use, one slot per category; the extra last slot holds the DEFAULT entries
    // for category numbers that have no name.
    std::vector<std::optional<std::vector<JapaneseMecabDictionary::Entry>>> unknownEntries(
        dictionary.categoryNames().size() + 1);
    const auto unknownFor = [&](std::uint32_t category) -> const std::vector<JapaneseMecabDictionary::Entry>& {
        const auto& names = dictionary.categoryNames();
        const std::size_t slot = category < names.size() ? category : names.size();
        auto& cached = unknownEntries[slot];
        if (!cached) cached = dictionary.unknown().entries(slot < names.size() ? names[slot] : std::string("DEFAULT"));
        return *cached;
    };

    std::vector<LatticeCandidate> candidates;
    std::vector<std::size_t> lengths;
    for (std::size_t index = 0; index < scalars.size(); ++index) {
        base::checkCancellation();
        const auto [position, length, value] = scalars[index];
        // No path ends here, for example in the middle of the only word that covers this spot, so
        // a word starting here could not be linked to the start.
        if (endingAt[position].empty()) continue;
        if (base::text::isWhiteSpace(value)) {
            // Handing the paths on unchanged lets the next word connect straight to the word
            // before the space, with no cost for the gap.
            auto& after = endingAt[position + length];
            after.insert(after.end(), endingAt[position].begin(), endingAt[position].end());
            continue;
        }
        candidates.clear();
        for (const auto& entry : dictionary.system().entries(text, position))
            candidates.push_back(
                {entry.byteLength, entry.leftID, entry.rightID, entry.cost, entry.featureOffset, false});
        const auto info = dictionary.charInfo(value);
        const auto category = info.defaultCategory;
        if (candidates.empty() || info.invoke) {
            const std::uint32_t bit = category > 31 ? 0 : std::uint32_t{1} << category;
            lengths.clear();
            // The whole run and a counted prefix can have the same length; adding it twice would
            // put identical nodes in the lattice.
            const auto addLength = [&](std::size_t bytes) {
                if (std::find(lengths.begin(), lengths.end(), bytes) == lengths.end()) lengths.push_back(bytes);
            };
            if (info.group) {
                const auto end = runEnd(index, category, bit);
                const auto endOffset = end < scalars.size() ? scalars[end].offset : text.size();
                if (end > index) addLength(endOffset - position);
            }
            // Prefixes of one, two and more characters up to info.length, stopped where the
            // category ends. With grouping, a run of three 3-byte characters and info.length 2
            // gives 9, 3 and 6 bytes.
            for (std::size_t j = 0; j < info.length; ++j) {
                if (index + j >= scalars.size() || !belongs(index + j, bit)) break;
                addLength(scalars[index + j].offset + scalars[index + j].length - position);
            }
            // Falls back to the single character when neither rule gave a length.
            if (lengths.empty()) addLength(length);
            // Candidate order decides ties in cost, so the lengths go in from short to long.
            std::sort(lengths.begin(), lengths.end());
            const auto& entries = unknownFor(category);
            for (const auto bytes : lengths)
                for (const auto& entry : entries)
                    candidates.push_back({static_cast<std::int64_t>(bytes), entry.leftID, entry.rightID, entry.cost,
                                          entry.featureOffset, true});
        }
        const auto& predecessors = endingAt[position];
        for (const auto& candidate : candidates) {
            const auto end = position + static_cast<std::size_t>(candidate.byteLength);
            if (end > text.size()) continue;
            std::int64_t best = std::numeric_limits<std::int64_t>::max();
            std::int64_t winner = -1;
            for (const auto previous : predecessors) {
                const auto& node = nodes[static_cast<std::size_t>(previous)];
                const auto cost =
                    node.cost + candidate.cost + dictionary.connectionCost(node.rightID, candidate.leftID);
                // The strict comparison keeps the earliest predecessor when costs are equal, which
                // makes the result repeatable.
                if (cost < best) {
                    best = cost;
                    winner = previous;
                }
            }
            if (nodes.size() >= maximumNodes_)
                throw RoveruZedError::inputProcessingFailed("Japanese tokenizer: the text needs more than " +
                                                            std::to_string(maximumNodes_) + " lattice nodes");
            // The current size is the index the new node is about to get, so this must come before
            // the push.
            endingAt[end].push_back(static_cast<std::int64_t>(nodes.size()));
            nodes.push_back({position, end, best, candidate.rightID, candidate.featureOffset, candidate.isUnknown,
                             static_cast<std::int64_t>(category), winner});
        }
    }

    std::int64_t winner = -1;
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    for (const auto index : endingAt[text.size()]) {
        // The start node reaches the end only when the text is empty or all white space, and it is
        // no word.
        if (index == 0) continue;
        const auto& node = nodes[static_cast<std::size_t>(index)];
        // Closing the path costs a connection to context 0, so the last word is chosen with its
        // fitness to end the text counted in.
        const auto cost = node.cost + (dictionary.rightSize() > 0 ? dictionary.connectionCost(node.rightID, 0) : 0);
        if (cost < best) {
            best = cost;
            winner = index;
        }
    }
    std::vector<Word> words;
    std::size_t step = 0;
    // Stops at the start node, index 0, and does not run at all when winner is still -1, which
    // leaves the result empty.
    for (auto index = winner; index >= 1; index = nodes[static_cast<std::size_t>(index)].previous) {
        base::checkCancellationEvery(step++);
        const auto& node = nodes[static_cast<std::size_t>(index)];
        Word word{base::text::repairUtf8(text.substr(node.start, node.end - node.start)),
                  {},
                  {},
                  node.charType,
                  node.isUnknown};
        // Only dictionary words have a reading to fetch; unknown words keep empty pron and kana.
        if (!node.isUnknown) {
            auto feature = dictionary.system().feature(node.featureOffset);
            word.pron = std::move(feature.pron);
            word.kana = std::move(feature.kana);
        }
        words.push_back(std::move(word));
    }
    std::reverse(words.begin(), words.end());
    return words;
}

}  // namespace ossavin
