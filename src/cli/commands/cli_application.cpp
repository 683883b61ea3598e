/*
 * Turns one command line into one call of a member handler, and builds the help text. The
 * arguments are parsed first, the help words are answered directly, and any other command word is
 * looked up in a map of member function pointers; a word without an entry is a usage error. The
 * help text comes from a separate table plus fixed option lines, so a new command has to be
 * entered in both the table and the map. Handlers work on the factory, environment and output
 * channels stored at construction, and what they throw passes through to the caller.
 */
#include "cli/commands/cli_application.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string_view>

#include "cli/support/cli_error.h"

namespace vantoril::cli {

// The factory and environment are moved in and owned from here on. CLIOutput holds references, so
// the copy still writes to the caller's streams and progress line, which must outlive this object.
CLIApplication::CLIApplication(EngineFactory factory, base::fs::Environment environment, CLIOutput output)
    : factory_(std::move(factory)), environment_(std::move(environment)), output_(output) {}

namespace {

// One line per command: its usage, then what it does.
struct CommandHelp {
    // Both views point at string literals, which lets the table be constexpr without owning any
    // text.
    std::string_view usage;
    std::string_view summary;
};

// Only the help text reads this table, and it prints the rows in this order. A row without a
// matching entry in the map in run advertises a command that ends as unknown.
constexpr CommandHelp kCommands[] = {
    {"models [--json]", "List transcriber and companion evidence and installation state"},
    {"inputs [--json]", "List selectable microphone input devices"},
    {"download --model ID", "Download and compile a local model or vocabulary companion"},
    {"remove --model ID", "Remove a local model variant or vocabulary companion"},
    {"record OUTPUT.wav [options]", "Capture microphone and/or system audio"},
    {"audio-info AUDIO [options]", "Inspect signal quality without transcription"},
    {"score REFERENCE.txt HYPOTHESIS.txt", "Score an external raw transcript without printing it"},
    {"transcribe AUDIO [options]", "Transcribe a file with the shared app backend"},
    {"meeting-review AUDIO [--language es]", "Run the private, fail-open long-meeting quality pass"},
    {"benchmark --manifest PATH --model ID", "Run a pinned, multi-iteration WER/CER benchmark"},
    {"microphone-qa [options]", "Capture and score a human microphone suite"},
    {"doctor", "Print exact runtime and credential presence"},
};

// The commands' lines, every summary in one column two spaces past the
// longest usage.
std::string commandLines() {
    // The width is taken over all rows before any is written, because the first row's padding
    // already depends on the longest usage. That is 36 characters here, reached by benchmark and
    // meeting-review.
    std::size_t width = 0;
    for (const CommandHelp& command : kCommands) width = std::max(width, command.usage.size());
    std::string lines;
    for (const CommandHelp& command : kCommands) {
        lines += "  ";
        lines += command.usage;
        // No usage is longer than width, so this unsigned subtraction cannot wrap. With a width of
        // 36, "doctor" (6 characters) gets 32 spaces and the longest usages get 2.
        lines.append(width + 2 - command.usage.size(), ' ');
        lines += command.summary;
        lines += '\n';
    }
    return lines;
}

}  // namespace

const std::string& CLIApplication::helpText() {
    // Built on the first call and kept, so the returned reference stays valid afterwards. The
    // pieces are adjacent literals joined at compile time: each needs its own trailing space or
    // line feed, or it runs into the next.
    static const std::string text =
        "Vantoril CLI\n"
        "\n" +
        commandLines() +
        "\n"
        "Transcribe options: --language es[,en] --mode dictation --model ID --cloud --prompt TEXT --replay "
        "realtime|accelerated --drift-fallback app|off --realtime-delay low --cloud-limit-minutes 120 --json\n"
        "Record options: --source microphone|system|mixed --duration 10 --input-device UID|default --force --json\n"
        "Audio-info options: --require-signal --json\n"
        "Score options: --json\n"
        "Benchmark options: --runs 3 --output DIRECTORY --execution automatic|batch|streaming --replay "
        "realtime|accelerated --vocabulary-apply bias|alias|both|none --drift-fallback off|app --realtime-delay "
        "minimal|low|medium|high|xhigh --cloud-limit-minutes 120\n"
        "transcribe reruns a drifting Parakeet transcript on the installed language fallback model, as the app does "
        "once that model is loaded, and loads it first; --drift-fallback off keeps the primary transcript. "
        "Benchmarks measure the primary model alone unless --drift-fallback app, which loads the installed fallback "
        "models before timing and records every fallback outcome.\n"
        "meeting-review applies the app's review gate: a recording under 60 s, without word timings, or on a computer "
        "short of memory keeps its primary transcript.\n"
        "Microphone QA options: --suite release|vocabulary --input-device UID|default --model ID --runs 3 --output "
        "DIRECTORY --capture-only --cloud --dry-run --json\n"
        "The vocabulary suite transcribes each capture twice (--vocabulary-apply none and bias) and derives the alias "
        "view from the none transcripts into sibling none/bias/alias result directories; on Parakeet v3 it refuses to "
        "record unless the vocabulary companion is installed and loads.";
    return text;
}

void CLIApplication::run(const std::vector<std::string>& arguments) {
    const CommandLineInput input(arguments);
    using Handler = void (CLIApplication::*)(const CommandLineInput&);
    // Built once and shared by later calls. The entries name members rather than an object, so the
    // call below binds them to this instance.
    static const std::map<std::string, Handler> handlers = {
        {"models", &CLIApplication::listModels},
        {"inputs", &CLIApplication::listInputs},
        {"download", &CLIApplication::downloadModel},
        {"remove", &CLIApplication::removeModel},
        {"audio-info", &CLIApplication::audioInfo},
        {"score", &CLIApplication::score},
        {"transcribe", &CLIApplication::transcribe},
        {"doctor", &CLIApplication::doctor},
        {"record", &CLIApplication::record},
        {"benchmark", &CLIApplication::benchmark},
        {"microphone-qa", &CLIApplication::microphoneQA},
        {"meeting-review", &CLIApplication::meetingReview},
    };
    // These words have no entry in the map, so they must be caught before the lookup.
    if (input.command == "help" || input.command == "--help" || input.command == "-h") {
        output_.out << helpText() << '\n';
        return;
    }
    if (auto it = handlers.find(input.command); it != handlers.end()) {
        (this->*(it->second))(input);
        return;
    }
    throw CLIError::usage("Unknown command '" + input.command + "'. Run vantoril help.");
}

core::PreparationProgressHandler CLIApplication::progressHandler() {
    // output_.progress is a reference, so this is the address of the caller's ProgressLine. The
    // handler does not capture this application and depends only on that progress line staying
    // alive.
    ProgressLine* line = &output_.progress;
    return [line](const core::ModelPreparationProgress& progress) { line->report(progress); };
}

}  // namespace vantoril::cli
