#pragma once
// The stateful PocketTTS pipeline: one model state shared by the two
// functions "prefill" and "generate" of one model. The key/value cache
// lives in the state (per layer the fp16 buffers "k_cache<i>" and
// "v_cache<i>", 512 positions of 1024 values); the engine keeps the
// position counter and can zero, capture and restore the cache.
//
// An engine belongs to one session's generator thread; it is not shared.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "mlrt/model/state.h"
#include "ossavin/tts/pocket/pocket_tts_constants_loader.h"
#include "ossavin/tts/pocket/pocket_tts_model_store.h"

namespace ossavin {

class PocketTtsStateEngine {
public:
    // Elements of one state buffer: 512 positions x 1024 values.
    static constexpr std::int64_t kBufferElements = 512 * 1024;

    struct Fp16Snapshot {
        std::vector<std::vector<std::uint16_t>> kBuffers;  // one per layer
        std::vector<std::vector<std::uint16_t>> vBuffers;
        float position = 0;
    };
    struct Frame {
        std::vector<float> latent;  // 32 values
        float eosLogit = 0;
    };

    PocketTtsStateEngine(PocketTtsStateModels models, int layers);

    // Writes `tokenCount` rows of 1024 values into the cache, 256 per call.
    void prefill(std::span<const float> flatConditioning, std::int64_t tokenCount);
    Frame generateFrame(std::span<const float> sequence, std::span<const float> noise);
    void resetToZero();
    Fp16Snapshot captureSnapshot();
    void reset(const Fp16Snapshot& snapshot);
    // A voice's cache snapshot as state buffers for a model of `layers` layers.
    static Fp16Snapshot fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers);

    // The position as a whole number; refuses one that is not finite.
    std::int64_t position() const;

private:
    void writeBuffer(const std::vector<std::uint16_t>& values, const std::string& name);
    std::vector<std::uint16_t> readBuffer(const std::string& name);

    PocketTtsStateModels models_;
    std::shared_ptr<mlrt::State> state_;
    int layers_;
    float position_ = 0;
};

}  // namespace ossavin
