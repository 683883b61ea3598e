#pragma once
// The texts that tell the user about a file their data is kept in: one that
// was damaged and kept aside, one that could not be read, one that could not
// be saved. Each names the file, so the user knows where to look.
#include <filesystem>
#include <string>

namespace vantoril::app {

enum class DataFile { settings, history, vocabulary, rules, modes };

// The damaged file was moved to `aside`; the application goes on without it.
std::string keptAsideWarning(DataFile file, const std::filesystem::path& aside);
// `path` could not be read and was left where it is.
std::string notReadWarning(DataFile file, const std::filesystem::path& path);
// A save to `path` failed.
std::string notSavedWarning(DataFile file, const std::filesystem::path& path);

}  // namespace vantoril::app
