#pragma once
// The symbol each built-in transcription mode shows wherever a mode is drawn
// (the Modes page, the setup bar, the capsule).
#include <string_view>

#include "core/models/transcription_mode.h"

namespace vantoril::app {

std::string_view modeSymbol(core::TranscriptionMode mode);

}  // namespace vantoril::app
