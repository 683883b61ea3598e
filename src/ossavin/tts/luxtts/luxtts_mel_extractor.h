#pragma once
// Log-mel features of the LuxTTS prompt at 24 kHz: reflect padding by half a
// window, a periodic Hann window of 1024 samples every 256, the magnitude of
// an unscaled DFT, 100 HTK-scale triangular bands without area
// normalisation, a floor of 1e-7 and the natural logarithm.
//
// The window and filterbank are built once per process and shared; each
// extractor has its own transform scratch, so one extractor serves one call
// at a time.

#include <memory>
#include <span>
#include <vector>

namespace ossavin {

class RealFFT;

class LuxTtsMelExtractor {
public:
    LuxTtsMelExtractor();
    ~LuxTtsMelExtractor();
    LuxTtsMelExtractor(const LuxTtsMelExtractor&) = delete;
    LuxTtsMelExtractor& operator=(const LuxTtsMelExtractor&) = delete;

    // floor((sampleCount + 128) / 256): the frames extract() returns for a
    // signal of at least 128 samples.
    static int frameCount(std::size_t sampleCount) noexcept;
    // One frame of 100 values per hop; none for fewer than 128 samples.
    std::vector<std::vector<float>> extract(std::span<const float> audio);

    // The shared tables: the periodic window and the 100 x 513 filterbank
    // (row-major, band by band).
    static const std::vector<float>& hannWindow();
    static const std::vector<float>& melFilterbank();

private:
    std::unique_ptr<RealFFT> fft_;
};

}  // namespace ossavin
