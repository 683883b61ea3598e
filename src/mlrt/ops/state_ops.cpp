// read_state / write_state / coreml_update_state over the prediction's state
// buffers (fp16 multi-arrays), in program order, converting whole rows at a
// time; and the update of a slice of a state in place, which the planner
// runs where a program reads a state, updates a slice of it and writes it
// back (plan_states.cpp): a decode step then costs the slice it writes, not
// two copies of the whole cache.

#include "mlrt/ops/kernels.h"
#include "mlrt/ops/slice_bounds.h"

namespace mlrt {

namespace {

Tensor readState(OpContext& c, const Tensor& param) {
    const MultiArray& s = c.stateArray(param);
    if (!isFloat(param.dtype)) c.fail("a state holds floats, not " + std::string(keyword(param.dtype)));
    Tensor out = Tensor::make(param.dtype, s.shape());
    float* o = out.f();
    parallelRanges(c.pool(), s.count(), cost::copy,
                   [&](std::int64_t b, std::int64_t e) { s.readFloats(b, e - b, o + b); });
    return out;
}

void writeState(OpContext& c, const Tensor& param, const Tensor& data) {
    MultiArray& s = c.stateArray(param);
    if (data.shape != s.shape())
        c.fail("data " + shapeText(data.shape) + " does not match the state " + shapeText(s.shape()));
    const Tensor values = asFloat(data);
    const float* v = values.f();
    parallelRanges(c.pool(), s.count(), cost::copy,
                   [&](std::int64_t b, std::int64_t e) { s.writeFloats(b, e - b, v + b); });
}

void kReadState(OpContext& c) { c.setOutput(0, readState(c, c.in("input"))); }

void kWriteState(OpContext& c) { writeState(c, c.in("input"), c.in("data")); }

void kUpdateState(OpContext& c) {
    const Tensor& state = c.in("state");
    writeState(c, state, c.in("value"));
    if (c.outputCount() > 0) c.setOutput(0, readState(c, state));
}

}  // namespace

void kWriteStateSlice(OpContext& c) {
    MultiArray& s = c.stateArray(c.in("input"));
    const auto dims = sliceByIndexDims(c, s.shape());
    const Tensor& given = c.in("update");
    if (given.shape != sliceShape(dims))
        c.fail("update shape " + shapeText(given.shape) + " does not match the slice " + shapeText(sliceShape(dims)));
    const Tensor update = asFloat(given);
    forEachSliceRow(dims, s.strides(), [&](std::int64_t offset, std::int64_t step, std::int64_t n, std::int64_t at) {
        s.writeFloatsAt(offset, step, n, update.f() + at);
    });
}

void addStateKernels(std::vector<KernelEntry>& t) {
    t.insert(t.end(),
             {{"read_state", kReadState}, {"write_state", kWriteState}, {"coreml_update_state", kUpdateState}});
}

}  // namespace mlrt
