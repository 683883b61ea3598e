#pragma once
// Which output of a PocketTTS conditioner or flow-LM step model holds which
// layer's key/value cache and cache position (and, for the flow LM, the
// transformer output and the end-of-speech logit). GPU models are read by
// the shapes of their outputs; Neural Engine models use a fixed naming.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "mlrt/model/model_description.h"

namespace ossavin {

struct PocketTtsLayerKeys {
    enum class ModelKind { conditioner, flowLM };

    std::vector<std::string> cacheKeys;                  // layer 0 first
    std::optional<std::vector<std::string>> vCacheKeys;  // fixed scheme only
    std::vector<std::string> positionKeys;               // layer 0 first
    std::optional<std::string> transformerOut;           // flow LM only
    std::optional<std::string> eosLogit;                 // flow LM only

    bool operator==(const PocketTtsLayerKeys&) const = default;

    class DiscoveryError : public base::Error {
    public:
        enum class Kind { shapeMismatch, positionMismatch, missingFlowLMOutputs };
        // "PocketTTS layer-key discovery on <model>: expected <n> cache outputs, found <m>"
        static DiscoveryError shapeMismatch(const std::string& modelName, int expectedLayers, int actualCaches);
        // "PocketTTS layer-key discovery on <model>: <n> cache outputs but <m> position outputs"
        static DiscoveryError positionMismatch(const std::string& modelName, int cacheCount, int positionCount);
        // "PocketTTS <model> missing flowlm outputs (transformer=<bool>, eos=<bool>)"
        static DiscoveryError missingFlowLMOutputs(const std::string& modelName, bool hasTransformer, bool hasEos);
        Kind kind() const noexcept { return kind_; }

    private:
        DiscoveryError(Kind kind, const std::string& message);
        Kind kind_;
    };

    // Outputs of shape [2, 1, 512, 16, 64] are caches, ordered by the layer
    // their "new_cache_<N>_..." name encodes ((N - 1) / 2); outputs of shape
    // [1] are positions, ordered by their trailing number; [1, 1, 1024] is
    // the transformer output and [1, 1, 1] the end-of-speech logit. Throws
    // DiscoveryError when the counts differ from expectedLayers or a flow LM
    // lacks either of its two extra outputs.
    static PocketTtsLayerKeys discover(const mlrt::ModelDescription& description, ModelKind kind, int expectedLayers,
                                       const std::string& modelName);
    // "new_k_cache<i>", "new_v_cache<i>", "new_position<i>"; for the flow LM
    // also "transformer_out" and "is_eos".
    static PocketTtsLayerKeys aneKeys(int layers, ModelKind kind);
};

// The decimal number at the end of a name (ASCII digits), or none.
std::optional<std::int64_t> trailingNumber(std::string_view name);

// Sorts names stably by a numeric key, ascending; a name without a key comes
// after every name with one, and equal keys are ordered by the name's bytes.
void sortByNumericKey(std::vector<std::string>& names,
                      const std::function<std::optional<std::int64_t>(std::string_view)>& key);

}  // namespace ossavin
