// Short-time Fourier transforms of the synthesis models: stft and istft,
// without centring padding (a caller pads first when it wants frames
// centred on samples).
//
//   stft(input [..., T], n_fft, hop_length = n_fft / 4, win_length = n_fft,
//        window = ones [win_length], normalized = false, onesided = true)
//     -> [..., F, frames, 2]: real and imaginary parts, F = n_fft / 2 + 1
//        (onesided) or n_fft, frames = 1 + (T − n_fft) / hop_length,
//        X[f, m] = Σ_k w[k] · x[m·hop + k] · e^(−2πi·f·k / n_fft),
//        divided by √n_fft when normalized; a window shorter than n_fft is
//        padded with zeros on both sides (the odd one after).
//   istft(input [..., F, frames, 2], the same parameters, length = none)
//     -> [..., length]: each frame's inverse transform (the missing half of
//        a one-sided spectrum taken as the mirror image's conjugate)
//        windowed and overlap-added, divided by the overlapping windows'
//        squares where their sum is not negligible, cut or zero-padded to
//        `length` when given.
//
// Both run as one matrix product of all frames by a basis of cosines and
// sines computed in double precision.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mlrt/ops/blas.h"
#include "mlrt/ops/kernels.h"

namespace mlrt {

namespace {

constexpr std::int64_t kMaxFft = std::int64_t(1) << 16;

struct Params {
    std::int64_t nfft = 0, hop = 0, bins = 0;
    bool normalized = false, onesided = true;
    std::vector<double> window;  // n_fft values, the given window centred
};

Params params(OpContext& c) {
    Params p;
    p.nfft = c.intArg("n_fft", 0);
    if (p.nfft < 1 || p.nfft > kMaxFft) c.fail("n_fft must lie in 1..65536");
    p.hop = c.intArg("hop_length", std::max<std::int64_t>(1, p.nfft / 4));
    if (p.hop < 1) c.fail("hop_length must be positive");
    std::int64_t win = c.intArg("win_length", p.nfft);
    if (win < 1 || win > p.nfft) c.fail("win_length must lie in 1..n_fft");
    p.normalized = c.boolArg("normalized", false);
    p.onesided = c.boolArg("onesided", true);
    p.bins = p.onesided ? p.nfft / 2 + 1 : p.nfft;
    p.window.assign(static_cast<std::size_t>(p.nfft), 0.0);
    std::int64_t left = (p.nfft - win) / 2;
    const Tensor* w = c.find("window");
    if (w && w->count() != win) c.fail("window must hold win_length values");
    for (std::int64_t k = 0; k < win; ++k) p.window[static_cast<std::size_t>(left + k)] = w ? w->at(k) : 1.0;
    return p;
}

double angle(std::int64_t f, std::int64_t k, std::int64_t n) {
    // Reduced first so large products keep their precision.
    return 2.0 * M_PI * static_cast<double>((f * k) % n) / static_cast<double>(n);
}

void kStft(OpContext& c) {
    Params p = params(c);
    Tensor x = c.in("input");
    if (!x.floatStorage()) x = convertTensor(x, DType::F32);
    if (x.rank() < 1) c.fail("input needs a time axis");
    std::int64_t T = x.shape.back(), outer = T == 0 ? 0 : x.count() / T;
    if (T < p.nfft) c.fail("input is shorter than n_fft");
    std::int64_t frames = 1 + (T - p.nfft) / p.hop, F = p.bins;
    c.checkScratch({outer, frames, p.nfft});
    c.checkScratch({p.nfft, 2 * F});
    // basis[k, 2f] = w[k]·cos, basis[k, 2f + 1] = −w[k]·sin (scaled when normalized).
    double scale = p.normalized ? 1.0 / std::sqrt(static_cast<double>(p.nfft)) : 1.0;
    std::vector<float> basis(static_cast<std::size_t>(p.nfft * 2 * F));
    for (std::int64_t k = 0; k < p.nfft; ++k)
        for (std::int64_t f = 0; f < F; ++f) {
            double a = angle(f, k, p.nfft), w = p.window[static_cast<std::size_t>(k)] * scale;
            basis[static_cast<std::size_t>(k * 2 * F + 2 * f)] = static_cast<float>(w * std::cos(a));
            basis[static_cast<std::size_t>(k * 2 * F + 2 * f + 1)] = static_cast<float>(-w * std::sin(a));
        }
    Shape shape(x.shape.begin(), x.shape.end() - 1);
    shape.insert(shape.end(), {F, frames, 2});
    Tensor out = c.makeOutput(0, shape);
    std::vector<float> spectra(static_cast<std::size_t>(frames * 2 * F)),
        framed(static_cast<std::size_t>(frames * p.nfft));
    for (std::int64_t o = 0; o < outer; ++o) {
        // Frames overlap in the input: each row starts `hop` samples later.
        for (std::int64_t m = 0; m < frames; ++m)
            std::memcpy(framed.data() + m * p.nfft, x.f() + o * T + m * p.hop, static_cast<std::size_t>(p.nfft) * 4);
        gemm(c.pool(), false, false, frames, 2 * F, p.nfft, 1.0f, framed.data(), p.nfft, basis.data(), 2 * F, 0.0f,
             spectra.data(), 2 * F);
        float* dst = out.f() + o * F * frames * 2;
        for (std::int64_t m = 0; m < frames; ++m)
            for (std::int64_t f = 0; f < F; ++f) {
                dst[(f * frames + m) * 2] = spectra[static_cast<std::size_t>(m * 2 * F + 2 * f)];
                dst[(f * frames + m) * 2 + 1] = spectra[static_cast<std::size_t>(m * 2 * F + 2 * f + 1)];
            }
    }
    c.setOutput(0, std::move(out));
}

void kIstft(OpContext& c) {
    Params p = params(c);
    Tensor x = c.in("input");
    if (!x.floatStorage()) x = convertTensor(x, DType::F32);
    if (x.rank() < 3 || x.shape.back() != 2) c.fail("input must be [..., bins, frames, 2]");
    std::int64_t F = x.shape[x.rank() - 3], frames = x.shape[x.rank() - 2];
    if (F != p.bins)
        c.fail("input has " + std::to_string(F) + " bins, n_fft and onesided give " + std::to_string(p.bins));
    std::int64_t outer = F * frames == 0 ? 0 : x.count() / (F * frames * 2);
    std::int64_t full = frames == 0 ? 0 : p.nfft + p.hop * (frames - 1);
    std::int64_t length = c.intArg("length", full);
    if (length < 0) c.fail("length must not be negative");
    c.checkScratch({frames, p.nfft});
    c.checkScratch({2 * F, p.nfft});
    c.checkScratch({outer, length});
    // inverse[2f, k] = c_f·cos / n, inverse[2f + 1, k] = −c_f·sin / n, c_f
    // counting the mirrored half of a one-sided spectrum.
    double scale = (p.normalized ? std::sqrt(static_cast<double>(p.nfft)) : 1.0) / static_cast<double>(p.nfft);
    std::vector<float> inverse(static_cast<std::size_t>(2 * F * p.nfft));
    for (std::int64_t f = 0; f < F; ++f) {
        bool single = !p.onesided || f == 0 || (p.nfft % 2 == 0 && f == p.nfft / 2);
        double weight = (single ? 1.0 : 2.0) * scale;
        for (std::int64_t k = 0; k < p.nfft; ++k) {
            double a = angle(f, k, p.nfft);
            inverse[static_cast<std::size_t>(2 * f * p.nfft + k)] = static_cast<float>(weight * std::cos(a));
            inverse[static_cast<std::size_t>((2 * f + 1) * p.nfft + k)] = static_cast<float>(-weight * std::sin(a));
        }
    }
    // Sum of the squared windows over the frames covering each sample.
    std::vector<double> norm(static_cast<std::size_t>(full), 0.0);
    for (std::int64_t m = 0; m < frames; ++m)
        for (std::int64_t k = 0; k < p.nfft; ++k)
            norm[static_cast<std::size_t>(m * p.hop + k)] +=
                p.window[static_cast<std::size_t>(k)] * p.window[static_cast<std::size_t>(k)];
    Shape shape(x.shape.begin(), x.shape.end() - 3);
    shape.push_back(length);
    Tensor out = c.makeOutput(0, shape, true);
    std::vector<float> spectra(static_cast<std::size_t>(frames * 2 * F)),
        signal(static_cast<std::size_t>(frames * p.nfft));
    std::vector<double> sum(static_cast<std::size_t>(full));
    for (std::int64_t o = 0; o < outer; ++o) {
        const float* src = x.f() + o * F * frames * 2;
        for (std::int64_t m = 0; m < frames; ++m)
            for (std::int64_t f = 0; f < F; ++f) {
                spectra[static_cast<std::size_t>(m * 2 * F + 2 * f)] = src[(f * frames + m) * 2];
                spectra[static_cast<std::size_t>(m * 2 * F + 2 * f + 1)] = src[(f * frames + m) * 2 + 1];
            }
        gemm(c.pool(), false, false, frames, p.nfft, 2 * F, 1.0f, spectra.data(), 2 * F, inverse.data(), p.nfft, 0.0f,
             signal.data(), p.nfft);
        std::fill(sum.begin(), sum.end(), 0.0);
        for (std::int64_t m = 0; m < frames; ++m)
            for (std::int64_t k = 0; k < p.nfft; ++k)
                sum[static_cast<std::size_t>(m * p.hop + k)] +=
                    static_cast<double>(signal[static_cast<std::size_t>(m * p.nfft + k)]) *
                    p.window[static_cast<std::size_t>(k)];
        float* dst = out.f() + o * length;
        for (std::int64_t t = 0; t < std::min(length, full); ++t) {
            double n = norm[static_cast<std::size_t>(t)];
            dst[t] = static_cast<float>(n > 1e-11 ? sum[static_cast<std::size_t>(t)] / n : 0.0);
        }
    }
    c.setOutput(0, std::move(out));
}

}  // namespace

void addSpectralKernels(std::vector<KernelEntry>& t) { t.insert(t.end(), {{"stft", kStft}, {"istft", kIstft}}); }

}  // namespace mlrt
