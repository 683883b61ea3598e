/*
 * Turns begin, end, stride and mask arguments into a start, step and count per dimension, and
 * derives the result shape from them. Ordinary bounds are clamped, so they can yield an empty
 * slice, while a squeezed index must exist.
 */
#include "mlrt/ops/slice_bounds.h"

#include <algorithm>

namespace mlrt {

std::vector<SliceDim> sliceByIndexDims(OpContext& c, const Shape& shape) {
    std::size_t r = shape.size();
    auto begin = c.intsArg("begin");
    auto end = c.intsArg("end");
    if (!begin || !end || begin->size() != r || end->size() != r) c.fail("begin and end need one entry per dimension");
    auto stride = c.intsArg("stride").value_or(std::vector<std::int64_t>(r, 1));
    auto bm = c.intsArg("begin_mask").value_or(std::vector<std::int64_t>(r, 0));
    auto em = c.intsArg("end_mask").value_or(std::vector<std::int64_t>(r, 0));
    auto sm = c.intsArg("squeeze_mask").value_or(std::vector<std::int64_t>(r, 0));
    if (stride.size() != r || bm.size() != r || em.size() != r || sm.size() != r)
        c.fail("slice parameters need one entry per dimension");
    std::vector<SliceDim> dims(r);
    for (std::size_t d = 0; d < r; ++d) {
        std::int64_t D = shape[d], s = stride[d];
        if (s == 0) c.fail("stride 0");
        SliceDim& sd = dims[d];
        sd.step = s;
        if (sm[d]) {
            std::int64_t b = (*begin)[d];
            if (b < 0) b += D;
            if (b < 0 || b >= D) c.fail("squeezed index out of range");
            sd.start = b;
            sd.count = 1;
            sd.squeeze = true;
            continue;
        }
        std::int64_t b, e;
        if (s > 0) {
            b = bm[d] ? 0 : (*begin)[d];
            e = em[d] ? D : (*end)[d];
            if (!bm[d]) b = b < 0 ? std::max<std::int64_t>(0, b + D) : std::min(b, D);
            if (!em[d]) e = e < 0 ? std::max<std::int64_t>(0, e + D) : std::min(e, D);
            // Rounds up to include a partial last step: begin 1, end 6 and stride 2 give (5 + 1) /
            // 2 = 3 elements, 1, 3 and 5.
            sd.count = e > b ? (e - b + s - 1) / s : 0;
        } else {
            b = bm[d] ? D - 1 : (*begin)[d];
            e = em[d] ? -1 : (*end)[d];
            if (!bm[d]) b = b < 0 ? std::max<std::int64_t>(-1, b + D) : std::min(b, D - 1);
            // A given end of -1 becomes D - 1, so reaching element 0 needs end_mask or an end
            // below -D.
            if (!em[d]) e = e < 0 ? std::max<std::int64_t>(-1, e + D) : std::min(e, D - 1);
            sd.count = b > e ? (b - e + (-s) - 1) / (-s) : 0;
        }
        // b may be D or -1 when the slice is empty, so start is set to 0 to stay a harmless
        // offset.
        sd.start = sd.count > 0 ? b : 0;
    }
    return dims;
}

Shape sliceShape(const std::vector<SliceDim>& dims) {
    Shape shape;
    for (auto& d : dims)
        if (!d.squeeze) shape.push_back(d.count);
    return shape;
}

}  // namespace mlrt
