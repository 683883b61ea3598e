/*
 * Sorts the arguments in one pass from left to right. The first word is the command; each later
 * one has its alias expanded, then becomes a value option, a flag or a positional, tested in that
 * order.
 */
#include "cli/support/command_line_input.h"

#include <array>
#include <string_view>

#include "cli/support/cli_error.h"

namespace vantoril::cli {

namespace {

// Raise the count with each new name: too small does not compile, and too large leaves an empty
// name that would match an empty argument.
constexpr std::array<std::string_view, 17> kValueOptions = {
    "--model",
    "--language",
    "--mode",
    "--prompt",
    "--manifest",
    "--runs",
    "--output",
    "--replay",
    "--execution",
    "--source",
    "--duration",
    "--realtime-delay",
    "--cloud-limit-minutes",
    "--input-device",
    "--vocabulary-apply",
    "--suite",
    "--drift-fallback",
};

}  // namespace

bool CommandLineInput::isValueOption(const std::string& option) {
    for (const auto name : kValueOptions)
        if (name == option) return true;
    return false;
}

std::string CommandLineInput::expandAlias(const std::string& argument) {
    if (argument == "-m") return "--model";
    if (argument == "-l") return "--language";
    if (argument == "-o") return "--output";
    if (argument == "-r") return "--runs";
    return argument;
}

CommandLineInput::CommandLineInput(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        command = "help";
        return;
    }
    command = arguments.front();
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string argument = expandAlias(arguments[i]);
        if (isValueOption(argument)) {
            if (i + 1 >= arguments.size()) throw CLIError::usage("Missing value for " + argument);
            // A repeated option keeps its last value: "--runs 3 -r 5" leaves "5" under "--runs".
            values[argument] = arguments[i + 1];  // verbatim, even when it looks like an option
            ++i;
        } else if (argument.starts_with("-")) {
            // A lone "-" lands here, and so does "--model=x", because only the exact name
            // "--model" takes a value.
            flags.insert(argument);
        } else {
            positionals.push_back(argument);
        }
    }
}

std::optional<std::string> CommandLineInput::value(const std::string& option) const {
    if (auto it = values.find(option); it != values.end()) return it->second;
    return std::nullopt;
}

}  // namespace vantoril::cli
