/*
 * Makes a path argument absolute by text alone, leaving symbolic links unresolved; existingFile
 * builds on this and reports a failed lookup the same way as a missing item.
 */
#include "cli/commands/file_arguments.h"

#include "cli/support/cli_error.h"

namespace fs = std::filesystem;

namespace vantoril::cli {

fs::path standardizedPath(const std::string& argument) {
    fs::path path = argument.empty() ? fs::current_path() : fs::absolute(fs::path(argument)).lexically_normal();
    // A trailing slash leaves an empty filename, so "/data/a/" becomes "/data/a"; the root "/" is
    // its own parent and stays as it is.
    if (path.has_parent_path() && path.filename().empty()) path = path.parent_path();
    return path;
}

fs::path existingFile(const std::string& argument) {
    const fs::path path = standardizedPath(argument);
    std::error_code ec;
    if (!fs::exists(path, ec)) throw CLIError::missingFile(path);
    return path;
}

}  // namespace vantoril::cli
