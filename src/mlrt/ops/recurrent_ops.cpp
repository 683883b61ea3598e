// rnn: h' = act(W_ih x + W_hh h + bias), forward or reverse.
// lstm: sequence-first input [S, B, I], gate blocks ordered [i, f, o, z], one
// combined bias, optional peepholes [i, f, o] (the output gate sees the new
// cell state), cell clipping, forward / reverse / bidirectional.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "mlrt/ops/kernels.h"
#include "mlrt/ops/recurrent_activation.h"
#include "mlrt/ops/recurrent_outputs.h"
#include "mlrt/ops/thread_pool.h"
#include "mlrt/ops/weight_product.h"

namespace mlrt {

namespace {

using recurrent::Activation;
using recurrent::activation;

// One direction's weights, read where they are held (see weight_product.h).
struct Direction {
    const Tensor* wih = nullptr;
    const Tensor* whh = nullptr;
    const float* bias = nullptr;
    const float* peep = nullptr;
    std::vector<float> biasCopy, peepCopy;
    // Weights in neither float nor a stored form, converted once per call.
    Tensor wihFloat, whhFloat;
};

const float* optionalVector(OpContext& c, const std::string& name, std::int64_t n, std::vector<float>& scratch) {
    const Tensor* t = c.find(name);
    if (!t) {
        scratch.assign(static_cast<std::size_t>(n), 0.0f);
        return scratch.data();
    }
    if (t->count() != n) c.fail("bias or peephole has the wrong length");
    return floatData(*t, scratch);
}

const Tensor* readableWeight(const Tensor& w, Tensor& converted) {
    if (w.packed || w.floatStorage()) return &w;
    converted = convertTensor(w, DType::F32);
    return &converted;
}

void loadDirection(OpContext& c, Direction& d, const char* suffix, std::int64_t H, std::int64_t I) {
    std::string s(suffix);
    const Tensor& wih = c.in("weight_ih" + s);
    const Tensor& whh = c.in("weight_hh" + s);
    if (wih.shape != Shape{4 * H, I} || whh.shape != Shape{4 * H, H})
        c.fail("weight shapes do not match the input and hidden sizes");
    d.wih = readableWeight(wih, d.wihFloat);
    d.whh = readableWeight(whh, d.whhFloat);
    d.bias = optionalVector(c, "bias" + s, 4 * H, d.biasCopy);
    d.peep = optionalVector(c, "peephole" + s, 3 * H, d.peepCopy);
}

// Hidden units one piece of an lstm step covers: the rows of its four gates
// are multiplied together and its gate math follows at once, so a step is
// one pass over the weights and one split over the pool.
constexpr std::int64_t kLstmUnitBlock = 32;

// Everything one step of one direction reads and writes.
struct LstmStep {
    const Direction* w = nullptr;
    std::int64_t B = 0, H = 0, I = 0;
    // Bias plus input product of this step, [B, 4H]; null: the step adds
    // the bias and multiplies its input `x` [B, I] itself.
    const float* pre = nullptr;
    const float* x = nullptr;
    const float* h = nullptr;  // [B, H] before the step
    float* hNext = nullptr;    // [B, H] after it
    float* cell = nullptr;     // [B, H], updated in place
    Activation ra, ca, act;
    const float* clip = nullptr;
};

// Gates and gate math of units [j0, j1) for every batch row. `g` is scratch
// laid out [B][4 gates][units].
void lstmStepUnits(const LstmStep& s, std::int64_t j0, std::int64_t j1, std::vector<float>& g) {
    const std::int64_t U = j1 - j0, B = s.B, H = s.H;
    const Direction& w = *s.w;
    g.resize(static_cast<std::size_t>(B * 4 * U));
    for (std::int64_t q = 0; q < 4; ++q) {
        for (std::int64_t b = 0; b < B; ++b) {
            const float* from = s.pre ? s.pre + b * 4 * H + q * H + j0 : w.bias + q * H + j0;
            std::memcpy(g.data() + b * 4 * U + q * U, from, static_cast<std::size_t>(U) * 4);
        }
        if (!s.pre) addWeightProduct(nullptr, *w.wih, q * H + j0, q * H + j1, s.x, B, s.I, g.data() + q * U, 4 * U);
        addWeightProduct(nullptr, *w.whh, q * H + j0, q * H + j1, s.h, B, H, g.data() + q * U, 4 * U);
    }
    const float* pi = w.peep + j0;
    const float* pf = w.peep + H + j0;
    const float* po = w.peep + 2 * H + j0;
    for (std::int64_t b = 0; b < B; ++b) {
        float* gi = g.data() + b * 4 * U;
        float* gf = gi + U;
        float* go = gi + 2 * U;
        float* gz = gi + 3 * U;
        float* cj = s.cell + b * H + j0;
        for (std::int64_t k = 0; k < U; ++k) {
            gi[k] = gi[k] + pi[k] * cj[k];
            gf[k] = gf[k] + pf[k] * cj[k];
        }
        s.ra.apply(gi, U);
        s.ra.apply(gf, U);
        s.ca.apply(gz, U);
        for (std::int64_t k = 0; k < U; ++k) cj[k] = gf[k] * cj[k] + gi[k] * gz[k];
        if (s.clip)
            for (std::int64_t k = 0; k < U; ++k) cj[k] = std::fmin(std::fmax(cj[k], -*s.clip), *s.clip);
        // The output gate sees the new cell state; gi is free again and takes act(cell).
        for (std::int64_t k = 0; k < U; ++k) {
            go[k] = go[k] + po[k] * cj[k];
            gi[k] = cj[k];
        }
        s.ra.apply(go, U);
        s.act.apply(gi, U);
        float* hj = s.hNext + b * H + j0;
        for (std::int64_t k = 0; k < U; ++k) hj[k] = go[k] * gi[k];
    }
}

// One step over all units, split over the pool by blocks of units when the
// weights it streams make that worthwhile.
void lstmStep(ThreadPool* pool, const LstmStep& s) {
    const std::int64_t blocks = (s.H + kLstmUnitBlock - 1) / kLstmUnitBlock;
    double blockCost = weightProductCost(*s.w->whh, 4 * kLstmUnitBlock, s.B, s.H) +
                       static_cast<double>(4 * kLstmUnitBlock * s.B) * cost::transcendental;
    if (!s.pre) blockCost += weightProductCost(*s.w->wih, 4 * kLstmUnitBlock, s.B, s.I);
    parallelRanges(pool, blocks, blockCost, [&](std::int64_t b0, std::int64_t b1) {
        std::vector<float> g;
        for (std::int64_t k = b0; k < b1; ++k)
            lstmStepUnits(s, k * kLstmUnitBlock, std::min(s.H, (k + 1) * kLstmUnitBlock), g);
    });
}

void kLstm(OpContext& c) {
    const Tensor& x = c.in("x");
    if (x.rank() != 3) c.fail("input must be [sequence, batch, features]");
    std::int64_t S = x.shape[0], B = x.shape[1], I = x.shape[2];
    const Tensor& whh = c.in("weight_hh");
    if (whh.rank() != 2 || whh.shape[0] % 4 != 0) c.fail("weight_hh must be [4H, H]");
    std::int64_t H = whh.shape[1];
    if (whh.shape[0] != 4 * H) c.fail("weight_hh must be [4H, H]");
    std::string dir = c.stringArg("direction", "forward");
    if (dir != "forward" && dir != "reverse" && dir != "bidirectional") c.fail("unknown direction '" + dir + "'");
    int D = dir == "bidirectional" ? 2 : 1;
    c.checkScratch({S, B, 4, H});
    c.checkScratch({4, H, I});
    c.checkScratch({B, D, H});
    bool sequence = c.boolArg("output_sequence", false);
    LstmStep step;
    step.ra = activation(c, "recurrent_activation", "sigmoid");
    step.ca = activation(c, "cell_activation", "tanh");
    step.act = activation(c, "activation", "tanh");
    const Tensor* clipT = c.find("clip");
    const float clip = clipT ? static_cast<float>(clipT->at(0)) : 0.0f;
    if (clipT) step.clip = &clip;
    const Tensor& h0T = c.in("initial_h");
    const Tensor& c0T = c.in("initial_c");
    if (h0T.count() != B * D * H || c0T.count() != B * D * H)
        c.fail("initial states must hold batch × directions × hidden values");
    std::vector<float> h0Copy, c0Copy, xCopy;
    const float* h0 = floatData(h0T, h0Copy);
    const float* c0 = floatData(c0T, c0Copy);
    const float* xs = floatData(x, xCopy);
    Tensor seq = c.makeOutput(0, {sequence ? S : 1, B, D * H}, true);
    Tensor hOut = c.makeOutput(1, {B, D * H});
    Tensor cOut = c.makeOutput(2, {B, D * H});
    // A single step multiplies its input inside the step; longer sequences
    // multiply every step's input at once first.
    const bool fused = S == 1;
    std::vector<float> pre(fused ? 0 : static_cast<std::size_t>(S * B * 4 * H));
    std::vector<float> h(static_cast<std::size_t>(B * H)), hNext(static_cast<std::size_t>(B * H)),
        cell(static_cast<std::size_t>(B * H));
    step.B = B;
    step.H = H;
    step.I = I;
    step.cell = cell.data();
    for (int d = 0; d < D; ++d) {
        bool backward = dir == "reverse" || d == 1;
        Direction w;
        loadDirection(c, w, d == 1 ? "_back" : "", H, I);
        step.w = &w;
        for (std::int64_t b = 0; b < B; ++b)
            for (std::int64_t j = 0; j < H; ++j) {
                h[static_cast<std::size_t>(b * H + j)] = h0[b * D * H + d * H + j];
                cell[static_cast<std::size_t>(b * H + j)] = c0[b * D * H + d * H + j];
            }
        if (!fused) {
            for (std::int64_t r = 0; r < S * B; ++r)
                std::memcpy(pre.data() + r * 4 * H, w.bias, static_cast<std::size_t>(4 * H) * 4);
            addWeightProduct(c.pool(), *w.wih, 0, 4 * H, xs, S * B, I, pre.data(), 4 * H);
        }
        for (std::int64_t n = 0; n < S; ++n) {
            std::int64_t t = backward ? S - 1 - n : n;
            step.pre = fused ? nullptr : pre.data() + t * B * 4 * H;
            step.x = xs + t * B * I;
            step.h = h.data();
            step.hNext = hNext.data();
            lstmStep(c.pool(), step);
            h.swap(hNext);
            if (sequence) {
                // Bidirectional outputs are time-aligned; a lone reverse pass is stored in processing order.
                std::int64_t row = D == 2 ? t : n;
                for (std::int64_t b = 0; b < B; ++b)
                    std::memcpy(seq.f() + (row * B + b) * D * H + d * H, h.data() + b * H,
                                static_cast<std::size_t>(H) * 4);
            }
        }
        for (std::int64_t b = 0; b < B; ++b) {
            std::memcpy(hOut.f() + b * D * H + d * H, h.data() + b * H, static_cast<std::size_t>(H) * 4);
            std::memcpy(cOut.f() + b * D * H + d * H, cell.data() + b * H, static_cast<std::size_t>(H) * 4);
            if (!sequence) std::memcpy(seq.f() + b * D * H + d * H, h.data() + b * H, static_cast<std::size_t>(H) * 4);
        }
    }
    c.setOutput(0, std::move(seq));
    if (c.outputCount() > 1) c.setOutput(1, std::move(hOut));
    if (c.outputCount() > 2) c.setOutput(2, std::move(cOut));
}

void kRnn(OpContext& c) {
    const Tensor& x = c.in("x");
    if (x.rank() != 3) c.fail("input must be [sequence, batch, features]");
    std::int64_t S = x.shape[0], B = x.shape[1], I = x.shape[2];
    const Tensor& wihT = c.in("weight_ih");
    const Tensor& whhT = c.in("weight_hh");
    if (whhT.rank() != 2 || whhT.shape[0] != whhT.shape[1]) c.fail("weight_hh must be [H, H]");
    std::int64_t H = whhT.shape[0];
    if (wihT.rank() != 2 || wihT.shape[0] != H || wihT.shape[1] != I) c.fail("weight_ih must be [H, I]");
    std::string dir = c.stringArg("direction", "forward");
    if (dir != "forward" && dir != "reverse") c.fail("unsupported direction '" + dir + "'");
    c.checkScratch({S, B, H});
    bool sequence = c.boolArg("output_sequence", false);
    Activation act = activation(c, "activation", "tanh");
    std::vector<float> biasCopy, xCopy;
    const float* bias = optionalVector(c, "bias", H, biasCopy);
    const float* xs = floatData(x, xCopy);
    auto h = c.in("initial_h").toFloats();
    if (static_cast<std::int64_t>(h.size()) != B * H) c.fail("initial_h must hold batch × hidden values");
    // Input contributions of every step at once, then one recurrent product per step.
    std::vector<float> pre(static_cast<std::size_t>(S * B * H));
    for (std::int64_t r = 0; r < S * B; ++r) std::memcpy(pre.data() + r * H, bias, static_cast<std::size_t>(H) * 4);
    addWeightProduct(c.pool(), wihT, 0, H, xs, S * B, I, pre.data(), H);
    Tensor seq = c.makeOutput(0, {sequence ? S : 1, B, H});
    std::vector<float> next(static_cast<std::size_t>(B * H));
    for (std::int64_t step = 0; step < S; ++step) {
        std::int64_t t = dir == "reverse" ? S - 1 - step : step;
        std::memcpy(next.data(), pre.data() + t * B * H, static_cast<std::size_t>(B * H) * 4);
        addWeightProduct(c.pool(), whhT, 0, H, h.data(), B, H, next.data(), H);
        act.apply(next.data(), B * H);
        h.swap(next);
        // A reverse pass is stored in processing order.
        if (sequence) std::memcpy(seq.f() + step * B * H, h.data(), static_cast<std::size_t>(B * H) * 4);
    }
    recurrent::setLayerOutputs(c, std::move(seq), sequence, h, B, H);
}

}  // namespace

void addRecurrentKernels(std::vector<KernelEntry>& t) { t.insert(t.end(), {{"lstm", kLstm}, {"rnn", kRnn}}); }

}  // namespace mlrt
