#pragma once
// Stage times, real-time factor and memory of one recognition run.

#include <optional>
#include <string>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace ossavin {

struct ASRPerformanceMetrics {
    double preprocessorTime = 0;     // seconds
    double encoderTime = 0;          // seconds
    double decoderTime = 0;          // seconds
    double totalProcessingTime = 0;  // seconds
    float rtfx = 0;                  // times faster than real time
    float peakMemoryMB = 0;
    std::optional<float> gpuUtilization;  // percent; left out of JSON when absent

    bool operator==(const ASRPerformanceMetrics&) const = default;

    // "Performance Metrics:\n- Preprocessor: 0.012s\n..." with times as
    // "%.3f", rtfx and memory as "%.1f", GPU use as "%.1f%%" or "N/A".
    std::string summary() const;

    void encode(base::json::ObjectWriter& writer) const;
    static ASRPerformanceMetrics decode(const base::json::ObjectReader& reader);
};

}  // namespace ossavin
