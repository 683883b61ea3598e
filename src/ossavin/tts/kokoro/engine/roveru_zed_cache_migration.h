#pragma once
// Repairs Kokoro stage bundles compiled without flexible-shape information:
// their "model.mil" lacks the "[FlexibleShapeInformation =" attribute. The
// repair moves such bundles aside (bundle name + ".pre-flexible-shape-
// migration"), downloads the repository again, checks the replacements and
// deletes the backups. A failed repair puts the old bundles back; backups
// left by an interrupted run are resolved at the start of the next one.
//
// A bundle is legacy when its folder exists and its "model.mil" is missing,
// or is a regular file that lacks the marker. A "model.mil" that exists but
// cannot be read (a link, not a regular file, over the size limit, a read
// error) is not taken for legacy: moving it aside would throw away a bundle
// on a passing fault; it is logged and left alone.
//
// The whole repair of one repository folder (recovery, moves, download,
// check, clean-up) holds the download layer's folder lock, so two repairs
// of one repository, or a repair and a download of it, never interleave.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"
#include "ossavin/download/repo.h"

namespace ossavin {

class RoveruZedModelCacheMigration {
public:
    static constexpr const char* kMarker = "[FlexibleShapeInformation =";
    static constexpr const char* kBackupSuffix = ".pre-flexible-shape-migration";
    static constexpr std::uintmax_t kMaximumProgramBytes = std::uintmax_t{512} << 20;

    // The legacy bundles among `modelNames` in the folder, sorted.
    static std::vector<std::string> existingBundlesRequiringMigration(const DownloadContext& context,
                                                                      const std::filesystem::path& directory,
                                                                      const std::set<std::string>& modelNames);

    // Repairs the repository folder of `repo` under `modelsDirectory`. On
    // failure every bundle moved aside is back in place and the error is
    // thrown: a file-system error, the download's error, or
    // RoveruZedError::downloadFailed naming replacements that still lack
    // the marker.
    static void repairIfNeeded(const DownloadContext& context, Repo repo, const std::filesystem::path& modelsDirectory,
                               const std::filesystem::path& repoDirectory,
                               const DownloadProgressHandler& progressHandler = {});
};

}  // namespace ossavin
