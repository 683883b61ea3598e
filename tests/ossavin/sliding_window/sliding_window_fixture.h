#pragma once
// A tiny Parakeet model set for the sliding-window tests: wherever the audio
// is loud, a window decodes "hello world." at its own frames 2, 5 and 8, so
// the timings of a window's tokens tell where the window started.

#include <cmath>
#include <memory>
#include <vector>

#include "../asr/tdt_fixture.h"
#include "ossavin/asr/parakeet/asr_models.h"
#include "platform/audio/pcm_buffer.h"
#include "support/mlrt/model_folder.h"

namespace ossavin::testing {

inline constexpr int kBlank = 8192, kHello = 10, kWorld = 11, kDot = 12;

class TinyParakeet {
public:
    TinyParakeet() {
        TdtFixtureOptions o;
        o.tokenIds = {kHello, kWorld, kDot, kBlank};
        o.blankId = kBlank;
        o.encoderHidden = 1024;
        ScriptedEncoder speech(o, 188);
        speech.set(2, kBlank, kHello, 2).set(5, kHello, kWorld, 2).set(8, kWorld, kDot, 1);
        writeModelSet(dir_.path() / "v3", o, speech, {{kHello, "\u2581hello"}, {kWorld, "\u2581world"}, {kDot, "."}});
        models = AsrModels::loadLocal(dir_.path() / "v3", AsrModelVersion::v3);
    }
    std::optional<AsrModels> models;

private:
    mlrt::testing::TempDir dir_;
};

inline std::vector<float> tone(std::size_t total, float amplitude = 0.1f) {
    std::vector<float> s(total);
    for (std::size_t i = 0; i < total; ++i)
        s[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
    return s;
}

// 16 kHz mono float buffers of `frames` samples each, cut from `samples`.
inline std::vector<platform::PcmBuffer> buffers(const std::vector<float>& samples, std::size_t frames = 8000) {
    std::vector<platform::PcmBuffer> out;
    for (std::size_t at = 0; at < samples.size(); at += frames) {
        const auto n = static_cast<std::uint32_t>(std::min(frames, samples.size() - at));
        platform::PcmBuffer b(platform::AudioFormat{}, n);
        b.setFrameLength(n);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, b.floatChannelData(0));
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace ossavin::testing
