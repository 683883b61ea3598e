#pragma once
// Which output of a streaming Mimi decoder is the audio, and which output
// carries the updated value of each state input, worked out from the
// decoder's input and output descriptions.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "mlrt/model/model_description.h"

namespace ossavin {

struct PocketTtsMimiKeys {
    struct StatePair {
        std::string input;
        std::string output;
        bool operator==(const StatePair&) const = default;
    };

    std::string audioOutput;                                       // shape [1, 1, 1920]
    std::vector<StatePair> stateMapping;                           // canonical state order
    std::map<std::string, std::vector<std::int64_t>> stateShapes;  // every array input but "latent"

    bool operator==(const PocketTtsMimiKeys&) const = default;

    class DiscoveryError : public base::Error {
    public:
        enum class Kind { unmatchedStateInput, missingAudioOutput };
        // "PocketTTS Mimi decoder: no output of shape [a, b] for state input '<name>'"
        static DiscoveryError unmatchedStateInput(const std::string& name, const std::vector<std::int64_t>& shape);
        // "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output"
        static DiscoveryError missingAudioOutput();
        Kind kind() const noexcept { return kind_; }

    private:
        DiscoveryError(Kind kind, const std::string& message);
        Kind kind_;
    };

    // The first [1, 1, 1920] output is the audio. Each state input, in the
    // canonical order, takes the output of its own name, else the first
    // unclaimed output of its shape (outputs of one shape ordered by their
    // trailing number). Throws DiscoveryError.
    static PocketTtsMimiKeys discover(const mlrt::ModelDescription& description);
};

// "[1, 512, 2]"
std::string bracketedList(const std::vector<std::int64_t>& values);

}  // namespace ossavin
