// transcribe: one file through the engine that serves the chosen model, in
// one request, or replayed through a streaming session for models that can
// only stream.

#include "base/concurrency/cancellation.h"
#include "cli/commands/cli_application.h"
#include "cli/commands/command_options.h"
#include "cli/commands/drift_fallback_run.h"
#include "cli/commands/file_arguments.h"
#include "cli/commands/streaming_replay.h"
#include "cli/support/cli_error.h"
#include "cli/support/cli_json.h"
#include "cli/support/shared_options.h"
#include "core/catalog/model_router.h"
#include "core/catalog/vantoril_models.h"

namespace vantoril::cli {

void CLIApplication::transcribe(const CommandLineInput& input) {
    if (input.positionals.empty())
        throw CLIError::usage("Usage: vantoril transcribe AUDIO [--model ID] [--language es]");
    const auto file = existingFile(input.positionals.front());
    const auto languages = parseLanguages(input.value("--language").value_or("auto"));
    const auto mode = parseMode(input.value("--mode").value_or("dictation"));

    core::SpeechModelID model;
    if (const auto text = input.value("--model")) {
        model = parseModel(*text);
    } else {
        const auto language = languages.size() == 1 ? languages.front() : core::SpeechLanguage::automatic;
        model = core::ModelRouter::recommendedModel(language, mode, input.hasFlag("--cloud"), false, false);
    }
    const auto descriptor = *core::VantorilModels::descriptor(model);
    // Read for every model, so a bad cloud option fails a local run too.
    const auto cloudConfiguration = openAIConfiguration(input);
    const auto engine = factory_.engine(
        model, descriptor.location == core::ModelLocation::cloud ? std::optional(cloudConfiguration) : std::nullopt,
        false);

    const core::TranscriptionRequest request(file, model, languages, mode, std::nullopt, std::nullopt,
                                             input.value("--prompt"));
    const DriftFallbackOption drift = driftFallbackForTranscribe(input);

    core::TranscriptionResult result;
    const auto& capabilities = descriptor.capabilities;
    if (capabilities.contains(core::ModelCapability::streaming) &&
        !capabilities.contains(core::ModelCapability::batch)) {
        result =
            transcribeStreamingFile(*engine, request, parseReplayMode(input.value("--replay").value_or("realtime")));
    } else {
        result = engine->transcribe(request);
        if (drift == DriftFallbackOption::app) {
            const DriftFallbackRun run =
                applyingDriftFallback(*factory_.local(), request, result, true, base::continuousClock());
            // The pass turns every failure of its rerun into a decision, a
            // cancellation too; a cancelled command still ends as cancelled.
            base::checkCancellation();
            if (const auto notice = driftFallbackNotice(run)) output_.notices << *notice;
            result = run.result;
        }
    }

    if (input.hasFlag("--json")) {
        printPrettyJSON(output_.out, result);
        return;
    }
    output_.out << result.text << '\n';
}

}  // namespace vantoril::cli
