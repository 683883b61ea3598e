#pragma once
// What the running application reports about one capture it made for the
// tool: the written file's source, length, format and levels.

#include <cstdint>
#include <string>

#include "base/json/json.h"

namespace vantoril::cli {

struct LiveCaptureSummary {
    // "microphone" for microphone captures.
    std::string source;
    double duration = 0;
    std::int64_t sampleCount = 0;
    std::int64_t sampleRate = 0;
    std::int64_t channels = 0;
    float rms = 0;
    float peak = 0;

    // JSON: the seven fields, all required.
    static LiveCaptureSummary decode(const base::json::ObjectReader& r) {
        return {r.required<std::string>("source"),
                r.required<double>("duration"),
                r.required<std::int64_t>("sampleCount"),
                r.required<std::int64_t>("sampleRate"),
                r.required<std::int64_t>("channels"),
                r.required<float>("rms"),
                r.required<float>("peak")};
    }
    void encode(base::json::ObjectWriter& w) const {
        w.encode("source", source);
        w.encode("duration", duration);
        w.encode("sampleCount", sampleCount);
        w.encode("sampleRate", sampleRate);
        w.encode("channels", channels);
        w.encode("rms", rms);
        w.encode("peak", peak);
    }

    friend bool operator==(const LiveCaptureSummary&, const LiveCaptureSummary&) = default;
};

}  // namespace vantoril::cli
