#pragma once
// Measurements as a case run records them. JSON cannot hold a non-finite
// number, so one NaN from an engine or a clock would make the whole
// "summary.json" unwritable and lose every run's evidence; a figure that is
// not finite is recorded as absent instead (or as 0 where the record needs a
// value), at the moment it is taken.

#include <optional>

#include "core/models/transcription_metrics.h"

namespace vantoril::cli {

// The seconds when finite; absent otherwise.
std::optional<double> finiteSeconds(double seconds) noexcept;

// The engine's metrics with every non-finite optional figure absent and every
// non-finite required figure (audio duration, model load time, processing
// time) 0.
core::TranscriptionMetrics finiteMetrics(core::TranscriptionMetrics metrics) noexcept;

}  // namespace vantoril::cli
