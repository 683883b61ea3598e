#pragma once
// Audio the scripted diarizer models tell apart: tones below and above their
// brightness cut, and silence, at 16 kHz.

#include <cmath>
#include <cstddef>
#include <vector>

namespace ossavin::testing {

struct ToneSpan {
    double seconds = 0;
    double hertz = 0;  // 0: silence
};

inline std::vector<float> toneTrack(const std::vector<ToneSpan>& spans, float amplitude = 0.3f) {
    std::vector<float> out;
    for (const auto& span : spans) {
        const auto n = static_cast<std::size_t>(span.seconds * 16000);
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(span.hertz > 0 ? amplitude * static_cast<float>(std::sin(2 * M_PI * span.hertz * i / 16000.0))
                                         : 0.0f);
    }
    return out;
}

inline constexpr double lowVoice = 400;    // local speaker 0
inline constexpr double highVoice = 5000;  // local speaker 1

}  // namespace ossavin::testing
