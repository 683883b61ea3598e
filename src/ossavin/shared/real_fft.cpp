/*
 * Turns n real samples into the n/2 + 1 spectrum values that determine the rest by symmetry. The
 * constructor picks one of two strategies behind RealFFT::Impl, and both run on the same complex
 * power-of-two FFT, whose tables are built once and then only read. The packed path needs a
 * complex transform of just half the length; the chirp path recasts the other lengths as a
 * convolution. Each strategy keeps its work buffers as members that forward overwrites, so calls
 * on one instance must not overlap.
 */
#include "ossavin/shared/real_fft.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace ossavin {
namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

bool isPowerOfTwo(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// In-place complex radix-2 FFT on split real/imaginary arrays, forward sign.
class ComplexFFT {
public:
    // Precomputes the reordering swaps and the twiddles. n must be a power of two; 1 is allowed
    // and leaves transform with nothing to do.
    explicit ComplexFFT(std::size_t n) : n_(n) {
        std::size_t bits = 0;
        while ((std::size_t{1} << bits) < n) ++bits;
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t r = 0;
            // Mirrors the low bits of i: with n = 8, i = 3 (011) gives r = 6 (110).
            for (std::size_t b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
            // Records a pair once, from its smaller index; holding both (3, 6) and (6, 3) would
            // swap twice and undo the reordering.
            if (r > i) swaps_.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(r));
        }
        // Twiddles of the stage with half-size h live at [h, 2h).
        twRe_.assign(std::max<std::size_t>(n, 2), 0.0f);
        twIm_.assign(std::max<std::size_t>(n, 2), 0.0f);
        // Stage h needs h factors e^(−πi·j/h), so the stages together fill slots 1 to n − 1
        // without overlap. For h = 2, slots 2 and 3 hold 1 and −i.
        for (std::size_t h = 1; h < n; h <<= 1) {
            for (std::size_t j = 0; j < h; ++j) {
                const double angle = -kTwoPi * static_cast<double>(j) / static_cast<double>(2 * h);
                twRe_[h + j] = static_cast<float>(std::cos(angle));
                twIm_[h + j] = static_cast<float>(std::sin(angle));
            }
        }
    }

    std::size_t size() const noexcept { return n_; }

    // Input in natural order; output in natural order.
    void transform(float* re, float* im) const {
        // The butterflies work in place and expect bit-reversed input; without these swaps the
        // output would come out in the wrong order.
        for (const auto& [i, r] : swaps_) {
            std::swap(re[i], re[r]);
            std::swap(im[i], im[r]);
        }
        std::size_t h = 1;
        if (n_ >= 4) {
            // The first two stages together: their twiddles are 1 and −i.
            for (std::size_t g = 0; g < n_; g += 4) {
                const float r0 = re[g] + re[g + 1], i0 = im[g] + im[g + 1];
                const float r1 = re[g] - re[g + 1], i1 = im[g] - im[g + 1];
                const float r2 = re[g + 2] + re[g + 3], i2 = im[g + 2] + im[g + 3];
                const float r3 = re[g + 2] - re[g + 3], i3 = im[g + 2] - im[g + 3];
                re[g] = r0 + r2;
                im[g] = i0 + i2;
                re[g + 2] = r0 - r2;
                im[g + 2] = i0 - i2;
                // (r3 + i·i3) · (−i) = i3 − i·r3
                re[g + 1] = r1 + i3;
                im[g + 1] = i1 - r3;
                re[g + 3] = r1 - i3;
                im[g + 3] = i1 + r3;
            }
            h = 4;
        }
        // Starts at h = 4 after the merged stages; a transform of length 2 gets its single stage
        // here with h = 1.
        for (; h < n_; h <<= 1) {
            // Within one group the halves a and b never overlap.
            const float* __restrict wr = twRe_.data() + h;
            const float* __restrict wi = twIm_.data() + h;
            for (std::size_t g = 0; g < n_; g += 2 * h) {
                float* __restrict ar = re + g;
                float* __restrict ai = im + g;
                float* __restrict br = re + g + h;
                float* __restrict bi = im + g + h;
                for (std::size_t j = 0; j < h; ++j) {
                    const float tr = br[j] * wr[j] - bi[j] * wi[j];
                    const float ti = br[j] * wi[j] + bi[j] * wr[j];
                    // b is written before a because both results need the old a.
                    br[j] = ar[j] - tr;
                    bi[j] = ai[j] - ti;
                    ar[j] = ar[j] + tr;
                    ai[j] = ai[j] + ti;
                }
            }
        }
    }

private:
    std::size_t n_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> swaps_;
    std::vector<float> twRe_, twIm_;
};

}  // namespace

// The virtual destructor lets unique_ptr<Impl> destroy either strategy through the base pointer.
struct RealFFT::Impl {
    virtual ~Impl() = default;
    virtual void forward(const float* input, float* real, float* imag) = 0;
};

namespace {

// Even n ≥ 2, power of two: pack even/odd samples into one complex signal of
// n/2 points and untangle the two spectra afterwards.
struct PackedImpl final : RealFFT::Impl {
    // wr and wi hold W[k] = e^(−2πi·k/n), the factor that joins the spectra E of the even and O of
    // the odd samples: X[k] = E[k] + W[k]·O[k].
    explicit PackedImpl(std::size_t n)
        : n(n), half(n / 2), fft(n / 2), zr(n / 2), zi(n / 2), wr(n / 2 + 1), wi(n / 2 + 1) {
        for (std::size_t k = 0; k <= half; ++k) {
            const double angle = -kTwoPi * static_cast<double>(k) / static_cast<double>(n);
            wr[k] = static_cast<float>(std::cos(angle));
            wi[k] = static_cast<float>(std::sin(angle));
        }
    }

    void forward(const float* input, float* real, float* imag) override {
        for (std::size_t t = 0; t < half; ++t) {
            // The input is fully copied before any output is written, so real or imag may share
            // memory with input.
            zr[t] = input[2 * t];
            zi[t] = input[2 * t + 1];
        }
        fft.transform(zr.data(), zi.data());
        // k = 0 and k = n/2 pair Z[0] with itself.
        real[0] = zr[0] + zi[0];
        imag[0] = 0.0f;
        // Z[0] carries the even sum in its real part and the odd sum in its imaginary part, and
        // W[n/2] is −1. Input 1, 2, 3, 4 gives Z[0] = 4 + 6i, hence X[0] = 10 and X[2] = −2.
        real[half] = zr[0] - zi[0];
        imag[half] = 0.0f;
        const float* __restrict ar = zr.data();
        const float* __restrict ai = zi.data();
        const float* __restrict cr = wr.data();
        const float* __restrict ci = wi.data();
        for (std::size_t k = 1; k < half; ++k) {
            // The spectrum of a real signal is conjugate-symmetric, so Z[k] and its mirror Z[half
            // − k] suffice to separate E and O. With n = 8, k = 1 pairs with 3 and k = 2 with
            // itself.
            const std::size_t b = half - k;
            // E = (Z[k] + conj(Z[half-k])) / 2, O = (Z[k] − conj(Z[half-k])) / 2i
            const float er = 0.5f * (ar[k] + ar[b]);
            const float ei = 0.5f * (ai[k] - ai[b]);
            const float or_ = 0.5f * (ai[k] + ai[b]);
            const float oi = -0.5f * (ar[k] - ar[b]);
            real[k] = er + (cr[k] * or_ - ci[k] * oi);
            imag[k] = ei + (cr[k] * oi + ci[k] * or_);
        }
    }

    std::size_t n, half;
    ComplexFFT fft;
    std::vector<float> zr, zi, wr, wi;
};

// Any n: Bluestein's algorithm, X[k] = conj(c[k]) · Σ (x[t]·conj(c[t])) · c[k−t]
// with c[m] = e^(iπm²/n), as a circular convolution of power-of-two length.
struct BluesteinImpl final : RealFFT::Impl {
    // Prepares the chirp c and the spectrum of the convolution kernel once, so that each forward
    // call costs two FFTs instead of three.
    explicit BluesteinImpl(std::size_t n) : n(n), fft(convolutionLength(n)) {
        const std::size_t m = fft.size();
        cr.resize(n);
        ci.resize(n);
        for (std::size_t t = 0; t < n; ++t) {
            // t² mod 2n keeps the angle exact for long transforms.
            const unsigned long long sq = (static_cast<unsigned long long>(t) * t) % (2ULL * n);
            const double angle = kTwoPi * 0.5 * static_cast<double>(sq) / static_cast<double>(n);
            cr[t] = std::cos(angle);
            ci[t] = std::sin(angle);
        }
        br.assign(m, 0.0f);
        bi.assign(m, 0.0f);
        for (std::size_t t = 0; t < n; ++t) {
            br[t] = static_cast<float>(cr[t]);
            bi[t] = static_cast<float>(ci[t]);
            if (t > 0) {
                // The convolution also needs c at negative lags, and c[−t] = c[t], so those values
                // wrap to the end of the buffer. With n = 3 and m = 8, slots 0–2 and 6–7 are
                // filled and 3–5 stay zero.
                br[m - t] = static_cast<float>(cr[t]);
                bi[m - t] = static_cast<float>(ci[t]);
            }
        }
        fft.transform(br.data(), bi.data());
        ar.resize(m);
        ai.resize(m);
    }

    // Smallest power of two that holds the 2n − 1 lags from −(n − 1) to n − 1 without overlap: n =
    // 5 needs 9 and gets 16. A shorter buffer would fold wrapped terms into the results.
    static std::size_t convolutionLength(std::size_t n) {
        std::size_t m = 1;
        while (m < 2 * n - 1) m <<= 1;
        return m;
    }

    void forward(const float* input, float* real, float* imag) override {
        const std::size_t m = fft.size();
        // The buffers still hold the previous call's product; anything left in slots n to m − 1
        // would leak into the convolution.
        std::fill(ar.begin(), ar.end(), 0.0f);
        std::fill(ai.begin(), ai.end(), 0.0f);
        for (std::size_t t = 0; t < n; ++t) {
            ar[t] = static_cast<float>(input[t] * cr[t]);
            ai[t] = static_cast<float>(-input[t] * ci[t]);
        }
        fft.transform(ar.data(), ai.data());
        for (std::size_t k = 0; k < m; ++k) {
            const float r = ar[k] * br[k] - ai[k] * bi[k];
            const float i = ar[k] * bi[k] + ai[k] * br[k];
            // Inverse transform through the forward one: conjugate in and out.
            ar[k] = r;
            ai[k] = -i;
        }
        fft.transform(ar.data(), ai.data());
        const float scale = 1.0f / static_cast<float>(m);
        for (std::size_t k = 0; k <= n / 2; ++k) {
            const double yr = static_cast<double>(ar[k]) * scale;
            // The minus is the output conjugation that completes the inverse transform, and scale
            // supplies its 1/m. The next two lines multiply by conj(c[k]).
            const double yi = -static_cast<double>(ai[k]) * scale;
            real[k] = static_cast<float>(yr * cr[k] + yi * ci[k]);
            imag[k] = static_cast<float>(yi * cr[k] - yr * ci[k]);
        }
    }

    std::size_t n;
    ComplexFFT fft;
    std::vector<double> cr, ci;
    std::vector<float> br, bi, ar, ai;
};

}  // namespace

RealFFT::RealFFT(std::size_t n) : n_(n) {
    if (n == 0) throw std::invalid_argument("transform length must be at least 1");
    // Length 2 takes the Bluestein path along with 1 and the lengths that are not powers of two.
    if (n >= 4 && isPowerOfTwo(n)) {
        impl_ = std::make_unique<PackedImpl>(n);
    } else {
        impl_ = std::make_unique<BluesteinImpl>(n);
    }
}

// Defaulted here because unique_ptr<Impl> needs the complete Impl to delete it, and the header
// only declares it.
RealFFT::~RealFFT() = default;
// A moved-from object keeps its n_ but has no impl_, so it must be assigned to before forward is
// called again.
RealFFT::RealFFT(RealFFT&&) noexcept = default;
RealFFT& RealFFT::operator=(RealFFT&&) noexcept = default;

void RealFFT::forward(const float* input, float* real, float* imag) { impl_->forward(input, real, imag); }

}  // namespace ossavin
