#pragma once
// Converts the 16 kHz float capture stream to the 24 kHz 16-bit little-endian
// PCM the realtime service takes, by linear interpolation. The stream is one
// signal however the capture chops it: output sample j always sits at input
// position 2j/3 of the whole stream, and an output that needs the next chunk's
// first sample waits for it, so chunk boundaries add no seam and lose no
// sample. Chunked and whole conversion give the same bytes.

#include <cstdint>
#include <span>
#include <string>

namespace vantoril::cloud {

class PCMResampler {
public:
    // The bytes of every output sample the samples so far determine.
    std::string push(std::span<const float> samples);
    // The last output samples of the stream, which lean on its final input
    // sample; floor(1.5 × n) output samples in all for n input samples.
    std::string finish();

    // A whole signal at once.
    static std::string resample16kTo24kPCM16(std::span<const float> samples);

private:
    void emit(std::string& out, std::span<const float> chunk, std::int64_t available, bool atEnd);
    float sampleAt(std::int64_t index, std::span<const float> chunk) const;

    std::int64_t inputCount_ = 0;   // input samples before the current chunk
    std::int64_t outputCount_ = 0;  // output samples written so far
    float last_ = 0;                // input sample inputCount_ - 1
};

}  // namespace vantoril::cloud
