/*
 * Checks the lstm, rnn and scaled_dot_product_attention ops by running small programs and
 * recomputing their results in double precision, mostly through reference helpers. Random weights
 * go through constBlob into a WeightBlobWriter, and the same writer must then be passed to
 * runProgram, because the program text holds just offsets into it. The references start from the
 * same input and weight vectors and carry their own intermediate results forward, so an error in
 * an early layer of the program is not copied into the expected values. Several programs spell out
 * their shapes as literals, which have to be edited together with the size constants beside them.
 */
#include <cmath>

#include "op_test_util.h"
#include "reference.h"

namespace mlrt::testing {
namespace {

// Joins the dimensions with commas and adds no brackets, so {4, 2, 3} gives "4, 2, 3" and an empty
// shape gives an empty string. Callers supply the brackets.
std::string d(const std::vector<std::int64_t>& s) {
    std::string t;
    for (std::size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
    return t;
}

// Stores v as fp32 in w and returns a const statement that refers to it by offset. The product of
// shape must equal the size of v. The text ends in a semicolon and a line break, so several
// results can be joined into one program body.
std::string constBlob(WeightBlobWriter& w, const std::string& name, const std::vector<std::int64_t>& shape,
                      const std::vector<double>& v) {
    auto off = w.addFloat32(toFloat(v));
    return "tensor<fp32, [" + d(shape) + "]> " + name + " = const()[name = string(\"" + name +
           "\"), val = " + blobTensor("fp32", shape, off) + "];\n";
}

TEST(RecurrentOps, TwoLayerLstmMatchesAStepByStepReference) {
    const int S = 4, B = 2, I = 3, H1 = 5, H2 = 3;
    auto x = randomValues(S * B * I, 1);
    // The 4·H rows hold one block of H for each of the three gates and the cell candidate, the
    // usual LSTM weight layout.
    auto wih1 = randomValues(4 * H1 * I, 2, 0.5), whh1 = randomValues(4 * H1 * H1, 3, 0.5),
         b1 = randomValues(4 * H1, 4, 0.5);
    auto wih2 = randomValues(4 * H2 * H1, 5, 0.5), whh2 = randomValues(4 * H2 * H2, 6, 0.5),
         b2 = randomValues(4 * H2, 7, 0.5);
    // Layer 2 gets separate weights for its backward direction, so a runtime that used the forward
    // ones twice would fail.
    auto wih2b = randomValues(4 * H2 * H1, 8, 0.5), whh2b = randomValues(4 * H2 * H2, 9, 0.5),
         b2b = randomValues(4 * H2, 10, 0.5);
    auto h0 = randomValues(B * H1, 11, 0.5), c0 = randomValues(B * H1, 12, 0.5);

    WeightBlobWriter w;
    // Operands of + may be evaluated in any order, so the order of the blobs in w is not fixed.
    // That does no harm, as each statement carries the offset of its own data. The program chains
    // the layers: y1 feeds the bidirectional layer, whose width 6 is twice H2, and also a reverse
    // layer that reuses the forward weights of layer 2.
    std::string body =
        constBlob(w, "wih1", {4 * H1, I}, wih1) + constBlob(w, "whh1", {4 * H1, H1}, whh1) +
        constBlob(w, "b1", {4 * H1}, b1) + constBlob(w, "wih2", {4 * H2, H1}, wih2) +
        constBlob(w, "whh2", {4 * H2, H2}, whh2) + constBlob(w, "b2", {4 * H2}, b2) +
        constBlob(w, "wih2b", {4 * H2, H1}, wih2b) + constBlob(w, "whh2b", {4 * H2, H2}, whh2b) +
        constBlob(w, "b2b", {4 * H2}, b2b) + constBlob(w, "h0", {B, H1}, h0) + constBlob(w, "c0", {B, H1}, c0) +
        "tensor<fp32, [2, 6]> z2 = const()[val = tensor<fp32, [2, 6]>([[0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0, "
        "0x0p+0], [0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0]])];\n"
        "tensor<fp32, [4, 2, 5]> y1, tensor<fp32, [2, 5]> hn1, tensor<fp32, [2, 5]> cn1 = lstm(bias = b1, direction = "
        "string(\"forward\"), "
        "initial_c = c0, initial_h = h0, output_sequence = bool(true), weight_hh = whh1, weight_ih = wih1, x = x)[name "
        "= string(\"l1\")];\n"
        "tensor<fp32, [4, 2, 6]> y2, tensor<fp32, [2, 6]> hn2, tensor<fp32, [2, 6]> cn2 = lstm(bias = b2, bias_back = "
        "b2b, "
        "direction = string(\"bidirectional\"), initial_c = z2, initial_h = z2, output_sequence = bool(true), "
        "weight_hh = whh2, "
        "weight_hh_back = whh2b, weight_ih = wih2, weight_ih_back = wih2b, x = y1)[name = string(\"l2\")];\n"
        "tensor<fp32, [2, 3]> zero3 = const()[val = tensor<fp32, [2, 3]>([[0x0p+0, 0x0p+0, 0x0p+0], [0x0p+0, 0x0p+0, "
        "0x0p+0]])];\n"
        "tensor<fp32, [1, 2, 3]> yr, tensor<fp32, [2, 3]> hr, tensor<fp32, [2, 3]> cr = lstm(bias = b2, direction = "
        "string(\"reverse\"), "
        "initial_c = zero3, initial_h = zero3, weight_hh = whh2, weight_ih = wih2, x = y1);";
    auto out = runProgram(program("tensor<fp32, [4, 2, 3]> x", body, "y1, hn1, cn1, y2, hn2, yr, hr"),
                          {{"x", {S, B, I}, x}}, &w);

    // Reference: layer 1 forward.
    std::vector<double> h = h0, c = c0;
    auto seq1 = lstmRef(x, S, B, I, H1, wih1, whh1, b1, false, h, c);
    std::vector<double> y1;
    // The reference returns one B·H1 vector per step; laid end to end they match the [S, B, H1]
    // output. This y1 is also the input for the layer 2 references.
    for (auto& s : seq1) y1.insert(y1.end(), s.begin(), s.end());
    expectNear(out->multiArray("y1"), {S, B, H1}, y1, 1e-5);
    expectNear(out->multiArray("hn1"), {B, H1}, h, 1e-5);
    expectNear(out->multiArray("cn1"), {B, H1}, c, 1e-5);
    // Layer 2 bidirectional: forward half, then the backward half time-aligned.
    std::vector<double> hf(B * H2, 0), cf(B * H2, 0), hb(B * H2, 0), cb(B * H2, 0);
    auto fwd = lstmRef(y1, S, B, H1, H2, wih2, whh2, b2, false, hf, cf);
    auto bwd = lstmRef(y1, S, B, H1, H2, wih2b, whh2b, b2b, true, hb, cb);
    std::vector<double> y2;
    for (int t = 0; t < S; ++t)
        for (int b = 0; b < B; ++b) {
            for (int j = 0; j < H2; ++j) y2.push_back(fwd[t][b * H2 + j]);
            // lstmRef lists the reverse pass in the order it was processed, so its entry 0 belongs
            // to the last time step. For t = 0 the matching entry is S - 1 - t = 3.
            for (int j = 0; j < H2; ++j) y2.push_back(bwd[S - 1 - t][b * H2 + j]);
        }
    expectNear(out->multiArray("y2"), {S, B, 2 * H2}, y2, 1e-5);
    std::vector<double> hn2;
    for (int b = 0; b < B; ++b) {
        // Each batch row joins both final states: the forward one after the last time step and the
        // backward one after time step 0. The join is per row, so the two halves cannot simply be
        // appended whole.
        for (int j = 0; j < H2; ++j) hn2.push_back(hf[b * H2 + j]);
        for (int j = 0; j < H2; ++j) hn2.push_back(hb[b * H2 + j]);
    }
    expectNear(out->multiArray("hn2"), {B, 2 * H2}, hn2, 1e-5);
    // A lone reverse pass without the sequence returns its final state.
    std::vector<double> hr(B * H2, 0), cr(B * H2, 0);
    // The returned sequence is ignored, because the program leaves out output_sequence. yr then
    // has a single step equal to the final hidden state, hence the same expected values for yr and
    // hr.
    lstmRef(y1, S, B, H1, H2, wih2, whh2, b2, true, hr, cr);
    expectNear(out->multiArray("yr"), {1, B, H2}, hr, 1e-5);
    expectNear(out->multiArray("hr"), {B, H2}, hr, 1e-5);
}

// One batch row: the prediction network's per-token call (a single step) and
// a short sequence, through the matrix-vector path of both products.
TEST(RecurrentOps, SingleBatchLstmMatchesTheReference) {
    // H is repeated as the literal 6 in the state shapes of the program text, so the two must
    // change together.
    const int B = 1, I = 4, H = 6;
    for (int S : {1, 3}) {
        SCOPED_TRACE("steps " + std::to_string(S));
        auto x = randomValues(S * I, 21);
        auto wih = randomValues(4 * H * I, 22, 0.5), whh = randomValues(4 * H * H, 23, 0.5),
             b = randomValues(4 * H, 24, 0.5);
        auto h0 = randomValues(H, 25, 0.5), c0 = randomValues(H, 26, 0.5);
        // A new writer for every step count, so each program comes with just its own weights.
        WeightBlobWriter w;
        // Unlike the two-layer test, the initial states h and c are program inputs here, as a
        // caller would pass them from one token to the next.
        std::string body = constBlob(w, "wih", {4 * H, I}, wih) + constBlob(w, "whh", {4 * H, H}, whh) +
                           constBlob(w, "b", {4 * H}, b) + "tensor<fp32, [" + d({S, B, H}) +
                           "]> y, tensor<fp32, [1, 6]> hn, tensor<fp32, [1, 6]> cn = lstm(bias = b, "
                           "direction = string(\"forward\"), initial_c = c, initial_h = h, output_sequence = "
                           "bool(true), weight_hh = whh, "
                           "weight_ih = wih, x = x);";
        auto out =
            runProgram(program("tensor<fp32, [" + d({S, B, I}) + "]> x, tensor<fp32, [1, 6]> h, tensor<fp32, [1, 6]> c",
                               body, "y, hn, cn"),
                       {{"x", {S, B, I}, x}, {"h", {1, H}, h0}, {"c", {1, H}, c0}}, &w);
        std::vector<double> h = h0, c = c0;
        // h and c enter as the initial state and come back as the final one, which is compared
        // with hn and cn below.
        auto seq = lstmRef(x, S, B, I, H, wih, whh, b, false, h, c);
        std::vector<double> y;
        for (auto& step : seq) y.insert(y.end(), step.begin(), step.end());
        expectNear(out->multiArray("y"), {S, B, H}, y, 1e-5);
        expectNear(out->multiArray("hn"), {B, H}, h, 1e-5);
        expectNear(out->multiArray("cn"), {B, H}, c, 1e-5);
    }
}

// Peepholes and cell clipping, with hidden sizes that leave a part-filled
// block of units and input widths that are not a multiple of eight, for a
// single step (input product inside the step) and a short sequence, one and
// several batch rows.
TEST(RecurrentOps, LstmPeepholesAndClippingMatchTheReference) {
    struct Case {
        int S, B, I, H;
        // Zero means no clipping: the clip argument is then left out of the program, and the
        // reference gets 0.
        double clip;
    };
    // 37 is 4 * 8 + 5 and 11 is 8 + 3, so both leave a remainder. The last row is the counterpart
    // with nothing left over, 40 hidden units and input width 8, and runs without a clip.
    for (const Case& k : std::vector<Case>{{1, 1, 11, 37, 0.8}, {4, 3, 11, 37, 0.8}, {1, 2, 8, 40, 0}}) {
        SCOPED_TRACE("S " + std::to_string(k.S) + " B " + std::to_string(k.B) + " H " + std::to_string(k.H));
        const int S = k.S, B = k.B, I = k.I, H = k.H;
        auto x = randomValues(S * B * I, 31, 2.0);
        // Peephole weights have 3·H entries, H for each gate; the cell candidate has none, while
        // the weight matrices and the bias have four blocks.
        auto wih = randomValues(4 * H * I, 32, 0.6), whh = randomValues(4 * H * H, 33, 0.4),
             b = randomValues(4 * H, 34, 0.5), peep = randomValues(3 * H, 35, 1.5);
        auto h0 = randomValues(B * H, 36, 0.9), c0 = randomValues(B * H, 37, 2.0);
        WeightBlobWriter w;
        // The hex literal is 0.8 rounded to fp32. It is fixed text, so another non-zero clip in
        // the table would not reach the program unless this line changed too.
        std::string clip = k.clip > 0 ? "clip = fp32(0x1.99999ap-1), " : "";
        std::string body = constBlob(w, "wih", {4 * H, I}, wih) + constBlob(w, "whh", {4 * H, H}, whh) +
                           constBlob(w, "b", {4 * H}, b) + constBlob(w, "p", {3 * H}, peep) + "tensor<fp32, [" +
                           d({S, B, H}) + "]> y, tensor<fp32, [" + d({B, H}) + "]> hn, tensor<fp32, [" + d({B, H}) +
                           "]> cn = lstm(bias = b, " + clip +
                           "initial_c = c, initial_h = h, output_sequence = bool(true), peephole = p, "
                           "weight_hh = whh, weight_ih = wih, x = x);";
        auto out = runProgram(program("tensor<fp32, [" + d({S, B, I}) + "]> x, tensor<fp32, [" + d({B, H}) +
                                          "]> h, tensor<fp32, [" + d({B, H}) + "]> c",
                                      body, "y, hn, cn"),
                              {{"x", {S, B, I}, x}, {"h", {B, H}, h0}, {"c", {B, H}, c0}}, &w);
        std::vector<double> h = h0, c = c0;
        // Widens the very fp32 constant the program uses, about 0.80000001, so that both sides
        // clip at the same limit.
        double clipValue = k.clip > 0 ? double(0x1.99999ap-1f) : 0;
        auto seq = lstmRef(x, S, B, I, H, wih, whh, b, false, h, c, &peep, clipValue);
        std::vector<double> y;
        for (auto& step : seq) y.insert(y.end(), step.begin(), step.end());
        expectNear(out->multiArray("y"), {S, B, H}, y, 1e-5);
        expectNear(out->multiArray("hn"), {B, H}, h, 1e-5);
        expectNear(out->multiArray("cn"), {B, H}, c, 1e-5);
        if (k.clip > 0) {
            double most = 0;
            // Looks at the final cell state of the reference. If its largest magnitude stayed
            // below the limit, clipping might never have acted, and a runtime that ignored clip
            // could pass the comparisons above.
            for (double v : c) most = std::max(most, std::abs(v));
            EXPECT_NEAR(most, clipValue, 1e-6);  // the clip was reached
        }
    }
}

// rnn with two hidden units, so a transposed weight would show; values
// worked out separately (h' = tanh(W_ih x + W_hh h + b) per step).
TEST(RecurrentOps, RnnForwardAndReverse) {
    struct RnnCase {
        std::string direction;
        // Two steps of two units each, listed in the order the steps are processed. For "reverse"
        // the first pair therefore belongs to the later input, 0.5.
        std::vector<double> sequence;
    };
    // Forward, first step with x = 1 and h = [0.2, -0.3]: unit 0 is tanh(1 + 0.5 * 0.2 + 0.25 *
    // -0.3) = tanh(1.025) = 0.7719, and unit 1 is tanh(-1 - 0.1 - 0.3 + 0.1) = tanh(-1.3) =
    // -0.8617. With weight_hh transposed, unit 0 would be tanh(1.25). Reverse starts from x = 0.5
    // and gives tanh(0.525) = 0.4815.
    for (const auto& c : std::vector<RnnCase>{
             {"forward", {0.771895237, -0.861723159, 0.585319749, -0.928537305}},
             {"reverse", {0.481549798, -0.664036770, 0.791249962, -0.947302038}},
         }) {
        SCOPED_TRACE(c.direction);
        std::string body =
            "tensor<fp32, [2, 1, 2]> y, tensor<fp32, [1, 2]> hn = rnn(bias = tensor<fp32, [2]>([0x0p+0, "
            "0x1.99999ap-4]), "
            "direction = string(\"" +
            c.direction +
            "\"), initial_h = h, output_sequence = bool(true), weight_hh = tensor<fp32, [2, 2]>([[0x1p-1, 0x1p-2], "
            "[-0x1p-1, 0x1p+0]]), weight_ih = tensor<fp32, [2, 1]>([[0x1p+0], [-0x1p+0]]), x = x);";
        auto out = runProgram(program("tensor<fp32, [2, 1, 1]> x, tensor<fp32, [1, 2]> h", body, "y, hn"),
                              {{"x", {2, 1, 1}, {1, 0.5}}, {"h", {1, 2}, {0.2, -0.3}}});
        expectNear(out->multiArray("y"), {2, 1, 2}, c.sequence, 1e-6);
        // The last pair is the last step processed in either direction, so it is the final state
        // for both. The bidirectional lstm differs: its backward half is aligned with time.
        expectNear(out->multiArray("hn"), {1, 2}, {c.sequence[2], c.sequence[3]}, 1e-6);
    }
}

TEST(AttentionOps, ScaledDotProductAttentionMasks) {
    // One query over three keys with scores q·k/sqrt(4): [1, 0, -1] (before masking).
    std::string base =
        "tensor<fp32, [1, 1, 4]> q = const()[val = tensor<fp32, [1, 1, 4]>([[[0x1p+1, 0x0p+0, 0x0p+0, 0x0p+0]]])];\n"
        "tensor<fp32, [1, 3, 4]> k = const()[val = tensor<fp32, [1, 3, 4]>([[[0x1p+0, 0x0p+0, 0x0p+0, 0x0p+0], "
        "[0x0p+0, 0x0p+0, 0x0p+0, 0x0p+0], [-0x1p+0, 0x0p+0, 0x0p+0, 0x0p+0]]])];\n";
    std::string mil = program(
        "tensor<fp32, [1, 3, 2]> v, tensor<bool, [1, 3]> keep, tensor<fp32, [1, 3]> add",
        base +
            "tensor<fp32, [1, 1, 2]> a = scaled_dot_product_attention(key = k, query = q, value = v);\n"
            "tensor<fp32, [1, 1, 2]> b = scaled_dot_product_attention(attn_mask = keep, key = k, query = q, value = "
            "v);\n"
            "tensor<fp32, [1, 1, 2]> c = scaled_dot_product_attention(attn_mask = add, key = k, query = q, value = v);",
        "a, b, c");
    // The three value rows are [1, 0], [0, 1] and [2, 2], one per key.
    std::vector<double> v = {1, 0, 0, 1, 2, 2};
    // The bool input keep is supplied as an Int32 array of 0 and 1; its middle 0 masks out the
    // second key.
    auto out = runProgram(
        mil, {{"v", {1, 3, 2}, v}, {"keep", {1, 3}, {1, 0, 1}, MultiArrayDataType::Int32}, {"add", {1, 3}, {0, 1, 0}}});
    // Turns three scores into weights with softmax and returns the weighted sum of the value rows.
    // For [1, 0, -1] the weights are about 0.665, 0.245 and 0.090, giving [0.845, 0.425].
    auto mix = [&](std::vector<double> s) {
        auto p = softmaxRows(s, 1, 3);
        return std::vector<double>{p[0] * v[0] + p[1] * v[2] + p[2] * v[4], p[0] * v[1] + p[1] * v[3] + p[2] * v[5]};
    };
    expectNear(out->multiArray("a"), {1, 1, 2}, mix({1, 0, -1}));
    // A score of minus infinity gets weight 0, and the other two are normalised between themselves
    // to about 0.881 and 0.119.
    expectNear(out->multiArray("b"), {1, 1, 2}, mix({1, -INFINITY, -1}));  // false means masked out
    // The mask adds 1 to the middle score, 0 + 1 = 1, so the first two keys get equal weight.
    expectNear(out->multiArray("c"), {1, 1, 2}, mix({1, 1, -1}));          // float masks are added
}

TEST(AttentionOps, MasksMustBroadcastToTheScores) {
    // [0, 3] and [2, 3] are compatible with the scores [1, 1, 3] but would widen them.
    for (std::string mask : {"tensor<bool, [0, 3]>", "tensor<bool, [2, 3]>"}) {
        SCOPED_TRACE(mask);
        std::string mil = program(
            "tensor<fp32, [1, 1, 4]> q, tensor<fp32, [1, 3, 4]> k, " + mask + " m",
            "tensor<fp32, [1, 1, 4]> a = scaled_dot_product_attention(attn_mask = m, key = k, query = q, value = k);",
            "a");
        // Takes the row count from the mask's type text so that the array matches the declaration.
        // With 0 rows the data vector below is empty.
        std::int64_t rows = mask.find("[0") != std::string::npos ? 0 : 2;
        try {
            runProgram(mil, {{"q", {1, 1, 4}, std::vector<double>(4, 1)},
                             {"k", {1, 3, 4}, std::vector<double>(12, 1)},
                             {"m",
                              {rows, 3},
                              std::vector<double>(static_cast<std::size_t>(rows * 3), 1),
                              MultiArrayDataType::Int32}});
            // Runs if the mask was accepted. Both masks must fail with the broadcast message, not
            // with any ModelError at all.
            ADD_FAILURE() << "expected an error";
        } catch (const ModelError& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("does not broadcast to the scores"));
        }
    }
}

TEST(AttentionOps, MultiHeadAttentionBlockEndToEnd) {
    // L tokens of width D are split over Hh heads of E = 4 columns each. The program text repeats
    // these sizes as literals, for instance [1, 4, 2, 4] for batch, tokens, heads and columns per
    // head.
    const int L = 4, D = 8, Hh = 2, E = D / Hh;
    auto x = randomValues(L * D, 21);
    auto wq = randomValues(D * D, 22, 0.5), wk = randomValues(D * D, 23, 0.5), wv = randomValues(D * D, 24, 0.5),
         wo = randomValues(D * D, 25, 0.5);
    WeightBlobWriter w;
    // Projects x to q, k and v, splits the heads, attends under a causal mask, merges, projects,
    // adds x and normalises. band_part with lower -1 keeps everything below the diagonal and upper
    // 0 nothing above it, so the cast yields true for the current and earlier tokens. perm swaps
    // axes 1 and 2 and is its own inverse, which is why it also undoes the split. The epsilon
    // literal is 1e-5 in fp32.
    std::string body = constBlob(w, "wq", {D, D}, wq) + constBlob(w, "wk", {D, D}, wk) +
                       constBlob(w, "wv", {D, D}, wv) + constBlob(w, "wo", {D, D}, wo) +
                       "tensor<fp32, [1, 4, 8]> q = linear(weight = wq, x = x);\n"
                       "tensor<fp32, [1, 4, 8]> k = linear(weight = wk, x = x);\n"
                       "tensor<fp32, [1, 4, 8]> v = linear(weight = wv, x = x);\n"
                       "tensor<int32, [4]> hs = const()[val = tensor<int32, [4]>([1, 4, 2, 4])];\n"
                       "tensor<int32, [4]> perm = const()[val = tensor<int32, [4]>([0, 2, 1, 3])];\n"
                       "tensor<fp32, [1, 4, 2, 4]> q4 = reshape(shape = hs, x = q);\n"
                       "tensor<fp32, [1, 4, 2, 4]> k4 = reshape(shape = hs, x = k);\n"
                       "tensor<fp32, [1, 4, 2, 4]> v4 = reshape(shape = hs, x = v);\n"
                       "tensor<fp32, [1, 2, 4, 4]> qh = transpose(perm = perm, x = q4);\n"
                       "tensor<fp32, [1, 2, 4, 4]> kh = transpose(perm = perm, x = k4);\n"
                       "tensor<fp32, [1, 2, 4, 4]> vh = transpose(perm = perm, x = v4);\n"
                       "tensor<fp32, [4, 4]> ones = fill(shape = tensor<int32, [2]>([4, 4]), value = fp32(0x1p+0));\n"
                       "tensor<fp32, [4, 4]> lowerf = band_part(lower = int32(-1), upper = int32(0), x = ones);\n"
                       "tensor<bool, [4, 4]> causal = cast(dtype = string(\"bool\"), x = lowerf);\n"
                       "tensor<fp32, [1, 2, 4, 4]> att = scaled_dot_product_attention(attn_mask = causal, key = kh, "
                       "query = qh, value = vh);\n"
                       "tensor<fp32, [1, 4, 2, 4]> back = transpose(perm = perm, x = att);\n"
                       "tensor<fp32, [1, 4, 8]> merged = reshape(shape = tensor<int32, [3]>([1, 4, 8]), x = back);\n"
                       "tensor<fp32, [1, 4, 8]> proj = linear(weight = wo, x = merged);\n"
                       "tensor<fp32, [1, 4, 8]> res = add(x = x, y = proj);\n"
                       "tensor<fp32, [1, 4, 8]> y = layer_norm(axes = tensor<int32, [1]>([-1]), epsilon = "
                       "fp32(0x1.4f8b58p-17), x = res);";
    auto out = runProgram(program("tensor<fp32, [1, 4, 8]> x", body, "y"), {{"x", {1, L, D}, x}}, &w);

    // linear stores its weight as outputs by inputs, so the reference multiplies x by the
    // transpose. The matrices are square here, so a missing transpose would show in the values and
    // not in the shapes.
    auto lin = [&](const std::vector<double>& wgt) { return matmulRef(x, transpose2d(wgt, D, D), L, D, D); };
    auto q = lin(wq), k = lin(wk), v = lin(wv);
    std::vector<double> merged(L * D);
    // Handles heads by column offset in place of reshape and transpose: head h owns columns h·E to
    // h·E + E - 1, so head 1 covers columns 4 to 7.
    for (int h = 0; h < Hh; ++h) {
        std::vector<double> s(L * L);
        for (int i = 0; i < L; ++i)
            for (int j = 0; j < L; ++j) {
                double acc = 0;
                for (int e = 0; e < E; ++e) acc += q[i * D + h * E + e] * k[j * D + h * E + e];
                // Token i sees tokens 0 to i; later ones score minus infinity and get weight 0.
                // The diagonal is kept in each row, so softmax has at least one finite score to
                // work with.
                s[i * L + j] = j <= i ? acc / std::sqrt(double(E)) : -INFINITY;
            }
        auto p = softmaxRows(s, L, L);
        for (int i = 0; i < L; ++i)
            for (int e = 0; e < E; ++e) {
                double acc = 0;
                for (int j = 0; j < L; ++j) acc += p[i * L + j] * v[j * D + h * E + e];
                // Writing to the head's own columns gives the layout that the program reaches
                // through back and merged.
                merged[i * D + h * E + e] = acc;
            }
    }
    auto proj = matmulRef(merged, transpose2d(wo, D, D), L, D, D);
    std::vector<double> y(L * D);
    // Layer normalisation over the D columns of each token, applied to the sum of x and proj. The
    // variance divides by D, not D - 1, and epsilon is added under the square root.
    for (int i = 0; i < L; ++i) {
        double mean = 0, var = 0;
        for (int j = 0; j < D; ++j) mean += x[i * D + j] + proj[i * D + j];
        mean /= D;
        for (int j = 0; j < D; ++j) var += std::pow(x[i * D + j] + proj[i * D + j] - mean, 2);
        var /= D;
        for (int j = 0; j < D; ++j) y[i * D + j] = (x[i * D + j] + proj[i * D + j] - mean) / std::sqrt(var + 1e-5);
    }
    // Wider than the 1e-5 used for the recurrent ops, since fp32 rounding builds up through the
    // projections, the softmax and the final division.
    expectNear(out->multiArray("y"), {1, L, D}, y, 1e-4);
}

}  // namespace
}  // namespace mlrt::testing
