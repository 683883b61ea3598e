/*
 * Computes expected results for matrix products, grouped convolutions, LSTM steps and row softmax,
 * along with seeded inputs to feed them. Tensors are flat row-major vectors whose dimensions the
 * caller passes as ints, so each vector's length must agree with them; nothing here checks this.
 * The functions share no state. Results come back by value, but conv2dRef also reports its output
 * size, and lstmRef its final state, through reference parameters.
 */
#pragma once
// Straightforward reference computations (plain loops, double precision)
// that op results are checked against.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace mlrt::testing {

// The generator is local and seeded by the caller, so equal arguments give equal values within one
// build.
inline std::vector<double> randomValues(std::size_t n, unsigned seed, double scale = 1.0) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-scale, scale);
    std::vector<double> v(n);
    for (auto& x : v) x = static_cast<float>(dist(gen));  // exactly representable as fp32
    return v;
}

inline std::vector<float> toFloat(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }

// y[m, n] = sum_k a[m, k] * b[k, n]
inline std::vector<double> matmulRef(const std::vector<double>& a, const std::vector<double>& b, int M, int K, int N) {
    std::vector<double> y(static_cast<std::size_t>(M * N), 0.0);
    for (int m = 0; m < M; ++m)
        for (int n = 0; n < N; ++n)
            for (int k = 0; k < K; ++k) y[m * N + n] += a[m * K + k] * b[k * N + n];
    return y;
}

// Element (r, c) moves from r * C + c to c * R + r: with R = 2 and C = 3, the value at index 2
// (row 0, column 2) lands at index 4.
inline std::vector<double> transpose2d(const std::vector<double>& a, int R, int C) {
    std::vector<double> t(a.size());
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) t[c * R + r] = a[r * C + c];
    return t;
}

// Direct 2-D convolution with zero padding; x [N, Cin, H, W], w [Cout, Cin/groups, KH, KW].
inline std::vector<double> conv2dRef(const std::vector<double>& x, const std::vector<double>& w,
                                     const std::vector<double>& bias, int N, int Cin, int H, int W, int Cout, int KH,
                                     int KW, int groups, int sH, int sW, int dH, int dW, int pt, int pb, int pl, int pr,
                                     int& OH, int& OW) {
    // The dilated kernel spans (KH - 1) * dH + 1 rows and must fit in the padded input. H = 5, one
    // row of padding on each side, KH = 3, dH = 1 and sH = 2 give (7 - 3) / 2 + 1 = 3 rows.
    OH = (H + pt + pb - ((KH - 1) * dH + 1)) / sH + 1;
    OW = (W + pl + pr - ((KW - 1) * dW + 1)) / sW + 1;
    int Gi = Cin / groups, Go = Cout / groups;
    std::vector<double> y(static_cast<std::size_t>(N * Cout * OH * OW), 0.0);
    for (int n = 0; n < N; ++n)
        for (int oc = 0; oc < Cout; ++oc) {
            // Both channel counts must divide evenly by groups. With Cin = 4, Cout = 6 and groups
            // = 2, output channel 4 is in group 1 and reads input channels 2 and 3.
            int g = oc / Go;
            for (int oh = 0; oh < OH; ++oh)
                for (int ow = 0; ow < OW; ++ow) {
                    double acc = bias.empty() ? 0.0 : bias[oc];
                    for (int ic = 0; ic < Gi; ++ic)
                        for (int kh = 0; kh < KH; ++kh)
                            for (int kw = 0; kw < KW; ++kw) {
                                // Subtracting the leading padding puts padded positions outside
                                // [0, H) or [0, W). Skipping them equals adding zeros, and pb and
                                // pr matter only for the output size.
                                int ih = oh * sH + kh * dH - pt, iw = ow * sW + kw * dW - pl;
                                if (ih < 0 || ih >= H || iw < 0 || iw >= W) continue;
                                acc += x[((n * Cin + g * Gi + ic) * H + ih) * W + iw] *
                                       w[((oc * Gi + ic) * KH + kh) * KW + kw];
                            }
                    y[((n * Cout + oc) * OH + oh) * OW + ow] = acc;
                }
        }
    return y;
}

inline double sigmoidRef(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// One LSTM direction over x [S, B, I] with gate blocks [i, f, o, z]; returns
// the hidden state after each step (in processing order) and updates h, c.
inline std::vector<std::vector<double>> lstmRef(const std::vector<double>& x, int S, int B, int I, int H,
                                                const std::vector<double>& wih, const std::vector<double>& whh,
                                                const std::vector<double>& bias, bool reverse, std::vector<double>& h,
                                                std::vector<double>& c, const std::vector<double>* peephole = nullptr,
                                                double clip = 0) {
    std::vector<std::vector<double>> outs;
    for (int step = 0; step < S; ++step) {
        int t = reverse ? S - 1 - step : step;
        // The new state is built apart from h and c, because every unit of a step must read the
        // previous step's h, not values already updated in this one.
        std::vector<double> hn(h.size()), cn(c.size());
        for (int b = 0; b < B; ++b)
            for (int j = 0; j < H; ++j) {
                double g[4];
                for (int q = 0; q < 4; ++q) {
                    int row = q * H + j;
                    double acc = bias[row];
                    for (int k = 0; k < I; ++k) acc += wih[row * I + k] * x[(t * B + b) * I + k];
                    for (int k = 0; k < H; ++k) acc += whh[row * H + k] * h[b * H + k];
                    g[q] = acc;
                }
                // Peepholes [i, f, o]: the output gate sees the new (clipped) cell state.
                double p[3] = {0, 0, 0};
                if (peephole)
                    for (int q = 0; q < 3; ++q) p[q] = (*peephole)[q * H + j];
                double cj = c[b * H + j];
                double i = sigmoidRef(g[0] + p[0] * cj), f = sigmoidRef(g[1] + p[1] * cj), z = std::tanh(g[3]);
                double next = f * cj + i * z;
                // A clip of zero or less turns clipping off.
                if (clip > 0) next = std::clamp(next, -clip, clip);
                cn[b * H + j] = next;
                hn[b * H + j] = sigmoidRef(g[2] + p[2] * next) * std::tanh(next);
            }
        h = hn;
        c = cn;
        outs.push_back(h);
    }
    return outs;
}

inline std::vector<double> softmaxRows(std::vector<double> a, int rows, int cols) {
    for (int r = 0; r < rows; ++r) {
        double m = -INFINITY, s = 0;
        for (int k = 0; k < cols; ++k) m = std::max(m, a[r * cols + k]);
        // With the row maximum subtracted, the largest term is exp(0) = 1, so large inputs cannot
        // overflow and the divisor s is at least 1.
        for (int k = 0; k < cols; ++k) s += (a[r * cols + k] = std::exp(a[r * cols + k] - m));
        for (int k = 0; k < cols; ++k) a[r * cols + k] /= s;
    }
    return a;
}

}  // namespace mlrt::testing
