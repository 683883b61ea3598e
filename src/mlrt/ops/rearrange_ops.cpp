// Moves of elements between the spatial, channel and batch dimensions
// (space_to_depth, depth_to_space, space_to_batch, batch_to_space) and
// reverse_sequence. Every op copies 4-byte elements, so one loop serves float
// and integer tensors alike.

#include <array>
#include <cstdint>

#include "mlrt/ops/kernels.h"

namespace mlrt {

namespace {

// Largest block factor accepted; the product of the factors of one op must
// still divide a real dimension, so this only keeps the arithmetic small.
constexpr std::int64_t kMaxBlock = 4096;

// Channel order of the depth form: the block offset (i, j) is the slower
// index and the source channel the faster, [n, (i·b + j)·C + c, h, w].
void spaceDepth(OpContext& c, bool toDepth) {
    const Tensor& x = c.in("x");
    if (x.rank() != 4) c.fail("needs a [N, C, H, W] input, not " + shapeText(x.shape));
    std::int64_t b = c.intArg("block_size", 0);
    if (b < 1 || b > kMaxBlock) c.fail("block_size must be between 1 and 4096");
    std::int64_t N = x.shape[0], C = x.shape[1], H = x.shape[2], W = x.shape[3];
    // Names below follow the space form [N, Cs, Hs, Ws] and depth form [N, Cs·b², Hs/b, Ws/b].
    std::int64_t Cs, Hd, Wd;
    Shape shape;
    if (toDepth) {
        if (H % b != 0 || W % b != 0) c.fail("height and width must be multiples of block_size");
        Cs = C, Hd = H / b, Wd = W / b;
        shape = {N, C * b * b, Hd, Wd};
    } else {
        if (C % (b * b) != 0) c.fail("channels must be a multiple of block_size squared");
        Cs = C / (b * b), Hd = H, Wd = W;
        shape = {N, Cs, H * b, W * b};
    }
    Tensor out = c.makeOutput(0, shape);
    if (isFloat(out.dtype) != x.floatStorage()) c.fail("result type does not match the input");
    const std::uint32_t* s = x.words();
    std::uint32_t* d = out.words();
    for (std::int64_t n = 0; n < N; ++n)
        for (std::int64_t i = 0; i < b; ++i)
            for (std::int64_t j = 0; j < b; ++j)
                for (std::int64_t ch = 0; ch < Cs; ++ch)
                    for (std::int64_t h = 0; h < Hd; ++h)
                        for (std::int64_t w = 0; w < Wd; ++w) {
                            std::int64_t depth = ((n * b * b * Cs + (i * b + j) * Cs + ch) * Hd + h) * Wd + w;
                            std::int64_t space = ((n * Cs + ch) * Hd * b + h * b + i) * Wd * b + w * b + j;
                            if (toDepth)
                                d[depth] = s[space];
                            else
                                d[space] = s[depth];
                        }
    c.setOutput(0, std::move(out));
}

void kSpaceToDepth(OpContext& c) { spaceDepth(c, true); }
void kDepthToSpace(OpContext& c) { spaceDepth(c, false); }

// space_to_batch and batch_to_space over the last one or two dimensions of
// a rank 3 or 4 tensor. Batch item (i·bw + j)·N + n of the batch form holds
// the samples at offset (i, j) of every block of item n of the space form.
void spaceBatch(OpContext& c, bool toBatch) {
    const Tensor& x = c.in("x");
    if (x.rank() != 3 && x.rank() != 4) c.fail("needs a rank 3 or 4 input, not " + shapeText(x.shape));
    std::size_t spatial = x.rank() - 2;
    auto block = c.intsArg("block_shape");
    if (!block || block->size() != spatial)
        c.fail("block_shape must have " + std::to_string(spatial) + " entries, one per spatial dimension");
    const char* padName = toBatch ? "paddings" : "crops";
    const Tensor& padTable = c.in(padName);
    if (padTable.shape != Shape{static_cast<std::int64_t>(spatial), 2})
        c.fail(std::string("'") + padName + "' must have shape [" + std::to_string(spatial) + ", 2]");
    std::vector<std::int64_t> pads = padTable.toInts();
    // Slots (height, width); a 1-D op uses only width.
    std::array<std::int64_t, 2> bs{1, 1}, before{0, 0}, after{0, 0}, in{1, 1};
    for (std::size_t k = 0; k < spatial; ++k) {
        std::size_t at = 2 - spatial + k;
        bs[at] = (*block)[k];
        before[at] = pads[2 * k];
        after[at] = pads[2 * k + 1];
        in[at] = x.shape[2 + k];
        if (bs[at] < 1 || bs[at] > kMaxBlock) c.fail("block_shape entries must be between 1 and 4096");
        if (before[at] < 0 || after[at] < 0) c.fail(std::string("'") + padName + "' must not be negative");
    }
    std::int64_t blocks = bs[0] * bs[1], C = x.shape[1];
    // Extents of the padded space form [N, C, SH, SW] and the batch form [N·blocks, C, SH/bh, SW/bw].
    std::int64_t N, SH, SW;
    if (toBatch) {
        N = x.shape[0];
        SH = in[0] + before[0] + after[0];
        SW = in[1] + before[1] + after[1];
        if (SH % bs[0] != 0 || SW % bs[1] != 0) c.fail("padded spatial sizes must be multiples of block_shape");
    } else {
        if (x.shape[0] % blocks != 0) c.fail("batch must be a multiple of the product of block_shape");
        N = x.shape[0] / blocks;
        SH = in[0] * bs[0];
        SW = in[1] * bs[1];
        if (before[0] + after[0] > SH || before[1] + after[1] > SW) c.fail("crops larger than the result");
    }
    std::int64_t BH = SH / bs[0], BW = SW / bs[1];
    // The unpadded space form: [N, C, H, W] with H = SH − before − after.
    std::int64_t H = SH - before[0] - after[0], W = SW - before[1] - after[1];
    Shape shape;
    if (toBatch)
        shape = spatial == 2 ? Shape{N * blocks, C, BH, BW} : Shape{N * blocks, C, BW};
    else
        shape = spatial == 2 ? Shape{N, C, H, W} : Shape{N, C, W};
    Tensor out = c.makeOutput(0, shape, true);
    if (isFloat(out.dtype) != x.floatStorage()) c.fail("result type does not match the input");
    const std::uint32_t* s = x.words();
    std::uint32_t* d = out.words();
    for (std::int64_t i = 0; i < bs[0]; ++i)
        for (std::int64_t j = 0; j < bs[1]; ++j)
            for (std::int64_t n = 0; n < N; ++n)
                for (std::int64_t ch = 0; ch < C; ++ch)
                    for (std::int64_t h = 0; h < BH; ++h)
                        for (std::int64_t w = 0; w < BW; ++w) {
                            std::int64_t sh = h * bs[0] + i - before[0], sw = w * bs[1] + j - before[1];
                            if (sh < 0 || sh >= H || sw < 0 || sw >= W) continue;  // padding
                            std::int64_t batch = ((((i * bs[1] + j) * N + n) * C + ch) * BH + h) * BW + w;
                            std::int64_t space = ((n * C + ch) * H + sh) * W + sw;
                            if (toBatch)
                                d[batch] = s[space];
                            else
                                d[space] = s[batch];
                        }
    c.setOutput(0, std::move(out));
}

void kSpaceToBatch(OpContext& c) { spaceBatch(c, true); }
void kBatchToSpace(OpContext& c) { spaceBatch(c, false); }

// Reverses the first lengths[b] elements along seq_axis of every slice b
// along batch_axis; the rest of each sequence stays in place.
void kReverseSequence(OpContext& c) {
    const Tensor& x = c.in("x");
    const Tensor& lengths = c.in("lengths");
    auto rank = static_cast<std::int64_t>(x.rank());
    if (rank < 2) c.fail("needs rank >= 2");
    std::int64_t seqAxis = normalizeAxis(c, c.intArg("seq_axis", 0), rank);
    std::int64_t batchAxis = normalizeAxis(c, c.intArg("batch_axis", 0), rank);
    if (seqAxis == batchAxis) c.fail("seq_axis and batch_axis must differ");
    std::int64_t S = x.shape[static_cast<std::size_t>(seqAxis)], B = x.shape[static_cast<std::size_t>(batchAxis)];
    if (lengths.rank() != 1 || lengths.count() != B)
        c.fail("lengths must be a vector of " + std::to_string(B) + " entries (the batch_axis size)");
    for (std::int64_t b = 0; b < B; ++b) {
        std::int64_t len = lengths.intAt(b);
        if (len < 0 || len > S) c.fail("length " + std::to_string(len) + " outside [0, " + std::to_string(S) + "]");
    }
    Tensor out = c.makeOutput(0, x.shape);
    if (isFloat(out.dtype) != x.floatStorage()) c.fail("result type does not match the input");
    Shape strides(x.rank(), 1);
    for (std::int64_t d = rank - 2; d >= 0; --d)
        strides[static_cast<std::size_t>(d)] =
            strides[static_cast<std::size_t>(d + 1)] * x.shape[static_cast<std::size_t>(d + 1)];
    const std::uint32_t* s = x.words();
    std::uint32_t* o = out.words();
    std::int64_t total = x.count();
    std::int64_t seqStride = strides[static_cast<std::size_t>(seqAxis)];
    std::int64_t batchStride = strides[static_cast<std::size_t>(batchAxis)];
    for (std::int64_t e = 0; e < total; ++e) {
        std::int64_t t = (e / seqStride) % S, b = (e / batchStride) % B;
        std::int64_t len = lengths.intAt(b);
        std::int64_t src = t < len ? e + (len - 1 - 2 * t) * seqStride : e;
        o[e] = s[src];
    }
    c.setOutput(0, std::move(out));
}

}  // namespace

void addRearrangeKernels(std::vector<KernelEntry>& t) {
    t.insert(t.end(), {{"space_to_depth", kSpaceToDepth},
                       {"depth_to_space", kDepthToSpace},
                       {"space_to_batch", kSpaceToBatch},
                       {"batch_to_space", kBatchToSpace},
                       {"reverse_sequence", kReverseSequence}});
}

}  // namespace mlrt
