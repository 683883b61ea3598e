// Random draws: random_uniform, random_normal, random_bernoulli and
// random_categorical. A seed of 0 or more gives the same values on every
// prediction and every machine (our own generator and transforms, no
// library distributions whose output differs between implementations); the
// default seed -1 draws a fresh seed for each prediction. The planner never
// computes these ops ahead of time, even when every argument is constant.

#include <algorithm>
#include <cmath>
#include <random>

#include "mlrt/ops/kernels.h"

namespace mlrt {

namespace {

// splitmix64: small, fast, and good enough for sampling noise.
class Generator {
public:
    explicit Generator(std::int64_t seed)
        : state_(seed >= 0 ? static_cast<std::uint64_t>(seed)
                           : (std::uint64_t(std::random_device{}()) << 32) ^ std::random_device{}()) {}
    std::uint64_t next() noexcept {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1) with 53 random bits.
    double uniform() noexcept { return static_cast<double>(next() >> 11) * 0x1p-53; }
    // Standard normal (Box-Muller; 1 - u keeps the logarithm finite).
    double normal() noexcept {
        double u = 1.0 - uniform(), v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * v);
    }

private:
    std::uint64_t state_;
};

Tensor shapedOutput(OpContext& c) {
    auto shape = c.intsArg("shape");
    if (!shape) c.fail("missing argument 'shape'");
    for (auto d : *shape)
        if (d < 0) c.fail("shape entries must not be negative");
    c.checkScratch({elementCount(*shape)});
    Tensor out = c.makeOutput(0, *shape);
    if (!out.floatStorage()) c.fail("result must be a float type");
    return out;
}

template <typename Draw>
void fill(OpContext& c, Draw draw) {
    Tensor out = shapedOutput(c);
    Generator g(c.intArg("seed", -1));
    for (std::int64_t k = 0; k < out.count(); ++k) out.f()[k] = static_cast<float>(draw(g));
    c.setOutput(0, std::move(out));
}

void kRandomUniform(OpContext& c) {
    double low = c.floatArg("low", 0), high = c.floatArg("high", 1);
    if (!(low <= high)) c.fail("low must not exceed high");
    fill(c, [&](Generator& g) { return low + (high - low) * g.uniform(); });
}

void kRandomNormal(OpContext& c) {
    double mean = c.floatArg("mean", 0), stddev = c.floatArg("stddev", 1);
    if (!(stddev >= 0)) c.fail("stddev must not be negative");
    fill(c, [&](Generator& g) { return mean + stddev * g.normal(); });
}

void kRandomBernoulli(OpContext& c) {
    double prob = c.floatArg("prob", 0.5);
    if (!(prob >= 0 && prob <= 1)) c.fail("prob must lie in [0, 1]");
    fill(c, [&](Generator& g) { return g.uniform() < prob ? 1.0 : 0.0; });
}

// Draws `size` class indices per row of x (the last axis holds the classes),
// from logits (softmax) or from probabilities (normalised by their sum).
void kRandomCategorical(OpContext& c) {
    const Tensor& x = c.in("x");
    if (x.rank() < 1 || x.shape.back() < 1) c.fail("x needs a non-empty last axis of classes");
    std::string mode = c.stringArg("mode", "logits");
    if (mode != "logits" && mode != "probs") c.fail("mode must be \"logits\" or \"probs\"");
    std::int64_t size = c.intArg("size", 1);
    if (size < 1) c.fail("size must be positive");
    std::int64_t classes = x.shape.back(), rows = x.count() / classes;
    Shape shape = x.shape;
    shape.back() = size;
    c.checkScratch({rows, size});
    Tensor out = c.makeOutput(0, shape);
    Generator g(c.intArg("seed", -1));
    std::vector<double> cumulative(static_cast<std::size_t>(classes));
    for (std::int64_t r = 0; r < rows; ++r) {
        double peak = -INFINITY;
        if (mode == "logits")
            for (std::int64_t k = 0; k < classes; ++k) peak = std::max(peak, x.at(r * classes + k));
        double total = 0;
        for (std::int64_t k = 0; k < classes; ++k) {
            double v = x.at(r * classes + k);
            double w = mode == "logits" ? std::exp(v - peak) : v;
            if (!(w >= 0) || !std::isfinite(w)) c.fail("probabilities must be finite and not negative");
            total += w;
            cumulative[static_cast<std::size_t>(k)] = total;
        }
        if (!(total > 0)) c.fail("a row has no probability mass");
        for (std::int64_t s = 0; s < size; ++s) {
            double u = g.uniform() * total;
            auto it = std::upper_bound(cumulative.begin(), cumulative.end(), u);
            std::int64_t k = std::min<std::int64_t>(it - cumulative.begin(), classes - 1);
            if (out.floatStorage())
                out.f()[r * size + s] = static_cast<float>(k);
            else
                out.i()[r * size + s] = static_cast<std::int32_t>(k);
        }
    }
    c.setOutput(0, std::move(out));
}

}  // namespace

bool isRandomOp(std::string_view type) noexcept { return type.rfind("random_", 0) == 0; }

void addRandomKernels(std::vector<KernelEntry>& t) {
    t.insert(t.end(), {
                          {"random_uniform", kRandomUniform},
                          {"random_normal", kRandomNormal},
                          {"random_bernoulli", kRandomBernoulli},
                          {"random_categorical", kRandomCategorical},
                      });
}

}  // namespace mlrt
