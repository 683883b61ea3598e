#pragma once
// The package's folder of data files, "Ossavin_Ossavin.bundle": in the
// installed data folder (<prefix>/share/vantoril) or beside the running
// executable, or else where the package was built.

#include <filesystem>

#include "base/error/error.h"

namespace ossavin {

class ResourceBundleError : public base::Error {
public:
    // "could not load resource bundle: from <first> or <second>"
    ResourceBundleError(const std::filesystem::path& first, const std::filesystem::path& second);
};

struct ResourceBundle {
    ResourceBundle() = delete;

    static constexpr const char* folderName = "Ossavin_Ossavin.bundle";

    // The bundle folder, looked up once per process. Throws
    // ResourceBundleError when neither location holds it.
    static const std::filesystem::path& module();

    // The first of the two candidates that is a folder.
    static std::filesystem::path locate(const std::filesystem::path& mainBundleFolder,
                                        const std::filesystem::path& buildFolder);
};

}  // namespace ossavin
