#pragma once
// Where an installation keeps its parts. The command-line tool and the
// administrator helper that links it are fixed when the build is made, since
// the terminal command is offered only for a system-wide installation. The
// data folder (Info.json, the licence notices) is found beside the running
// executable instead, so an installation into any prefix reads its own.
#include <filesystem>

namespace vantoril::app {

struct InstallLayout {
    InstallLayout() = delete;

    static std::filesystem::path prefix();          // the build's install prefix
    static std::filesystem::path toolPath();        // <prefix>/bin/vantoril-cli
    static std::filesystem::path linkHelperPath();  // <prefix>/libexec/vantoril/vantoril-cli-link

    // <folder of the running executable>/../share/vantoril; the build's
    // <prefix>/share/vantoril when the executable cannot be named.
    static std::filesystem::path dataFolder();
    // <folder of executable>/../share/vantoril; executable is absolute.
    static std::filesystem::path dataFolderFor(const std::filesystem::path& executable);
};

}  // namespace vantoril::app
