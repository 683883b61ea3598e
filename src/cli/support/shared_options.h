#pragma once
// Parsers of the option values several commands share. Every failure is
// CLIError::invalidValue naming the long option and the text as given.

#include <optional>
#include <string>
#include <vector>

#include "cli/support/command_line_input.h"
#include "cloud/openai/configuration.h"
#include "core/models/speech_language.h"
#include "core/models/speech_model_id.h"
#include "core/models/transcription_mode.h"

namespace vantoril::cli {

// Comma-separated language codes, each lower-cased before lookup; empty
// pieces dropped, duplicates and order kept, nothing trimmed.
std::vector<core::SpeechLanguage> parseLanguages(const std::string& text);
// One of the five mode names, exactly.
core::TranscriptionMode parseMode(const std::string& text);
// An id the model catalogue lists (companions are not models here).
core::SpeechModelID parseModel(const std::string& text);
// A whole number from 1 to 20.
int parseRuns(const std::string& text);
// An optional sign and ASCII digits, nothing else, within a 64-bit integer.
std::optional<long long> parseSignedInteger(const std::string& text);

// The cloud settings of this command line: "--realtime-delay" (default
// "low") and "--cloud-limit-minutes" (1 to 120, default "120"), which caps
// both file and live audio.
cloud::OpenAIConfiguration openAIConfiguration(const CommandLineInput& input);

}  // namespace vantoril::cli
