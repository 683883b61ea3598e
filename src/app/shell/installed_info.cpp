/*
 * Loads the string members of the installation's Info.json into a map, treating every failure as
 * absent information, and builds the About pane's facts from that map so that a missing value
 * stays visibly missing.
 */
#include "app/shell/installed_info.h"

#include "app/system/install_layout.h"
#include "app/views/settings_panes.h"
#include "base/fs/files.h"
#include "base/json/json.h"

namespace fs = std::filesystem;

namespace vantoril::app {

namespace {

std::optional<std::string> installedInfoMember(const InstalledInfo& info, const std::string& key) {
    if (!info) return std::nullopt;
    const auto found = info->find(key);
    if (found == info->end()) return std::nullopt;
    return found->second;
}

}  // namespace

fs::path installedInfoFile() { return InstallLayout::dataFolder() / "Info.json"; }

fs::path installedNoticesFile() { return InstallLayout::dataFolder() / "Licenses" / "ThirdPartyNotices.txt"; }

// The size limit goes to the reader, so it applies before parsing. Exceptions from reading or
// parsing end in the same nullopt as a missing file, and callers cannot tell the cases apart.
InstalledInfo readInstalledInfo(const fs::path& file) {
    try {
        const auto text = base::fs::readRegularFile(file, kMaximumInstalledInfoBytes);
        if (!text) return std::nullopt;
        const auto value = base::json::parse(*text);
        if (!value.isObject()) return std::nullopt;
        std::map<std::string, std::string> info;
        for (const auto& [key, member] : value.asObject()) {
            // Members of other types are skipped without rejecting the file. With
            // "CFBundleVersion": 12 and "CFBundleShortVersionString": "1.4", only the version is
            // kept and the build is reported absent. An empty object gives an empty map, not
            // nullopt.
            if (member.isString()) info[key] = member.asString();
        }
        return info;
    } catch (...) {
        return std::nullopt;
    }
}

// An absent info and a missing key both leave the field empty. The notices path is passed on
// without checking that the file exists, and an empty checkForUpdates stays empty.
AboutInformation aboutInformation(const InstalledInfo& info, fs::path noticesFile,
                                  std::function<void()> checkForUpdates) {
    AboutInformation about;
    about.shortVersion = installedInfoMember(info, "CFBundleShortVersionString");
    about.build = installedInfoMember(info, "CFBundleVersion");
    // The speech package is part of this source tree: its revision is the
    // tree's, fixed when the build was configured.
    about.speechPackageRevision = VANTORIL_OSSAVIN_REVISION;
    about.noticesFile = std::move(noticesFile);
    about.checkForUpdates = std::move(checkForUpdates);
    return about;
}

}  // namespace vantoril::app
