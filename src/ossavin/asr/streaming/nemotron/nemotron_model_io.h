#pragma once
// Small helpers the multilingual chunk code uses to feed and read models.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/prediction_options.h"

namespace ossavin::nemotron_io {

inline const mlrt::PredictionOptions& optionsOr(const std::optional<mlrt::PredictionOptions>& options) {
    static const mlrt::PredictionOptions none;
    return options ? *options : none;
}

inline mlrt::MultiArray scalarInt(std::vector<std::int64_t> shape, std::int64_t value) {
    mlrt::MultiArray array(std::move(shape), mlrt::MultiArrayDataType::Int32);
    array.setValue(0, static_cast<double>(value));
    return array;
}

}  // namespace ossavin::nemotron_io
