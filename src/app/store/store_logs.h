#pragma once
// The store's log categories, shared by the files that write to them.

#include "base/log/logger.h"

namespace vantoril::app {

// Captures: their start, doors, preparation and transcription.
const base::Logger& captureLog();
// Launch, shutdown, persistent state and the shortcut's upkeep.
const base::Logger& lifecycleLog();
// Transcription of captures and files, and what becomes of the text.
const base::Logger& transcriptionLog();

}  // namespace vantoril::app
