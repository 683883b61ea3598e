#pragma once
// Tuning values of custom-vocabulary boosting in one place: spotter scores,
// similarity thresholds, the boost and its size presets, and five defaults an
// operator may override through environment variables.
//
// The environment-backed defaults read the environment on every access. They
// take the environment as an argument (the process environment by default)
// so that callers and tests can supply their own without touching the
// process's variables.

#include <cstdint>
#include <optional>
#include <string>

#include "base/fs/environment.h"

namespace ossavin {

struct VocabSizeConfig {
    float minSimilarity = 0.5f;
    float cbw = 4.5f;
    bool operator==(const VocabSizeConfig&) const = default;
};

struct ContextBiasingConstants {
    ContextBiasingConstants() = delete;

    static constexpr int wildcardTokenId = -1;
    static constexpr int defaultBlankId = 1024;
    static constexpr float defaultMinSpotterScore = -15.0f;
    static constexpr float defaultMinVocabCtcScore = -12.0f;
    static constexpr float ctcTemperature = 1.0f;
    static constexpr float blankBias = 0.0f;
    static constexpr float minSimilarityFloor = 0.5f;
    static constexpr float defaultMinSimilarity = 0.52f;
    static constexpr float defaultMinCombinedConfidence = 0.54f;
    static constexpr float lengthRatioThreshold = 0.75f;
    static constexpr float shortWordSimilarity = 0.8f;
    static constexpr float stopwordSpanSimilarity = 0.85f;
    static constexpr float defaultCbw = 3.0f;
    // The boost never outweighs audio that clearly says the transcript's own
    // words: the companion model hears them confidently (their mean token
    // log-probability at least this) ...
    static constexpr float clearOriginalMeanLogProb = -0.5f;
    // ... and the whole phrase at least this many nats (about twenty times)
    // likelier than the term.
    static constexpr float clearOriginalMarginNats = 3.0f;
    // The lowest threshold of a span of several words.
    static constexpr float spanThresholdFloor = 0.55f;
    static constexpr float defaultAlpha = 0.5f;
    static constexpr double defaultMarginSeconds = 0.1;
    static constexpr int largeVocabThreshold = 10;
    static constexpr int extraLargeVocabThreshold = 100;
    static constexpr int baselineTokenCountForThreshold = 3;
    static constexpr float thresholdRelaxationPerToken = 1.0f;
    static constexpr int defaultReferenceTokenCount = 3;
    static constexpr bool defaultUseAdaptiveThresholds = true;
    static constexpr int shortWordMaxLength = 4;
    static constexpr bool useBkTree = false;
    static constexpr int bkTreeMaxDistance = 3;

    // Environment variables of the overridable defaults.
    static constexpr const char* taperPivotVariable = "OSSA_CBW_TAPER_PIVOT";
    static constexpr const char* taperExponentVariable = "OSSA_CBW_TAPER_EXP";
    static constexpr const char* spotterMinSimilarityVariable = "OSSA_SPOTTER_MIN_SIM";
    static constexpr const char* spotterMultiWordMinSimilarityVariable = "OSSA_SPOTTER_MIN_SIM_MULTI";
    static constexpr const char* spotterRescueVariable = "OSSA_SPOTTER_RESCUE";

    // Each falls back to its default (1, 2.0, 0.0, 0.0, true) when the
    // variable is absent or does not parse.
    static std::int64_t defaultShortTermCbwTaperPivot(
        const base::fs::Environment& env = base::fs::Environment::process());
    static float defaultShortTermCbwTaperExponent(const base::fs::Environment& env = base::fs::Environment::process());
    static float defaultSpotterRescueMinSimilarity(const base::fs::Environment& env = base::fs::Environment::process());
    static float defaultSpotterRescueMultiWordMinSimilarity(
        const base::fs::Environment& env = base::fs::Environment::process());
    static bool defaultSpotterRescueEnabled(const base::fs::Environment& env = base::fs::Environment::process());

    // minSimilarity 0.50 up to 10 terms, 0.55 up to 100, 0.60 above; cbw 4.5.
    static VocabSizeConfig rescorerConfig(int vocabSize);

    // The value parsers behind the defaults. The value is taken exactly as
    // given: nothing is trimmed.
    //   integer: optional "+" or "-", then decimal digits only, within int64;
    //   float:   one C-locale floating-point number (decimal, hexadecimal with
    //            a binary exponent, inf/infinity/nan in any case) with nothing
    //            before or after it, rounded to float;
    //   boolean: lower-cased, "1"/"true"/"yes"/"on" or "0"/"false"/"no"/"off".
    static std::optional<std::int64_t> parseInt(const std::string& value);
    static std::optional<float> parseFloat(const std::string& value);
    static std::optional<bool> parseBool(const std::string& value);

    static std::optional<std::int64_t> envInt(const base::fs::Environment& env, const std::string& name);
    static std::optional<float> envFloat(const base::fs::Environment& env, const std::string& name);
    static std::optional<bool> envBool(const base::fs::Environment& env, const std::string& name);
};

}  // namespace ossavin
