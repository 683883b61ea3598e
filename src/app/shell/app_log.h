#pragma once
// The application's seven log categories, all under the application's id.

#include "app/models/application_identity.h"
#include "base/log/logger.h"

namespace vantoril::app::AppLog {

inline constexpr std::string_view kSubsystem = kApplicationID;

const base::Logger& lifecycle();
const base::Logger& capture();
const base::Logger& transcription();
const base::Logger& models();
const base::Logger& insertion();
const base::Logger& vocabulary();
const base::Logger& diagnostics();

}  // namespace vantoril::app::AppLog
