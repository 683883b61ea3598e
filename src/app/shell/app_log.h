#pragma once
// The application's seven log categories, all under the application's id.

#include "base/log/logger.h"

namespace vantoril::app::AppLog {

inline constexpr const char* kSubsystem = "app.vantoril.Vantoril";

const base::Logger& lifecycle();
const base::Logger& capture();
const base::Logger& transcription();
const base::Logger& models();
const base::Logger& insertion();
const base::Logger& vocabulary();
const base::Logger& diagnostics();

}  // namespace vantoril::app::AppLog
