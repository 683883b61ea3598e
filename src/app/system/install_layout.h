#pragma once
// Where a system-wide installation keeps its parts, fixed when it is built:
// the command-line tool and the administrator helper that links it.
#include <filesystem>

namespace vantoril::app {

struct InstallLayout {
    InstallLayout() = delete;

    static std::filesystem::path prefix();          // the build's install prefix
    static std::filesystem::path toolPath();        // <prefix>/bin/vantoril-cli
    static std::filesystem::path linkHelperPath();  // <prefix>/libexec/vantoril/vantoril-cli-link
};

}  // namespace vantoril::app
