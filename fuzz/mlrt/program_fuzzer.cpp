// Feeds arbitrary model.mil text through the whole interpreter: parse, plan
// (constant folding runs kernels at load time) and one run on small inputs of
// the declared shapes. Hostile programs must end in a ModelError, never a
// crash, a sanitizer report or another exception.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mlrt/array/model_error.h"
#include "mlrt/format/mil_parser.h"
#include "mlrt/interpreter/function_plan.h"

namespace {

bool smallShape(const std::vector<std::int64_t>& dims, mlrt::Shape& shape) {
    std::int64_t n = 1;
    for (auto d : dims) {
        std::int64_t v = d < 0 ? 2 : d;
        shape.push_back(v);
        n *= v;
        if (n > 4096) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mlrt::setTensorElementLimit(1 << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        mlrt::mil::Program program = mlrt::mil::parseProgram(text);
        mlrt::ConstantLoader constants("/nonexistent/mlrt-fuzz-model");
        mlrt::FunctionPlan plan(program.functions[0], constants);
        std::vector<mlrt::Tensor> inputs;
        for (auto& p : plan.inputs()) {
            mlrt::Shape shape;
            if (!smallShape(p.type.dims, shape)) return 0;
            if (p.type.dtype == mlrt::DType::String) return 0;
            mlrt::Tensor t = mlrt::Tensor::make(p.type.dtype, shape);
            for (std::int64_t k = 0; k < t.count(); ++k) {
                if (t.floatStorage())
                    t.f()[k] = static_cast<float>(k % 7) - 3.0f;
                else
                    t.i()[k] = static_cast<std::int32_t>(k % 3);
            }
            inputs.push_back(std::move(t));
        }
        std::vector<mlrt::MultiArray> states;
        for (auto& s : plan.states()) {
            mlrt::Shape shape;
            if (!smallShape(s.type.dims, shape)) return 0;
            states.emplace_back(shape, mlrt::MultiArrayDataType::Float16);
        }
        (void)plan.run(std::move(inputs), &states);
    } catch (const mlrt::ModelError&) {}
    return 0;
}
