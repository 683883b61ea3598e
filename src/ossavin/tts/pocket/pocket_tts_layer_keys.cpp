/*
 * Works out which outputs of a PocketTTS model carry the caches, positions, hidden state and end
 * logit, so generation can read them by layer. Discovery sorts a model's outputs by their exact
 * shapes, then orders the cache and position names by the numbers inside them, so that the same
 * index means the same layer in both lists. It throws a typed error when the counts or the flow-LM
 * outputs do not fit. Models with separate key and value caches skip discovery and get a fixed set
 * of names.
 */
#include "ossavin/tts/pocket/pocket_tts_layer_keys.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/text/character_set.h"
#include "base/text/utf8.h"

namespace ossavin {

namespace {

// Shapes are compared exactly, so these must follow any change of cache size or layout in the
// generation code; otherwise discovery finds no caches and throws.
const mlrt::Shape kCacheShape{2, 1, 512, 16, 64};
const mlrt::Shape kPositionShape{1};
const mlrt::Shape kTransformerShape{1, 1, 1024};
const mlrt::Shape kEosShape{1, 1, 1};

const char* discoveryLabel(PocketTtsLayerKeys::DiscoveryError::Kind kind) {
    using Kind = PocketTtsLayerKeys::DiscoveryError::Kind;
    switch (kind) {
        case Kind::shapeMismatch: return "shapeMismatch";
        case Kind::positionMismatch: return "positionMismatch";
        case Kind::missingFlowLMOutputs: break;
    }
    return "missingFlowLMOutputs";
}

// A decimal integer with an optional sign and ASCII digits only.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    // std::from_chars accepts a minus sign but not a plus, so the plus is removed by hand.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The parse must use up the whole text, so "12a" is refused and not read as 12.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The layer of a "new_cache_<N>_..." output: (N - 1) / 2.
std::optional<std::int64_t> cacheLayerIndex(std::string_view name) {
    constexpr std::string_view prefix = "new_cache_";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto underscore = name.find('_');
    if (underscore == std::string_view::npos) return std::nullopt;
    const auto n = parseDecimal(name.substr(0, underscore));
    if (!n) return std::nullopt;
    // Odd numbers map to consecutive layers: 1, 3 and 5 give 0, 1 and 2. A name lacking the prefix
    // or the closing underscore has no index and is sorted last.
    return (*n - 1) / 2;
}

}  // namespace

PocketTtsLayerKeys::DiscoveryError::DiscoveryError(Kind kind, const std::string& message)
    : base::Error("Ossavin.PocketTtsLayerKeys.DiscoveryError", discoveryLabel(kind), static_cast<int>(kind), message),
      kind_(kind) {}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::shapeMismatch(const std::string& modelName,
                                                                                     int expectedLayers,
                                                                                     int actualCaches) {
    return {Kind::shapeMismatch, "PocketTTS layer-key discovery on " + modelName + ": expected " +
                                     std::to_string(expectedLayers) + " cache outputs, found " +
                                     std::to_string(actualCaches)};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::positionMismatch(const std::string& modelName,
                                                                                        int cacheCount,
                                                                                        int positionCount) {
    return {Kind::positionMismatch, "PocketTTS layer-key discovery on " + modelName + ": " +
                                        std::to_string(cacheCount) + " cache outputs but " +
                                        std::to_string(positionCount) + " position outputs"};
}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(
    const std::string& modelName, bool hasTransformer, bool hasEos) {
    return {Kind::missingFlowLMOutputs,
            "PocketTTS " + modelName + " missing flowlm outputs (transformer=" + (hasTransformer ? "true" : "false") +
                ", eos=" + (hasEos ? "true" : "false") + ")"};
}

std::optional<std::int64_t> trailingNumber(std::string_view name) {
    // Walk back over scalars with a numeric value; the run must be ASCII digits.
    const std::u32string scalars = base::text::scalars(name);
    // The walk covers every scalar that Unicode counts as numeric, not just ASCII digits. A name
    // ending in "1²" therefore yields nothing, since the run includes the superscript.
    std::size_t start = scalars.size();
    while (start > 0 && base::text::hasNumericType(scalars[start - 1])) --start;
    std::string digits;
    for (std::size_t i = start; i < scalars.size(); ++i) {
        if (scalars[i] < U'0' || scalars[i] > U'9') return std::nullopt;
        digits.push_back(static_cast<char>(scalars[i]));
    }
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A run of digits too large for 64 bits counts as no number. The end pointer needs no check
    // because the string holds digits only.
    if (ec != std::errc{}) return std::nullopt;
    return value;
}

// Numeric order puts "out2" before "out10", which plain text order would not. Names without a
// number get the largest value and go last, and equal numbers fall back to text order, so the
// result does not depend on the order the model lists them in.
void sortByNumericKey(std::vector<std::string>& names,
                      const std::function<std::optional<std::int64_t>(std::string_view)>& key) {
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        const std::int64_t ka = key(a).value_or(std::numeric_limits<std::int64_t>::max());
        const std::int64_t kb = key(b).value_or(std::numeric_limits<std::int64_t>::max());
        if (ka != kb) return ka < kb;
        return a < b;
    });
}

// The value-cache keys stay unset here, which is how later steps recognise the combined layout. If
// several outputs share the hidden-state or logit shape, the last one listed wins.
PocketTtsLayerKeys PocketTtsLayerKeys::discover(const mlrt::ModelDescription& description, ModelKind kind,
                                                int expectedLayers, const std::string& modelName) {
    PocketTtsLayerKeys keys;
    for (const auto& output : description.outputs) {
        if (output.type != mlrt::FeatureType::multiArray) continue;
        if (output.shape == kCacheShape)
            keys.cacheKeys.push_back(output.name);
        else if (output.shape == kPositionShape)
            keys.positionKeys.push_back(output.name);
        else if (output.shape == kTransformerShape)
            keys.transformerOut = output.name;
        else if (output.shape == kEosShape)
            keys.eosLogit = output.name;
    }
    // Cache outputs carry their number in the middle of the name and positions at the end, hence
    // the two key functions.
    sortByNumericKey(keys.cacheKeys, cacheLayerIndex);
    sortByNumericKey(keys.positionKeys, trailingNumber);
    const int caches = static_cast<int>(keys.cacheKeys.size());
    const int positions = static_cast<int>(keys.positionKeys.size());
    if (caches != expectedLayers) throw DiscoveryError::shapeMismatch(modelName, expectedLayers, caches);
    // The cache count has just been found equal to `expectedLayers`, so passing that as the cache
    // count reports the true number.
    if (positions != expectedLayers) throw DiscoveryError::positionMismatch(modelName, expectedLayers, positions);
    // A conditioner has no use for these two outputs, so any that happened to match by shape are
    // cleared. A flow-LM must have both.
    if (kind == ModelKind::conditioner) {
        keys.transformerOut.reset();
        keys.eosLogit.reset();
    } else if (!keys.transformerOut || !keys.eosLogit) {
        throw DiscoveryError::missingFlowLMOutputs(modelName, keys.transformerOut.has_value(),
                                                   keys.eosLogit.has_value());
    }
    return keys;
}

// These names are assumed and not checked against the model; a wrong one only shows up when
// extractCacheOutputs fails to find it.
PocketTtsLayerKeys PocketTtsLayerKeys::aneKeys(int layers, ModelKind kind) {
    PocketTtsLayerKeys keys;
    // Set even before any name is added, because its mere presence selects the split layout in
    // prefillVoice and leaves out bos_emb in runFlowLMStep.
    keys.vCacheKeys.emplace();
    for (int i = 0; i < layers; ++i) {
        keys.cacheKeys.push_back("new_k_cache" + std::to_string(i));
        keys.vCacheKeys->push_back("new_v_cache" + std::to_string(i));
        keys.positionKeys.push_back("new_position" + std::to_string(i));
    }
    if (kind == ModelKind::flowLM) {
        keys.transformerOut = "transformer_out";
        keys.eosLogit = "is_eos";
    }
    return keys;
}

}  // namespace ossavin
