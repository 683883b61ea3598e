#pragma once
// The parsed command line: the command word, positionals, value options and
// flags. Parsed once, with no knowledge of which command reads what: an
// option a command does not read is ignored by it.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vantoril::cli {

struct CommandLineInput {
    std::string command;
    std::vector<std::string> positionals;
    std::map<std::string, std::string> values;  // keyed by the long option name
    std::set<std::string> flags;

    // The arguments after the executable path. No arguments is the command
    // "help". Throws CLIError::usage("Missing value for <long option>") for a
    // value option at the end.
    explicit CommandLineInput(const std::vector<std::string>& arguments);

    std::optional<std::string> value(const std::string& option) const;
    bool hasFlag(const std::string& flag) const { return flags.contains(flag); }

    // Options that always take the next argument as their value.
    static bool isValueOption(const std::string& option);
    // "-m", "-l", "-o", "-r" to their long forms; anything else unchanged.
    static std::string expandAlias(const std::string& argument);
};

}  // namespace vantoril::cli
