/*
 * Builds the whole file in memory: one pass finds the peak, the header goes out field by field,
 * and a second pass scales, quantizes and appends the samples. The put helpers append at the end,
 * low byte first on any host, so the order of the calls is the file layout.
 */
#include "ossavin/shared/audio_wav.h"

#include <algorithm>
#include <cmath>

namespace ossavin {
namespace {

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}

void putTag(std::vector<std::uint8_t>& out, const char* tag) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

// NaN leaves first because casting it to an integer is undefined. 0.5 scales to 16383.5 and the
// cast cuts it to 16383.
std::int16_t quantize(float v) {
    if (std::isnan(v)) return 0;
    const float scaled = v < 1.0f ? std::max(v, -1.0f) * 32767.0f : 32767.0f;
    return static_cast<std::int16_t>(scaled);
}

}  // namespace

std::vector<std::uint8_t> AudioWAV::data(std::span<const float> samples, double sampleRate, bool normalize) {
    float peak = 0.0f;
    for (float v : samples) {
        const float a = std::fabs(v);
        if (a > peak) peak = a;  // NaN never compares greater
    }
    // An all-zero or empty input has peak 0 and must not be divided by it.
    const bool scale = normalize && peak > 0.0f;
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> out;
    out.reserve(44 + dataBytes);
    putTag(out, "RIFF");
    // The RIFF size leaves out its own tag and size field: 44 - 8 = 36.
    put32(out, 36 + dataBytes);
    putTag(out, "WAVE");
    putTag(out, "fmt ");
    put32(out, 16);
    put16(out, 1);
    put16(out, 1);
    put32(out, static_cast<std::uint32_t>(sampleRate));
    put32(out, static_cast<std::uint32_t>(sampleRate * 2.0));
    put16(out, 2);
    put16(out, 16);
    putTag(out, "data");
    put32(out, dataBytes);
    for (float v : samples) {
        const std::int16_t q = quantize(scale ? v / peak : v);
        put16(out, static_cast<std::uint16_t>(q));
    }
    return out;
}

}  // namespace ossavin
