#pragma once
// Unnormalised forward DFT of real input of any length n ≥ 1:
//   X[k] = Σ x[t] · e^(−2πi·k·t/n), for k = 0 … n/2.
// Powers of two use a half-length complex radix-2 transform; other lengths
// use Bluestein's chirp-z algorithm on top of it. Twiddles are computed in
// double precision; the transform runs in single precision.
// An instance holds scratch space: one caller at a time.

#include <cstddef>
#include <memory>
#include <vector>

namespace ossavin {

class RealFFT {
public:
    // n must be at least 1.
    explicit RealFFT(std::size_t n);
    ~RealFFT();
    RealFFT(RealFFT&&) noexcept;
    RealFFT& operator=(RealFFT&&) noexcept;

    std::size_t size() const noexcept { return n_; }
    // input: n samples; real/imag: n/2 + 1 values each.
    void forward(const float* input, float* real, float* imag);

    struct Impl;

private:
    std::size_t n_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ossavin
