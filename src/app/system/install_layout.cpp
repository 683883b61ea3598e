#include "app/system/install_layout.h"

#include <system_error>

#ifndef VANTORIL_INSTALL_PREFIX
#error "VANTORIL_INSTALL_PREFIX must name the install prefix"
#endif

namespace fs = std::filesystem;

namespace vantoril::app {

fs::path InstallLayout::prefix() { return VANTORIL_INSTALL_PREFIX; }
fs::path InstallLayout::toolPath() { return prefix() / "bin/vantoril-cli"; }
fs::path InstallLayout::linkHelperPath() { return prefix() / "libexec/vantoril/vantoril-cli-link"; }

fs::path InstallLayout::dataFolderFor(const fs::path& executable) {
    return executable.parent_path().parent_path() / "share" / "vantoril";
}

fs::path InstallLayout::dataFolder() {
    // The kernel's link names the executable with every link resolved, so a
    // symbolic link to an installed executable still finds its installation.
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    // Never a relative folder: that would read whatever the working folder holds.
    if (error || !executable.is_absolute()) return prefix() / "share" / "vantoril";
    return dataFolderFor(executable);
}

}  // namespace vantoril::app
