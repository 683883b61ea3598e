#include "app/system/install_layout.h"

#ifndef VANTORIL_INSTALL_PREFIX
#error "VANTORIL_INSTALL_PREFIX must name the install prefix"
#endif

namespace vantoril::app {

std::filesystem::path InstallLayout::prefix() { return VANTORIL_INSTALL_PREFIX; }
std::filesystem::path InstallLayout::toolPath() { return prefix() / "bin/vantoril-cli"; }
std::filesystem::path InstallLayout::linkHelperPath() { return prefix() / "libexec/vantoril/vantoril-cli-link"; }

}  // namespace vantoril::app
