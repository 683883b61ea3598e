/*
 * Finds the data folder by testing candidate directories in a fixed order and remembers the
 * outcome for the life of the process. module() derives the first candidate from the running
 * executable, and locate() makes the choice between it and the build folder.
 */
#include "ossavin/shared/resource_bundle.h"

#include <unistd.h>

#include <optional>
#include <variant>

namespace ossavin {

ResourceBundleError::ResourceBundleError(const std::filesystem::path& first, const std::filesystem::path& second)
    : base::Error("Ossavin.ResourceBundle", "unavailable", 0,
                  "could not load resource bundle: from " + first.string() + " or " + second.string()) {}

std::filesystem::path ResourceBundle::locate(const std::filesystem::path& mainBundleFolder,
                                             const std::filesystem::path& buildFolder) {
    const std::filesystem::path first = mainBundleFolder / folderName;
    const std::filesystem::path second = buildFolder / folderName;
    // The error_code overloads report an unreadable or missing path as "not a directory" instead
    // of throwing, so the search moves on to the next candidate.
    std::error_code error;
    if (std::filesystem::is_directory(first, error)) return first;
    if (std::filesystem::is_directory(second, error)) return second;
    throw ResourceBundleError(first, second);
}

const std::filesystem::path& ResourceBundle::module() {
    // Static initialisation runs the lookup once, even with concurrent first callers. The failure
    // is stored as a value because an exception leaving the initialiser would make the next call
    // search again.
    static const std::variant<std::filesystem::path, ResourceBundleError> found =
        []() -> std::variant<std::filesystem::path, ResourceBundleError> {
        std::error_code error;
        const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
        // An installed executable in <prefix>/bin keeps its data files in
        // <prefix>/share/vantoril; a built one has them beside itself.
        std::filesystem::path mainFolder = error ? std::filesystem::path() : executable.parent_path();
        const std::filesystem::path installed = mainFolder.parent_path() / "share" / "vantoril";
        // For /opt/x/bin/app this tests /opt/x/share/vantoril. An installed bundle wins over one
        // beside the executable.
        if (!mainFolder.empty() && std::filesystem::is_directory(installed / folderName, error)) mainFolder = installed;
        try {
            return locate(mainFolder, OSSAVIN_RESOURCE_BUILD_DIR);
        } catch (const ResourceBundleError& failure) {
            return failure;
        }
    }();
    if (const auto* path = std::get_if<std::filesystem::path>(&found)) return *path;
    throw std::get<ResourceBundleError>(found);
}

}  // namespace ossavin
