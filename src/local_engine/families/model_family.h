#pragma once
// Which recogniser, repository, folder and revision serve each local model.
// The family is recomputed from the identifier on every call; it is never
// stored or shown.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/models/speech_model_id.h"
#include "ossavin/download/repo.h"

namespace vantoril::local {

// Language and chunk length of one multilingual Nemotron streaming variant.
struct NemotronRoute {
    std::string language;  // a language code or locale ("es-ES", "auto")
    int chunkMilliseconds = 0;
    bool operator==(const NemotronRoute&) const = default;
};

struct OssaModelFamily {
    // Counts of 80 ms encoder frames of a Parakeet Unified streaming variant.
    struct UnifiedStreaming {
        int leftFrames = 0;
        int chunkFrames = 0;
        int rightFrames = 0;
        bool operator==(const UnifiedStreaming&) const = default;
    };
    struct Nemotron {
        NemotronRoute route;
        bool operator==(const Nemotron&) const = default;
    };
    struct Canary {
        bool operator==(const Canary&) const = default;
    };
    struct Cohere {
        bool operator==(const Cohere&) const = default;
    };
    struct ParakeetV3Batch {
        bool operator==(const ParakeetV3Batch&) const = default;
    };
    struct UnifiedBatch {
        bool operator==(const UnifiedBatch&) const = default;
    };

    std::variant<UnifiedStreaming, Nemotron, Canary, Cohere, ParakeetV3Batch, UnifiedBatch> value;

    // The family of a catalogue identifier, compared exactly; none for any
    // other identifier (the vocabulary companion and cloud models included).
    static std::optional<OssaModelFamily> classify(const core::SpeechModelID& model);

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    bool operator==(const OssaModelFamily&) const = default;
};

// Samples of one Parakeet Unified encoder frame (80 ms at 16 kHz).
inline constexpr int kUnifiedFrameSamples = 1280;

// Latency of a unified streaming variant in milliseconds: (chunk + right) x 80.
int latencyMilliseconds(const OssaModelFamily::UnifiedStreaming& geometry);

// The repository subdirectory of a route: "latin/2240ms".
std::string nemotronSubdirectory(const NemotronRoute& route);

// The variant folder of a route below a model root:
// root/nemotron-multilingual/<language directory>/<chunk>ms. Pure.
std::filesystem::path nemotronDirectory(const std::filesystem::path& modelRoot, const NemotronRoute& route);

// Where a family's files live and at which pinned revision.
struct FamilyRepository {
    ossavin::Repo repo;
    std::string revision;
    // The folder an install writes into (the repository root on disk).
    std::filesystem::path installFolder;
};
FamilyRepository familyRepository(const OssaModelFamily& family, const std::filesystem::path& modelRoot);

// The receipt name of a selected-paths install: the identifier with every
// "." replaced by "-".
std::string receiptName(const core::SpeechModelID& model);

}  // namespace vantoril::local
