/*
 * Declares two plain value types that convert to and from JSON objects and compare field by field,
 * so a new field joins operator== by itself but must be added to encode() and decode() by hand.
 */
#pragma once
// One sample of the machine's condition and the stage times of one model
// preparation, as model-preparation events carry them.

#include <cstdint>
#include <optional>

#include "base/json/coding.h"
#include "core/diagnostics/diagnostic_enums.h"

namespace vantoril::core {

struct DiagnosticSystemState {
    DiagnosticThermalState thermal = DiagnosticThermalState::unknown;
    bool lowPowerMode = false;
    std::int64_t freeDiskGB = 0;
    std::int64_t freeMemoryMB = 0;
    std::int64_t swapUsedMB = 0;

    void encode(base::json::ObjectWriter& w) const;
    static DiagnosticSystemState decode(const base::json::ObjectReader& r);
    friend bool operator==(const DiagnosticSystemState&, const DiagnosticSystemState&) = default;
};

struct ModelPrepareStages {
    std::optional<std::int64_t> installMs;
    std::optional<std::int64_t> loadMs;
    std::optional<std::int64_t> warmupMs;

    // Tests presence, not value: with installMs set to 0 and the others unset this is false.
    bool isEmpty() const { return !installMs && !loadMs && !warmupMs; }
    void encode(base::json::ObjectWriter& w) const;
    static ModelPrepareStages decode(const base::json::ObjectReader& r);
    friend bool operator==(const ModelPrepareStages&, const ModelPrepareStages&) = default;
};

}  // namespace vantoril::core
