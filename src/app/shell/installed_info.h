#pragma once
// What the installation says about itself: the string members of its
// Info.json (version, build, update settings), where its licence notices
// lie, and the About pane's facts drawn from them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace vantoril::app {

struct AboutInformation;

// The string members of an Info.json object; absent when the file is
// missing, unreadable, larger than kMaximumInstalledInfoBytes or not a
// JSON object.
using InstalledInfo = std::optional<std::map<std::string, std::string>>;
inline constexpr std::uintmax_t kMaximumInstalledInfoBytes = 64 * 1024;

std::filesystem::path installedInfoFile();
InstalledInfo readInstalledInfo(const std::filesystem::path& file);
// The packaged licence notices, beside Info.json.
std::filesystem::path installedNoticesFile();

// The About pane's facts: version and build from info, the revision of the
// speech package this build carries, the notices file, and the update
// check the pane's button asks for.
AboutInformation aboutInformation(const InstalledInfo& info, std::filesystem::path noticesFile,
                                  std::function<void()> checkForUpdates);

}  // namespace vantoril::app
