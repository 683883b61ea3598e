// rnn: h' = act(W_ih x + W_hh h + bias), forward or reverse.
// lstm: sequence-first input [S, B, I], gate blocks ordered [i, f, o, z], one
// combined bias, optional peepholes [i, f, o] (the output gate sees the new
// cell state), cell clipping, forward / reverse / bidirectional.

#include <cmath>
#include <cstring>

#include "mlrt/ops/kernels.h"
#include "mlrt/ops/recurrent_activation.h"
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

void loadDirection(OpContext& c, Direction& d, const char* suffix, std::int64_t H, std::int64_t I) {
    std::string s(suffix);
    const Tensor& wih = c.in("weight_ih" + s);
    const Tensor& whh = c.in("weight_hh" + s);
    if (wih.shape != Shape{4 * H, I} || whh.shape != Shape{4 * H, H})
        c.fail("weight shapes do not match the input and hidden sizes");
    d.wih = &wih;
    d.whh = &whh;
    d.bias = optionalVector(c, "bias" + s, 4 * H, d.biasCopy);
    d.peep = optionalVector(c, "peephole" + s, 3 * H, d.peepCopy);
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
    Activation ra = activation(c, "recurrent_activation", "sigmoid");
    Activation ca = activation(c, "cell_activation", "tanh");
    Activation act = activation(c, "activation", "tanh");
    const Tensor* clipT = c.find("clip");
    float clip = clipT ? static_cast<float>(clipT->at(0)) : 0.0f;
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
    std::vector<float> pre(static_cast<std::size_t>(S * B * 4 * H)), gates(static_cast<std::size_t>(B * 4 * H));
    std::vector<float> h(static_cast<std::size_t>(B * H)), cell(static_cast<std::size_t>(B * H));
    for (int d = 0; d < D; ++d) {
        bool backward = dir == "reverse" || d == 1;
        Direction w;
        loadDirection(c, w, d == 1 ? "_back" : "", H, I);
        for (std::int64_t b = 0; b < B; ++b)
            for (std::int64_t j = 0; j < H; ++j) {
                h[static_cast<std::size_t>(b * H + j)] = h0[b * D * H + d * H + j];
                cell[static_cast<std::size_t>(b * H + j)] = c0[b * D * H + d * H + j];
            }
        // Input contributions of every step at once.
        for (std::int64_t r = 0; r < S * B; ++r)
            std::memcpy(pre.data() + r * 4 * H, w.bias, static_cast<std::size_t>(4 * H) * 4);
        addWeightProduct(c.pool(), *w.wih, 0, 4 * H, xs, S * B, I, pre.data(), 4 * H);
        for (std::int64_t step = 0; step < S; ++step) {
            std::int64_t t = backward ? S - 1 - step : step;
            std::memcpy(gates.data(), pre.data() + t * B * 4 * H, static_cast<std::size_t>(B * 4 * H) * 4);
            addWeightProduct(c.pool(), *w.whh, 0, 4 * H, h.data(), B, H, gates.data(), 4 * H);
            for (std::int64_t b = 0; b < B; ++b) {
                float* g = gates.data() + b * 4 * H;
                for (std::int64_t j = 0; j < H; ++j) {
                    float& cj = cell[static_cast<std::size_t>(b * H + j)];
                    float ig = ra(g[j] + w.peep[j] * cj);
                    float fg = ra(g[H + j] + w.peep[H + j] * cj);
                    float zg = ca(g[3 * H + j]);
                    float cn = fg * cj + ig * zg;
                    if (clipT) cn = std::fmin(std::fmax(cn, -clip), clip);
                    float og = ra(g[2 * H + j] + w.peep[2 * H + j] * cn);
                    cj = cn;
                    h[static_cast<std::size_t>(b * H + j)] = og * act(cn);
                }
            }
            if (sequence) {
                // Bidirectional outputs are time-aligned; a lone reverse pass is stored in processing order.
                std::int64_t row = D == 2 ? t : step;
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
        for (std::int64_t k = 0; k < B * H; ++k)
            h[static_cast<std::size_t>(k)] = act(next[static_cast<std::size_t>(k)]);
        // A reverse pass is stored in processing order.
        if (sequence) std::memcpy(seq.f() + step * B * H, h.data(), static_cast<std::size_t>(B * H) * 4);
    }
    if (!sequence) std::memcpy(seq.f(), h.data(), static_cast<std::size_t>(B * H) * 4);
    c.setOutput(0, std::move(seq));
    if (c.outputCount() > 1) {
        Tensor last = c.makeOutput(1, {B, H});
        std::memcpy(last.f(), h.data(), static_cast<std::size_t>(B * H) * 4);
        c.setOutput(1, std::move(last));
    }
}

}  // namespace

void addRecurrentKernels(std::vector<KernelEntry>& t) { t.insert(t.end(), {{"lstm", kLstm}, {"rnn", kRnn}}); }

}  // namespace mlrt
