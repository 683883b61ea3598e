#pragma once
// Greedy transducer decoding over frames of one Unified encoder output with
// the prediction network and the single-step joint network. The token
// history (last token, LSTM hidden and cell state) carries over between
// calls until reset().
//
// A reset() that happens while decode() runs wins: the decode's result is
// returned but its history is not stored, so a new stream never continues
// the old stream's tokens.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "mlrt/model/model.h"
#include "ossavin/unified/unified_config.h"

namespace ossavin {

class UnifiedRnntDecoder {
public:
    struct Emission {
        std::int64_t token = 0;
        std::int64_t frame = 0;  // global encoder frame
        float prob = 0.0f;       // the joint's token_prob, 0 when it gives none
        bool operator==(const Emission&) const = default;
    };

    // Starts with zero states and the blank as last token. Throws
    // std::invalid_argument for a record that fails UnifiedConfig::validate.
    UnifiedRnntDecoder(std::shared_ptr<const mlrt::Model> decoderModel,
                       std::shared_ptr<const mlrt::Model> jointDecisionModel, const UnifiedConfig& config);

    void reset();

    // Decodes frames [frameBegin, frameEnd) of `encoded` ([1, H, F]); an
    // emission's frame is globalFrameOffset + its index. The prediction
    // network runs once for the stored last token even for an empty range.
    // On failure the stored history is unchanged and nothing is returned.
    std::vector<Emission> decode(const mlrt::MultiArray& encoded, std::int64_t frameBegin, std::int64_t frameEnd,
                                 std::int64_t globalFrameOffset);

    // The stored history, for callers that inspect it.
    std::int32_t lastToken() const;
    mlrt::MultiArray hState() const;
    mlrt::MultiArray cState() const;
    const UnifiedConfig& config() const noexcept { return config_; }

private:
    struct History {
        std::int32_t lastToken = 0;
        mlrt::MultiArray h;
        mlrt::MultiArray c;
    };
    struct DecoderStep {
        mlrt::MultiArray output;
        mlrt::MultiArray hOut;
        mlrt::MultiArray cOut;
    };

    History freshHistory() const;
    DecoderStep runDecoder(std::int32_t token, const mlrt::MultiArray& h, const mlrt::MultiArray& c) const;
    static mlrt::MultiArray extractEncoderStep(const mlrt::MultiArray& encoded, std::int64_t t);

    std::shared_ptr<const mlrt::Model> decoderModel_;
    std::shared_ptr<const mlrt::Model> jointDecisionModel_;
    UnifiedConfig config_;

    mutable std::mutex mutex_;
    History history_;
    std::uint64_t epoch_ = 0;  // bumped by reset(); a decode stores only in its own epoch
};

}  // namespace ossavin
