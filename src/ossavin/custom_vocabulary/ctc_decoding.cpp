/*
 * Decodes frames of log-probabilities into text, either greedily or by beam search. The array
 * overloads copy batch 0 into nested vectors and call the vector overloads, and both routes finish
 * by joining the pieces of the chosen ids. The beam search keeps, for each token prefix, separate
 * masses for paths ending in a blank and in a token, because a repeated token means something
 * different after each. Masses are summed with logAddExp, and beams are ranked by that sum plus
 * the language-model score. Nothing is kept between calls.
 */
#include "ossavin/custom_vocabulary/ctc_decoding.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace ossavin {

namespace {

constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
// The mark takes three bytes in UTF-8, so cuts must use boundary.size(), not 1.
constexpr std::string_view boundary = "\u2581";

// An invalid array or one that is not of rank 3 gives no frames, which both decoders turn into an
// empty string. The flat index has no batch term, hence batch 0: with 5 classes, frame 2, class 3
// is index 13.
std::vector<std::vector<float>> framesOf(const mlrt::MultiArray& array) {
    std::vector<std::vector<float>> frames;
    if (!array.isValid() || array.rank() != 3) return frames;
    const auto count = array.shape()[1];
    const auto classes = array.shape()[2];
    frames.assign(static_cast<std::size_t>(count), std::vector<float>(static_cast<std::size_t>(classes)));
    for (std::int64_t t = 0; t < count; ++t)
        for (std::int64_t k = 0; k < classes; ++k)
            frames[t][k] = static_cast<float>(array.valueAtOffset(array.offsetOf(t * classes + k)));
    return frames;
}

std::string joined(const std::vector<std::string>& pieces) {
    std::string word;
    for (const auto& p : pieces) word += p;
    return word;
}

}  // namespace

float CtcBeam::totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }

float logAddExp(float a, float b) {
    // With both sides at minus infinity, a - m below would be NaN and would spoil every later sum.
    if (a == minusInfinity) return b;
    if (b == minusInfinity) return a;
    // Taking out the larger value keeps one exponential at 1, so very small probabilities do not
    // underflow. For a = b = -200, exp(-200) is 0 in float, yet this gives -200 + ln 2, about
    // -199.31.
    const float m = std::max(a, b);
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string decodeCtcTokenIds(const std::vector<int>& ids, const CtcVocabulary& vocabulary) {
    std::string joinedPieces;
    for (const int id : ids)
        if (const auto it = vocabulary.find(id); it != vocabulary.end()) joinedPieces += it->second;
    std::string text;
    std::string_view rest = joinedPieces;
    // Each pass copies the text before the mark, adds a space and drops the mark: "▁he", "llo",
    // "▁world" becomes " hello world", and the trim below removes the first space.
    for (auto pos = rest.find(boundary); pos != std::string_view::npos; pos = rest.find(boundary)) {
        text.append(rest.substr(0, pos)).push_back(' ');
        rest.remove_prefix(pos + boundary.size());
    }
    text.append(rest);
    const auto first = text.find_first_not_of(" \t");
    // Text that is empty or all blanks must leave here, since substr would throw when given npos.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            int blankId) {
    std::vector<int> ids;
    int previous = -1;
    for (const auto& frame : logProbs) {
        // max_element on an empty frame would yield index 0 and count as class 0. Skipping also
        // keeps previous, so a repeat across the gap still collapses.
        if (frame.empty()) continue;
        const int best = static_cast<int>(std::max_element(frame.begin(), frame.end()) - frame.begin());
        if (best != blankId && best != previous) ids.push_back(best);
        // Updated for blanks too, so a blank separates repeats: best classes 5, 5, blank, 5 give
        // the ids 5, 5.
        previous = best;
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

std::string ctcGreedyDecode(const mlrt::MultiArray& logProbs, const CtcVocabulary& vocabulary, int blankId) {
    return ctcGreedyDecode(framesOf(logProbs), vocabulary, blankId);
}

std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates) {
    if (logProbs.empty() || logProbs.front().empty()) return {};
    // Class ids from the first frame index all later ones unchecked, so no later frame may be
    // shorter.
    const int classes = static_cast<int>(logProbs.front().size());

    using Beams = std::map<std::vector<int>, CtcBeam>;
    Beams beams;
    // The search starts with probability 1 (log 0) on the empty prefix, counted as ending in a
    // blank.
    beams.emplace(std::vector<int>{}, CtcBeam{{}, 0.0f, minusInfinity, 0.0f, {}, std::nullopt});

    std::vector<int> order;
    // The blank is left out because it never lengthens a prefix; it is added separately for each
    // beam.
    for (int k = 0; k < classes; ++k)
        if (k != blankId) order.push_back(k);

    for (const auto& frame : logProbs) {
        const float blank = (blankId >= 0 && blankId < static_cast<int>(frame.size())) ? frame[blankId] : minusInfinity;
        std::vector<int> candidates = order;
        // Stable sorting lets the lower class id win among equal scores at the cut-off.
        std::stable_sort(candidates.begin(), candidates.end(), [&](int a, int b) { return frame[a] > frame[b]; });
        if (static_cast<int>(candidates.size()) > tokenCandidates) candidates.resize(std::max(tokenCandidates, 0));

        Beams next;
        // Adds mass to one probability of the next beam with this prefix; a
        // new beam takes the language-model state given.
        const auto add = [&](const std::vector<int>& prefix, bool toBlank, float mass, const CtcBeam& state) {
            auto it = next.find(prefix);
            if (it == next.end()) {
                // The language-model fields follow from the token sequence alone, so it does not
                // matter which path reaches a prefix first; later paths add only mass.
                CtcBeam beam = state;
                beam.prefix = prefix;
                beam.pBlank = toBlank ? mass : minusInfinity;
                beam.pNonBlank = toBlank ? minusInfinity : mass;
                next.emplace(prefix, std::move(beam));
                return;
            }
            float& target = toBlank ? it->second.pBlank : it->second.pNonBlank;
            target = logAddExp(target, mass);
        };

        for (const auto& [prefix, beam] : beams) {
            const float a = beam.totalAcoustic();
            add(prefix, true, a + blank, beam);
            for (const int k : candidates) {
                const float p = frame[k];
                CtcBeam extended = beam;  // the state a new extended beam takes
                if (lm) {
                    const auto piece = vocabulary.contains(k) ? vocabulary.at(k) : std::string();
                    // A word is scored only once the next one begins, as its pieces are not
                    // complete before. With wordBonus 1, lmWeight 0.5 and a model score of -3, the
                    // beam changes by -0.5.
                    if (piece.starts_with(boundary)) {
                        const auto word = joined(beam.wordPieces);
                        if (!word.empty()) {
                            extended.lmScore += wordBonus + lmWeight * lm->score(word, beam.prevWord);
                            extended.prevWord = word;
                        }
                        extended.wordPieces.clear();
                        if (piece.size() > boundary.size())
                            extended.wordPieces.push_back(piece.substr(boundary.size()));
                    } else {
                        extended.wordPieces.push_back(piece);
                    }
                }
                std::vector<int> longer = prefix;
                longer.push_back(k);
                // For prefix [7] and k = 7, paths ending in 7 merely hold it and stay at [7],
                // while paths ending in a blank start a second 7 and move to [7, 7].
                if (!prefix.empty() && k == prefix.back()) {
                    add(prefix, false, beam.pNonBlank + p, beam);
                    add(longer, false, beam.pBlank + p, extended);
                } else {
                    add(longer, false, a + p, extended);
                }
            }
        }

        std::vector<CtcBeam> ranked;
        ranked.reserve(next.size());
        for (auto& [prefix, beam] : next) ranked.push_back(std::move(beam));
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const CtcBeam& x, const CtcBeam& y) { return x.total() > y.total(); });
        // A width of zero or less leaves no beams, and the result is then empty.
        if (static_cast<int>(ranked.size()) > beamWidth) ranked.resize(std::max(beamWidth, 0));
        beams.clear();
        for (auto& beam : ranked) beams.emplace(beam.prefix, std::move(beam));
    }

    // The last word has no following boundary to close it, so it is scored here, before the best
    // beam is chosen.
    if (lm) {
        for (auto& [prefix, beam] : beams) {
            const auto word = joined(beam.wordPieces);
            if (!word.empty()) beam.lmScore += wordBonus + lmWeight * lm->score(word, beam.prevWord);
        }
    }
    const CtcBeam* best = nullptr;
    for (const auto& [prefix, beam] : beams)
        if (!best || beam.total() > best->total()) best = &beam;
    return best ? decodeCtcTokenIds(best->prefix, vocabulary) : std::string();
}

std::string ctcBeamSearch(const mlrt::MultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates) {
    return ctcBeamSearch(framesOf(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

}  // namespace ossavin
