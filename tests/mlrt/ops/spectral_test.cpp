#include <cmath>

#include "op_test_util.h"

namespace mlrt::testing {
namespace {

// cos(2π·2k/8) seen through a rectangular 8-sample window: bin 2 holds
// n/2 = 4 (real), every other bin nothing; hop 4 over 12 samples gives two
// frames, the second starting a whole period of bin 2 later (the same 4).
// sin(2π·k/8) lands in bin 1 as −4i.
TEST(SpectralOps, StftOfACosineLandsInItsBin) {
    std::vector<double> x;
    for (int k = 0; k < 12; ++k) x.push_back(std::cos(2 * M_PI * 2 * k / 8));
    auto out = runProgram(
        program("tensor<fp32, [12]> x",
                "tensor<fp32, [5, 2, 2]> y = stft(hop_length = int32(4), input = x, n_fft = int32(8));", "y"),
        {{"x", {12}, x}});
    std::vector<double> expected(5 * 2 * 2, 0.0);
    expected[(2 * 2 + 0) * 2] = 4;  // bin 2, frame 0, real
    expected[(2 * 2 + 1) * 2] = 4;  // bin 2, frame 1, real
    expectNear(out->multiArray("y"), {5, 2, 2}, expected, 1e-5);

    std::vector<double> sine;
    for (int k = 0; k < 8; ++k) sine.push_back(std::sin(2 * M_PI * k / 8));
    auto s = runProgram(
        program("tensor<fp32, [8]> x", "tensor<fp32, [5, 1, 2]> y = stft(input = x, n_fft = int32(8));", "y"),
        {{"x", {8}, sine}});
    std::vector<double> sineBins(10, 0.0);
    sineBins[1 * 2 + 1] = -4;
    expectNear(s->multiArray("y"), {5, 1, 2}, sineBins, 1e-5);

    // normalized divides by √8; two-sided keeps all 8 bins (bin 6 mirrors bin 2).
    auto both = runProgram(program("tensor<fp32, [1, 8]> x",
                                   "tensor<fp32, [1, 8, 1, 2]> y = stft(input = x, n_fft = int32(8), normalized = "
                                   "bool(true), onesided = bool(false));",
                                   "y"),
                           {{"x", {1, 8}, std::vector<double>(x.begin(), x.begin() + 8)}});
    std::vector<double> two(16, 0.0);
    two[2 * 2] = two[6 * 2] = 4 / std::sqrt(8.0);
    expectNear(both->multiArray("y"), {1, 8, 1, 2}, two, 1e-5);
}

// A Hann window at a quarter hop: istft(stft(x)) gives x back wherever the
// windows overlap (every sample but the very first).
TEST(SpectralOps, IstftInvertsStft) {
    const int n = 16, hop = 4, T = 64;
    std::vector<double> window, x;
    for (int k = 0; k < n; ++k) window.push_back(0.5 - 0.5 * std::cos(2 * M_PI * k / n));
    auto v = randomWeights(T, 61, 1.0f);
    x.assign(v.begin(), v.end());
    std::string args = "hop_length = int32(4), n_fft = int32(16), window = " + tensorLiteral("fp32", {n}, window);
    int frames = 1 + (T - n) / hop;
    auto out = runProgram(program("tensor<fp32, [2, 64]> x",
                                  "tensor<fp32, [2, 9, " + std::to_string(frames) + ", 2]> s = stft(" + args +
                                      ", input = x);\ntensor<fp32, [2, 64]> y = istft(" + args + ", input = s);",
                                  "y"),
                          {{"x", {2, T}, [&] {
                                auto both = x;
                                for (double e : x) both.push_back(-e);
                                return both;
                            }()}});
    auto y = values(out->multiArray("y"));
    ASSERT_EQ(y.size(), 2u * T);
    for (int t = 1; t < T; ++t) {
        EXPECT_NEAR(y[static_cast<std::size_t>(t)], x[static_cast<std::size_t>(t)], 1e-4) << t;
        EXPECT_NEAR(y[static_cast<std::size_t>(T + t)], -x[static_cast<std::size_t>(t)], 1e-4) << t;
    }
    // `length` cuts (or pads) the result.
    auto cut = runProgram(
        program("tensor<fp32, [64]> x",
                "tensor<fp32, [9, 13, 2]> s = stft(" + args + ", input = x);\ntensor<fp32, [70]> y = istft(" + args +
                    ", input = s, length = int32(70));",
                "y"),
        {{"x", {T}, x}});
    auto c = values(cut->multiArray("y"));
    EXPECT_NEAR(c[30], x[30], 1e-4);
    EXPECT_EQ(c[69], 0);
}

TEST(SpectralOps, BadFramingIsRejected) {
    for (const std::string& call : {std::string("stft(input = x, n_fft = int32(16))"),
                                    std::string("stft(hop_length = int32(0), input = x, n_fft = int32(4))"),
                                    std::string("stft(input = x, n_fft = int32(4), win_length = int32(5))")}) {
        SCOPED_TRACE(call);
        EXPECT_THROW(runProgram(program("tensor<fp32, [8]> x", "tensor<fp32, [?, ?, 2]> y = " + call + ";", "y"),
                                {{"x", {8}, std::vector<double>(8, 1)}}),
                     ModelError);
    }
}

}  // namespace
}  // namespace mlrt::testing
