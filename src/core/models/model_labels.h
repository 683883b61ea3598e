#pragma once
// Labels of a model descriptor: where a model runs, how mature it is, whether
// it is for general use, and what it can do. Raw values equal the case names.

#include <array>
#include <string_view>

#include "core/models/raw_enum.h"

namespace vantoril::core {

enum class ModelLocation { local, cloud };
enum class ModelMaturity { recommended, supported, experimental, specialized };
enum class ModelIntegrationStatus { available, researchOnly };
enum class ModelCapability {
    batch,
    streaming,
    multilingual,
    languageDetection,
    codeSwitching,
    diarization,
    wordTimestamps,
    customVocabulary,
    offline,
};

template <>
struct RawEnum<ModelLocation> {
    static constexpr std::string_view typeName = "ModelLocation";
    static constexpr std::array<std::string_view, 2> rawValues = {"local", "cloud"};
};

template <>
struct RawEnum<ModelMaturity> {
    static constexpr std::string_view typeName = "ModelMaturity";
    static constexpr std::array<std::string_view, 4> rawValues = {"recommended", "supported", "experimental",
                                                                  "specialized"};
};

template <>
struct RawEnum<ModelIntegrationStatus> {
    static constexpr std::string_view typeName = "ModelIntegrationStatus";
    static constexpr std::array<std::string_view, 2> rawValues = {"available", "researchOnly"};
};

template <>
struct RawEnum<ModelCapability> {
    static constexpr std::string_view typeName = "ModelCapability";
    static constexpr std::array<std::string_view, 9> rawValues = {
        "batch",       "streaming",      "multilingual",     "languageDetection", "codeSwitching",
        "diarization", "wordTimestamps", "customVocabulary", "offline",
    };
};

}  // namespace vantoril::core
