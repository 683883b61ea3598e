#pragma once
// Turning a path argument into a standardised absolute file location.

#include <filesystem>
#include <string>

namespace vantoril::cli {

// Relative to the current directory, with "." and ".." resolved lexically.
std::filesystem::path standardizedPath(const std::string& argument);
// standardizedPath, which must name an existing file system item; otherwise
// CLIError::missingFile.
std::filesystem::path existingFile(const std::string& argument);

}  // namespace vantoril::cli
