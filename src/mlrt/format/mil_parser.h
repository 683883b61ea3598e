#pragma once
// Parser of model.mil text into a mil::Program. Accepts both spellings of the
// format (program 1.0 and 1.3: scalar types, opset tags, parenthesized
// multi-result lists). Every malformed or hostile input throws ModelError
// (kind invalidModel) with the line and column; nothing is read out of bounds
// and nesting depth and sizes are bounded.

#include <string_view>

#include "mlrt/format/mil_program.h"

namespace mlrt::mil {

Program parseProgram(std::string_view text);

// Largest element count accepted for one tensor type (2^40).
inline constexpr std::int64_t kMaxElements = std::int64_t(1) << 40;

}  // namespace mlrt::mil
