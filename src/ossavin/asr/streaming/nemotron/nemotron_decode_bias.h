#pragma once
// The hook through which a custom vocabulary steers the multilingual
// decoder: a list of (token id, boost) candidates that may override the
// plain arg-max of a frame's logits, and a match state that follows every
// emitted token so the candidates can depend on what was said so far.
//
// A chunk decodes with its own copy (clone()) and the recogniser keeps the
// copy only when the chunk succeeded, so a failed chunk leaves the match
// state as it was.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mlrt/array/multi_array.h"

namespace ossavin {

class NemotronDecodeBias {
public:
    struct Candidate {
        std::int64_t tokenId = 0;
        float boost = 0.0f;
    };

    virtual ~NemotronDecodeBias() = default;
    virtual std::vector<Candidate> candidates() const = 0;
    // Every emitted token, language tags included.
    virtual void observe(std::int64_t tokenId) = 0;
    virtual void resetMatchState() = 0;
    virtual std::unique_ptr<NemotronDecodeBias> clone() const = 0;
    // Told when a boosted candidate displaced the plain arg-max (unboosted
    // logits of both).
    virtual void noteFlip(std::int64_t /*from*/, float /*fromLogit*/, std::int64_t /*to*/, float /*toLogit*/) const {}
};

// The token of one frame: the index of the largest logit (the lowest on
// ties); with a bias, each candidate below the logit count whose logit plus
// boost is strictly above the best so far takes over (and becomes the best).
std::int64_t selectToken(std::span<const float> logits, const NemotronDecodeBias* bias);
// The same over every element of an array of any float type and strides.
std::int64_t selectToken(const mlrt::MultiArray& logits, const NemotronDecodeBias* bias);

}  // namespace ossavin
