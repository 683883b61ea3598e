#pragma once
// Maps every model id to the engine that serves it. Built once, then only
// read, so it may be shared between threads once built.

#include <memory>
#include <unordered_map>
#include <vector>

#include "core/engines/speech_engine.h"

namespace vantoril::core {

class SpeechEngineRegistry {
public:
    SpeechEngineRegistry() = default;
    // Walks the engines in order and each one's descriptors in order; the
    // first engine that lists an id keeps it.
    explicit SpeechEngineRegistry(const std::vector<std::shared_ptr<SpeechEngine>>& engines);

    // The engine registered for the id, or null. Callers turn null into
    // SpeechEngineError::unsupportedModel for that id.
    std::shared_ptr<SpeechEngine> engine(const SpeechModelID& model) const;

private:
    std::unordered_map<SpeechModelID, std::shared_ptr<SpeechEngine>> enginesByModel_;
};

}  // namespace vantoril::core
