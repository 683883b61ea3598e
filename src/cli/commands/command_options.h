#pragma once
// The option values that transcribe, benchmark and microphone-qa share:
// "--replay", "--execution" and "--vocabulary-apply", with their raw texts
// as the commands print and record them. Every failure is
// CLIError::invalidValue naming the long option and the text as given.

#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/streaming_replay.h"
#include "cli/runners/microphone_qa_records.h"
#include "core/models/speech_model_id.h"

namespace vantoril::cli {

enum class BenchmarkExecutionMode { automatic, batch, streaming };

std::string_view rawValue(BenchmarkExecutionMode mode) noexcept;
std::string_view rawValue(StreamingReplayMode mode) noexcept;
std::string_view rawValue(VocabularyApplyMode mode) noexcept;

// The raw text of an option value, exactly.
BenchmarkExecutionMode parseExecutionMode(const std::string& text);
StreamingReplayMode parseReplayMode(const std::string& text);
VocabularyApplyMode parseVocabularyApply(const std::string& text);

// "realtime" for the live cloud model, "accelerated" for every other model
// and for none.
StreamingReplayMode defaultReplayMode(const std::optional<core::SpeechModelID>& model);

}  // namespace vantoril::cli
