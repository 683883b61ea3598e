/*
 * Converts the shared option values between enum and text in both directions. The parse functions
 * compare the given text with rawValue of each candidate, so what is printed and what is accepted
 * cannot drift apart. A new enumerator must also be added to its parser's candidate list, or its
 * text is rejected.
 */
#include "cli/commands/command_options.h"

#include "cli/support/cli_error.h"
#include "core/catalog/vantoril_models.h"

namespace vantoril::cli {

std::string_view rawValue(BenchmarkExecutionMode mode) noexcept {
    switch (mode) {
        case BenchmarkExecutionMode::automatic: return "automatic";
        case BenchmarkExecutionMode::batch: return "batch";
        case BenchmarkExecutionMode::streaming: return "streaming";
    }
    // Reached only for a value outside the enumerators.
    return "automatic";
}

std::string_view rawValue(StreamingReplayMode mode) noexcept {
    return mode == StreamingReplayMode::realtime ? "realtime" : "accelerated";
}

// The enumerator's number is the index, so rawValues must list its texts in declaration order.
std::string_view rawValue(VocabularyApplyMode mode) noexcept {
    return core::RawEnum<VocabularyApplyMode>::rawValues[static_cast<std::size_t>(mode)];
}

// The comparison is exact: "batch" matches, while "Batch" or an empty text throws.
BenchmarkExecutionMode parseExecutionMode(const std::string& text) {
    for (const auto mode :
         {BenchmarkExecutionMode::automatic, BenchmarkExecutionMode::batch, BenchmarkExecutionMode::streaming})
        if (text == rawValue(mode)) return mode;
    throw CLIError::invalidValue("--execution", text);
}

StreamingReplayMode parseReplayMode(const std::string& text) {
    for (const auto mode : {StreamingReplayMode::accelerated, StreamingReplayMode::realtime})
        if (text == rawValue(mode)) return mode;
    throw CLIError::invalidValue("--replay", text);
}

VocabularyApplyMode parseVocabularyApply(const std::string& text) {
    for (const auto mode :
         {VocabularyApplyMode::bias, VocabularyApplyMode::alias, VocabularyApplyMode::both, VocabularyApplyMode::none})
        if (text == rawValue(mode)) return mode;
    throw CLIError::invalidValue("--vocabulary-apply", text);
}

StreamingReplayMode defaultReplayMode(const std::optional<core::SpeechModelID>& model) {
    // An empty optional never equals a model id, so no model gives accelerated.
    return model == core::VantorilModels::openAILiveTranscribe ? StreamingReplayMode::realtime
                                                               : StreamingReplayMode::accelerated;
}

}  // namespace vantoril::cli
