// benchmark: the options of a benchmark run, checked in a fixed order before
// any work, then the run, then where its evidence went.

#include "cli/commands/benchmark_runner.h"
#include "cli/commands/cli_application.h"
#include "cli/commands/command_options.h"
#include "cli/commands/file_arguments.h"
#include "cli/support/cli_error.h"
#include "cli/support/shared_options.h"

namespace vantoril::cli {

// Turns the command line into BenchmarkRunOptions and hands them to a BenchmarkRunner. The first
// bad option throws, so the order of the parsing decides which error the user sees, and no runner
// exists until the options have been read. The manifest and the model are required; runs, replay,
// execution and vocabulary mode have defaults.
void CLIApplication::benchmark(const CommandLineInput& input) {
    const auto manifestText = input.value("--manifest");
    if (!manifestText) throw CLIError::usage("benchmark requires --manifest PATH");
    BenchmarkRunOptions options;
    options.manifest = existingFile(*manifestText);
    const auto modelText = input.value("--model");
    if (!modelText) throw CLIError::usage("Missing --model ID");
    options.modelID = parseModel(*modelText);
    options.runs = parseRuns(input.value("--runs").value_or("3"));
    const auto replay = input.value("--replay");
    // The default replay mode depends on the model, so the model ID has to be parsed first.
    options.replayMode = replay ? parseReplayMode(*replay) : defaultReplayMode(options.modelID);
    options.executionMode = parseExecutionMode(input.value("--execution").value_or("automatic"));
    options.vocabularyApply = parseVocabularyApply(input.value("--vocabulary-apply").value_or("bias"));
    options.driftFallback = driftFallbackForBenchmark(input);
    options.outputPath = input.value("--output");
    options.cloudConfiguration = openAIConfiguration(input);

    BenchmarkRunner runner(factory_, output_);
    const auto folder = runner.run(options);
    // Printed only when run returns; a run that throws names no folder.
    output_.out << "Artifacts: " << folder.string() << '\n';
}

}  // namespace vantoril::cli
