/*
 * Picks the token of a frame: both selectToken forms give 0 for empty logits and otherwise share
 * one scan, which finds the largest logit and then lets boosted candidates override it.
 */
#include "ossavin/asr/streaming/nemotron/nemotron_decode_bias.h"

#include <algorithm>

namespace ossavin {

namespace {

template <typename At>
std::int64_t choose(std::int64_t count, At at, const NemotronDecodeBias* bias) {
    std::int64_t choice = 0;
    double best = at(0);
    for (std::int64_t i = 1; i < count; ++i)
        if (const double v = at(i); v > best) {
            best = v;
            choice = i;
        }
    if (!bias) return choice;
    const std::int64_t argmax = choice;
    // A candidate that wins raises the bar for later ones: with a top logit of 2.0, a 1.5 boosted
    // by 1.0 sets it to 2.5.
    for (const auto& candidate : bias->candidates()) {
        if (candidate.tokenId < 0 || candidate.tokenId >= count) continue;
        if (const double score = at(candidate.tokenId) + candidate.boost; score > best) {
            best = score;
            choice = candidate.tokenId;
        }
    }
    // Reported once, for the final winner only; a boost given to the arg-max itself is no flip.
    if (choice != argmax) bias->noteFlip(argmax, float(at(argmax)), choice, float(at(choice)));
    return choice;
}

}  // namespace

std::int64_t selectToken(std::span<const float> logits, const NemotronDecodeBias* bias) {
    if (logits.empty()) return 0;
    return choose(
        static_cast<std::int64_t>(logits.size()), [&](std::int64_t i) { return double(logits[std::size_t(i)]); }, bias);
}

std::int64_t selectToken(const mlrt::MultiArray& logits, const NemotronDecodeBias* bias) {
    if (logits.count() < 1) return 0;
    return choose(
        logits.count(), [&](std::int64_t i) { return logits.value(i); }, bias);
}

}  // namespace ossavin
