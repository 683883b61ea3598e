// The parser, the shared option parsers, and the tool's front door run as a
// process: help, unknown commands, missing values and exit statuses.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "cli/cli_test_fixture.h"
#include "cli/commands/cli_application.h"
#include "cli/support/cli_error.h"
#include "cli/support/command_line_input.h"
#include "cli/support/shared_options.h"

namespace vantoril::cli {
namespace {

using testing::CliTest;
using Args = std::vector<std::string>;

// Returns the CLIError's message, or a marker when nothing is thrown, so a single EXPECT_EQ checks
// both that a call fails and how. An exception of another type passes through and fails the test.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const CLIError& error) {
        return error.what();
    }
    return "(no error)";
}

// The first word becomes the command; the rest are sorted by spelling alone, with no check that
// the command knows them.
TEST(CommandLineInputTest, SortsArgumentsIntoPositionalsValuesAndFlags) {
    // Traced through: -m is stored under --model, so the later --model m2 replaces m1. --prompt
    // takes the next word as its value even though that word is --json.
    const CommandLineInput input(Args{"transcribe", "a.wav", "-m", "m1", "--json", "--model", "m2", "b.wav", "--prompt",
                                      "--json", "--model=x", "--", "-", "-5", "--json", "--help"});
    EXPECT_EQ(input.command, "transcribe");
    EXPECT_EQ(input.positionals, (Args{"a.wav", "b.wav"}));
    EXPECT_EQ(input.values, (std::map<std::string, std::string>{{"--model", "m2"}, {"--prompt", "--json"}}));
    // --model=x is not split at the equals sign, -- does not end the options, and - and -5 count
    // as flags, not as positionals.
    EXPECT_EQ(input.flags, (std::set<std::string>{"--json", "--model=x", "--", "-", "-5", "--help"}));

    // An empty command line is the same as asking for help.
    const CommandLineInput none(Args{});
    EXPECT_EQ(none.command, "help");
    EXPECT_TRUE(none.positionals.empty() && none.values.empty() && none.flags.empty());

    // The command word is taken as written: neither expanded nor lower-cased.
    EXPECT_EQ(CommandLineInput(Args{"-m", "x"}).command, "-m");
    // Here -m is the command word, so x has no option in front of it and becomes a positional.
    EXPECT_EQ(CommandLineInput(Args{"-m", "x"}).positionals, Args{"x"});

    // The message names the long form even when the short one was typed.
    EXPECT_EQ(errorOf([] { CommandLineInput(Args{"models", "-m"}); }), "Missing value for --model");
    EXPECT_EQ(errorOf([] { CommandLineInput(Args{"x", "--runs"}); }), "Missing value for --runs");
}

TEST(SharedOptionsTest, LanguagesModesRunsAndCloudLimits) {
    using core::SpeechLanguage;
    // Case is ignored and empty pieces between commas are dropped, so four pieces give two
    // languages.
    EXPECT_EQ(parseLanguages("EN,,es,"), (std::vector{SpeechLanguage::english, SpeechLanguage::spanish}));
    // Order and duplicates are kept.
    EXPECT_EQ(parseLanguages("zh-TW,en,en"),
              (std::vector{SpeechLanguage::chineseTraditional, SpeechLanguage::english, SpeechLanguage::english}));
    EXPECT_TRUE(parseLanguages("").empty());
    EXPECT_EQ(errorOf([] { parseLanguages("en,xx,es"); }), "Invalid value for --language: xx");
    // Pieces are not trimmed: the second one is " es" with its space, which is why the message has
    // two spaces after the colon.
    EXPECT_EQ(errorOf([] { parseLanguages("en, es"); }), "Invalid value for --language:  es");
    // The message repeats the text as typed, not a lower-cased form.
    EXPECT_EQ(errorOf([] { parseLanguages("XX"); }), "Invalid value for --language: XX");

    EXPECT_EQ(parseMode("meeting"), core::TranscriptionMode::meeting);
    // Unlike languages, modes are matched with their case.
    EXPECT_EQ(errorOf([] { parseMode("Dictation"); }), "Invalid value for --mode: Dictation");
    EXPECT_EQ(errorOf([] { parseModel("local.nope"); }), "Invalid value for --model: local.nope");
    // This id is refused with the same message as an unknown one.
    EXPECT_EQ(errorOf([] { parseModel("local.parakeet-ctc-110m-companion"); }),
              "Invalid value for --model: local.parakeet-ctc-110m-companion");

    // The valid range is 1 to 20, so 0 can stand for "invalid" in the table. A plus sign and
    // leading zeros are accepted, while a fraction, a leading space or a number too large for an
    // integer must give the ordinary error.
    const struct {
        const char* text;
        int runs;  // 0: invalid
    } runs[] = {{"1", 1},
                {"20", 20},
                {"+5", 5},
                {"020", 20},
                {"0", 0},
                {"21", 0},
                {"2.5", 0},
                {"+", 0},
                {"-", 0},
                {"", 0},
                {"-3", 0},
                {" 3", 0},
                {"99999999999999999999", 0}};
    for (const auto& c : runs) {
        if (c.runs)
            EXPECT_EQ(parseRuns(c.text), c.runs) << c.text;
        else
            EXPECT_EQ(errorOf([&] { parseRuns(c.text); }), std::string("Invalid value for --runs: ") + c.text);
    }

    // The command word has to be put in front, since otherwise the first option would be taken as
    // the command and its value as a positional.
    const auto limit = [](std::vector<std::string> args) {
        args.insert(args.begin(), "transcribe");
        return openAIConfiguration(CommandLineInput(args));
    };
    // The default of 7200 seconds is 120 minutes, which is also the largest limit accepted: 121 is
    // refused below.
    EXPECT_EQ(limit({}).maximumFileAudioDuration(), 7200);
    EXPECT_EQ(limit({}).realtimeDelay(), cloud::RealtimeDelay::low);
    // Minutes become seconds, and the one option sets both the file and the realtime limit.
    EXPECT_EQ(limit({"--cloud-limit-minutes", "1"}).maximumFileAudioDuration(), 60);
    EXPECT_EQ(limit({"--cloud-limit-minutes", "1"}).maximumRealtimeAudioDuration(), 60);
    EXPECT_EQ(limit({"--realtime-delay", "xhigh"}).realtimeDelay(), cloud::RealtimeDelay::xhigh);
    EXPECT_EQ(errorOf([&] { limit({"--cloud-limit-minutes", "0"}); }), "Invalid value for --cloud-limit-minutes: 0");
    EXPECT_EQ(errorOf([&] {
                  limit({"--cloud-limit-minutes", "121"});
              }),
              "Invalid value for --cloud-limit-minutes: 121");
    // An empty argument is still a value, so it is reported as invalid and not as missing.
    EXPECT_EQ(errorOf([&] { limit({"--cloud-limit-minutes", ""}); }), "Invalid value for --cloud-limit-minutes: ");
    EXPECT_EQ(errorOf([&] { limit({"--realtime-delay", "Low"}); }), "Invalid value for --realtime-delay: Low");
}

using CommandLineProcessTest = CliTest;

TEST_F(CommandLineProcessTest, HelpIsPrintedExactlyForEveryWayOfAskingAndOnlyThen) {
    const std::string help =
        "Vantoril CLI\n"
        "\n"
        "  models [--json]                       List transcriber and companion evidence and installation state\n"
        "  inputs [--json]                       List selectable microphone input devices\n"
        "  download --model ID                   Download and compile a local model or vocabulary companion\n"
        "  remove --model ID                     Remove a local model variant or vocabulary companion\n"
        "  record OUTPUT.wav [options]           Capture microphone and/or system audio\n"
        "  audio-info AUDIO [options]            Inspect signal quality without transcription\n"
        "  score REFERENCE.txt HYPOTHESIS.txt    Score an external raw transcript without printing it\n"
        "  transcribe AUDIO [options]            Transcribe a file with the shared app backend\n"
        "  meeting-review AUDIO [--language es]  Run the private, fail-open long-meeting quality pass\n"
        "  benchmark --manifest PATH --model ID  Run a pinned, multi-iteration WER/CER benchmark\n"
        "  microphone-qa [options]               Capture and score a human microphone suite\n"
        "  doctor                                Print exact runtime and credential presence\n"
        "\n";
    // The last entry shows that help ignores whatever follows it, including an unknown option.
    for (const Args& args : {Args{}, Args{"help"}, Args{"--help"}, Args{"-h"}, Args{"help", "--bogus", "-m", "x"}}) {
        const auto result = run(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        // The command list and the closing line are spelled out here. The newline count fixes the
        // length: 15 lines in the text above leave 9 after it. The last comparison ties the
        // process's output to helpText() plus one newline.
        EXPECT_TRUE(result.out.starts_with(help)) << result.out;
        EXPECT_TRUE(result.out.ends_with(
            "on Parakeet v3 it refuses to record unless the vocabulary companion is installed and loads.\n"));
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 24);
        EXPECT_EQ(result.out, CLIApplication::helpText() + "\n");
    }
}

// Every command has one help line, and every line's description starts in
// the same column, the one the longest usage leaves (two spaces after it).
TEST_F(CommandLineProcessTest, EveryCommandsHelpLineStartsItsDescriptionInOneColumn) {
    const auto result = run({"help"});
    ASSERT_EQ(result.status, 0);
    std::istringstream lines(result.out);
    std::map<std::string, std::string> lineOf;
    // Keys each indented line by its first word: in "  models [--json]" the next space is at 8, so
    // 6 characters from position 2 give "models".
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("  ")) lineOf[line.substr(2, line.find(' ', 2) - 2)] = line;
    const struct {
        const char* command;
        const char* description;
    } cases[] = {
        {"models", "List transcriber"}, {"inputs", "List selectable"},          {"download", "Download and compile"},
        {"remove", "Remove a local"},   {"record", "Capture microphone"},       {"audio-info", "Inspect signal"},
        {"score", "Score an external"}, {"transcribe", "Transcribe a file"},    {"meeting-review", "Run the private"},
        {"benchmark", "Run a pinned"},  {"microphone-qa", "Capture and score"}, {"doctor", "Print exact"},
    };
    // Comes to 40: an indent of 2, a usage of 36 characters and the 2 spaces after it.
    const std::size_t column = std::string("  meeting-review AUDIO [--language es]  ").size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(lineOf.contains(c.command)) << result.out;
        const std::string& line = lineOf[c.command];
        // find() gives the first match, so a line that lacks the description, or has it elsewhere,
        // does not equal the column.
        EXPECT_EQ(line.find(c.description), column) << line;
        // The usage ends at least two spaces before the description.
        EXPECT_EQ(line.substr(column - 2, 2), "  ") << line;
    }
    // Catches a command that was added to the help but not to this table.
    EXPECT_EQ(lineOf.size(), std::size(cases));
}

// Each case is compared whole: nothing on standard output, and a single line with the "error: "
// prefix on standard error.
TEST_F(CommandLineProcessTest, FailuresEndWithOneErrorLineAndStatusTwo) {
    const struct {
        Args args;
        const char* error;
    } cases[] = {
        {{"bogus"}, "Unknown command 'bogus'. Run vantoril help."},
        {{"Models"}, "Unknown command 'Models'. Run vantoril help."},
        {{"download", "-m"}, "Missing value for --model"},
        {{"download"}, "Missing --model ID"},
        {{"transcribe", "a.wav", "--drift-fallback"}, "Missing value for --drift-fallback"},
    };
    // Command names are matched with their case, so Models is unknown. For download, an -m without
    // a value fails in the parser, while leaving the option out altogether gives the command's own
    // message.
    for (const auto& c : cases) {
        const auto result = run(c.args);
        EXPECT_EQ(result.status, 2) << c.error;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, std::string("error: ") + c.error + "\n");
    }
}

}  // namespace
}  // namespace vantoril::cli
