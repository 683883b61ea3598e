/*
 * Lines shapes up at their last dimension and expresses broadcasting as stride 0, so an input is
 * read repeatedly instead of being copied out.
 */
#include "mlrt/ops/broadcast.h"

namespace mlrt {

Shape broadcastShapes(const OpContext& ctx, const Shape& a, const Shape& b) {
    std::size_t rank = std::max(a.size(), b.size());
    Shape out(rank, 1);
    for (std::size_t i = 0; i < rank; ++i) {
        std::int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
        std::int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
        if (da != db && da != 1 && db != 1)
            ctx.fail("shapes " + shapeText(a) + " and " + shapeText(b) + " cannot be broadcast");
        // A 1 yields to the other side, even to 0: {3, 1} with {0} gives {3, 0}.
        out[i] = da == 1 ? db : da;
    }
    return out;
}

Shape broadcastStrides(const Shape& in, const Shape& out) {
    Shape s(out.size(), 0);
    std::int64_t stride = 1;
    for (std::size_t i = in.size(); i-- > 0;) {
        std::size_t o = i + (out.size() - in.size());
        s[o] = in[i] == 1 ? 0 : stride;
        stride *= in[i];
    }
    return s;
}

}  // namespace mlrt
