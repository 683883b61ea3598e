// read_state / write_state / coreml_update_state over the prediction's state
// buffers (fp16 multi-arrays), in program order.

#include "mlrt/array/half.h"
#include "mlrt/ops/kernels.h"

namespace mlrt {

namespace {

Tensor readState(OpContext& c, const Tensor& param) {
    MultiArray& s = c.stateArray(param);
    Tensor out = Tensor::make(param.dtype, s.shape());
    for (std::int64_t k = 0; k < s.count(); ++k) out.f()[k] = static_cast<float>(s.value(k));
    return out;
}

void writeState(OpContext& c, const Tensor& param, const Tensor& data) {
    MultiArray& s = c.stateArray(param);
    if (data.shape != s.shape())
        c.fail("data " + shapeText(data.shape) + " does not match the state " + shapeText(s.shape()));
    for (std::int64_t k = 0; k < s.count(); ++k) s.setValue(k, data.at(k));
}

void kReadState(OpContext& c) { c.setOutput(0, readState(c, c.in("input"))); }

void kWriteState(OpContext& c) { writeState(c, c.in("input"), c.in("data")); }

void kUpdateState(OpContext& c) {
    const Tensor& state = c.in("state");
    writeState(c, state, c.in("value"));
    if (c.outputCount() > 0) c.setOutput(0, readState(c, state));
}

}  // namespace

void addStateKernels(std::vector<KernelEntry>& t) {
    t.insert(t.end(),
             {{"read_state", kReadState}, {"write_state", kWriteState}, {"coreml_update_state", kUpdateState}});
}

}  // namespace mlrt
