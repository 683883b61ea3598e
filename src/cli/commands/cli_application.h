#pragma once
// The command dispatcher of vantoril-cli: parses the arguments, picks the
// handler for the command word and runs it. Handlers print results to the
// output stream themselves and report every failure by throwing; progress
// and notices go to standard error through the progress line.
//
// Everything a handler reads besides its arguments comes from this object:
// the engines, the environment and the two output channels.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/fs/environment.h"
#include "cli/support/catalog_asset.h"
#include "cli/support/command_line_input.h"
#include "cli/support/engine_factory.h"
#include "cli/support/progress_line.h"
#include "core/engines/speech_engine.h"

namespace vantoril::cli {

// What the tool writes besides results: progress, and one-line notices.
struct CLIOutput {
    std::ostream& out;       // results
    ProgressLine& progress;  // standard error
    std::ostream& notices;   // standard error, whole lines
};

class CLIApplication {
public:
    CLIApplication(EngineFactory factory, base::fs::Environment environment, CLIOutput output);

    // Parses the arguments (without the executable path) and runs one command.
    void run(const std::vector<std::string>& arguments);

    // The help text, without its final line feed.
    static const std::string& helpText();

    // Every transcriber, then every companion, with its installation state;
    // asks no service.
    std::vector<ModelListingRow> modelListing();

    const EngineFactory& factory() const { return factory_; }

private:
    void listModels(const CommandLineInput& input);
    void listInputs(const CommandLineInput& input);
    void downloadModel(const CommandLineInput& input);
    void removeModel(const CommandLineInput& input);
    void audioInfo(const CommandLineInput& input);
    void score(const CommandLineInput& input);
    void transcribe(const CommandLineInput& input);
    void doctor(const CommandLineInput& input);
    void record(const CommandLineInput& input);
    void benchmark(const CommandLineInput& input);
    void microphoneQA(const CommandLineInput& input);
    void meetingReview(const CommandLineInput& input);

    // The asset "--model" names: "Missing --model ID" without it.
    CatalogAsset requiredAsset(const CommandLineInput& input) const;
    core::PreparationProgressHandler progressHandler();

    EngineFactory factory_;
    base::fs::Environment environment_;
    CLIOutput output_;
};

}  // namespace vantoril::cli
