/*
 * Pairs each known state input of a streaming Mimi decoder with the output that carries its next
 * value, and finds the audio output. discover() first picks the audio, then collects the state
 * inputs, then sorts the remaining outputs into exact name matches and groups of equal shape.
 * Walking the canonical state list, it uses the exact name or takes the next output of the
 * matching group. Nothing is kept between calls.
 */
#include "ossavin/tts/pocket/pocket_tts_mimi_keys.h"

#include <array>
#include <set>
#include <string_view>

#include "ossavin/tts/pocket/pocket_tts_layer_keys.h"

namespace ossavin {

namespace {

const mlrt::Shape kAudioShape{1, 1, 1920};

// The order matters: states of equal shape claim their outputs in this sequence, so moving an
// entry can pair states with the wrong outputs. An array input not listed here still appears in
// stateShapes but gets no pair.
constexpr std::array<std::string_view, 24> kCanonicalStates = {
    "upsample_partial", "attn0_cache",      "attn0_offset",    "attn1_cache",     "attn1_offset",
    "conv0_prev",       "conv0_first",      "convtr0_partial", "res0_conv0_prev", "res0_conv0_first",
    "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial", "res1_conv0_prev", "res1_conv0_first",
    "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial", "res2_conv0_prev", "res2_conv0_first",
    "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev", "conv_final_first"};

}  // namespace

std::string bracketedList(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

// The enumerator's value is passed on as a number (unmatchedStateInput 0, missingAudioOutput 1),
// so reordering Kind changes it.
PocketTtsMimiKeys::DiscoveryError::DiscoveryError(Kind kind, const std::string& message)
    : base::Error("Ossavin.PocketTtsMimiKeys.DiscoveryError",
                  kind == Kind::unmatchedStateInput ? "unmatchedStateInput" : "missingAudioOutput",
                  static_cast<int>(kind), message),
      kind_(kind) {}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::unmatchedStateInput(
    const std::string& name, const std::vector<std::int64_t>& shape) {
    return {Kind::unmatchedStateInput,
            "PocketTTS Mimi decoder: no output of shape " + bracketedList(shape) + " for state input '" + name + "'"};
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::missingAudioOutput() {
    return {Kind::missingAudioOutput, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output"};
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const mlrt::ModelDescription& description) {
    PocketTtsMimiKeys keys;
    const mlrt::FeatureDescription* audio = nullptr;
    for (const auto& output : description.outputs)
        if (output.type == mlrt::FeatureType::multiArray && output.shape == kAudioShape) {
            audio = &output;
            break;
        }
    if (!audio) throw DiscoveryError::missingAudioOutput();
    keys.audioOutput = audio->name;

    for (const auto& input : description.inputs)
        if (input.name != "latent" && input.type == mlrt::FeatureType::multiArray)
            keys.stateShapes[input.name] = input.shape;

    std::set<std::string> exact;
    std::map<mlrt::Shape, std::vector<std::string>> groups;
    for (const auto& output : description.outputs) {
        // Compares addresses, not shapes, so a second [1, 1, 1920] output remains available as a
        // state output.
        if (&output == audio) continue;
        // Outputs named after a state input stay out of the shape groups, so another state of the
        // same shape cannot claim them.
        if (keys.stateShapes.contains(output.name))
            exact.insert(output.name);
        else if (output.type == mlrt::FeatureType::multiArray)
            groups[output.shape].push_back(output.name);
    }
    // Numeric order puts var_9 before var_10, which plain string order would reverse.
    for (auto& [shape, names] : groups) sortByNumericKey(names, trailingNumber);

    for (std::string_view state : kCanonicalStates) {
        const std::string name(state);
        const auto input = keys.stateShapes.find(name);
        // A listed state that the decoder does not take as an input is skipped without error.
        if (input == keys.stateShapes.end()) continue;
        if (exact.contains(name)) {
            keys.stateMapping.push_back({name, name});
            continue;
        }
        auto group = groups.find(input->second);
        if (group == groups.end() || group->second.empty())
            throw DiscoveryError::unmatchedStateInput(name, input->second);
        // Claiming removes the output, so it serves one state only. If conv0_prev and
        // res0_conv0_prev share a shape whose outputs are var_12 and var_7, conv0_prev gets var_7
        // and res0_conv0_prev gets var_12.
        keys.stateMapping.push_back({name, group->second.front()});
        group->second.erase(group->second.begin());
    }
    return keys;
}

}  // namespace ossavin
