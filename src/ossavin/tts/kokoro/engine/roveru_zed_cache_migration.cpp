/*
 * Replaces outdated Kokoro model folders inside a repository folder as one recoverable operation.
 * Under the folder lock, a repair settles backups left by an earlier run, scans the stage bundles,
 * renames the legacy ones aside, downloads, reads the new programs, and only then deletes the
 * backups. The backup folders on disk are the only record of progress: a stopped process leaves
 * them behind, and the next run decides from them and from the bundle's program which copy
 * survives.
 */
#include "ossavin/tts/kokoro/engine/roveru_zed_cache_migration.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "base/fs/files.h"
#include "ossavin/download/folder_lock.h"
#include "ossavin/download/model_hub.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_constants.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"
#include "ossavin/tts/shared/model_folder_files.h"

namespace fs = std::filesystem;

namespace ossavin {

namespace {

constexpr const char* kMigrationCategory = "RoveruZedModelCacheMigration";

// The scan selects absent and legacy bundles for replacement and passes over unreadable ones, but
// the check after a download accepts nothing except current.
enum class ProgramState { absent, unreadable, legacy, current };

ProgramState programState(const fs::path& bundle, const DownloadLogger& logger) {
    const fs::path program = bundle / "model.mil";
    try {
        // An empty result is taken as a missing file. Whatever throws ends in the handler below as
        // unreadable, so one bad bundle does not stop the scan of the others.
        const auto text = base::fs::readRegularFile(program, RoveruZedModelCacheMigration::kMaximumProgramBytes);
        if (!text) return ProgramState::absent;
        return text->find(RoveruZedModelCacheMigration::kMarker) == std::string::npos ? ProgramState::legacy
                                                                                      : ProgramState::current;
    } catch (const std::exception& error) {
        logger.warning("Kokoro bundle program at " + program.string() + " cannot be read (" + error.what() +
                       "); leaving the bundle as it is");
        return ProgramState::unreadable;
    }
}

// Links are not followed, so a dangling link counts as present. A path whose status cannot be
// determined counts as present too, because only a definite not_found yields false.
bool existsAt(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

fs::path backupOf(const fs::path& directory, const std::string& name) {
    return directory / (name + RoveruZedModelCacheMigration::kBackupSuffix);
}

std::set<std::string> stageBundleNames() {
    std::set<std::string> names;
    for (const auto stage : allRoveruZedStages) names.emplace(bundleName(stage));
    return names;
}

void recoverInterruptedMigration(const fs::path& directory, const std::set<std::string>& names,
                                 const DownloadLogger& logger) {
    for (const auto& name : names) {
        const fs::path backup = backupOf(directory, name);
        if (!existsAt(backup)) continue;
        const fs::path bundle = directory / name;
        // A backup beside a current bundle means the earlier run stopped after the replacement had
        // arrived, so the backup is a leftover. In any other state, unreadable included, the
        // backup wins.
        if (existsAt(bundle) && programState(bundle, logger) == ProgramState::current) {
            std::error_code ec;
            fs::remove_all(backup, ec);
            if (ec)
                logger.warning("Could not remove stale Kokoro migration backup at " + backup.string() + ": " +
                               ec.message());
            continue;
        }
        // The bundle must go first, since a rename onto a non-empty folder fails. Both calls
        // throw, which ends the repair before any further bundle is moved.
        if (existsAt(bundle)) fs::remove_all(bundle);
        fs::rename(backup, bundle);
        logger.info("Recovered interrupted Kokoro cache migration for " + name);
    }
}

// Undoes the moves, last one first. Failures are logged and not thrown, so the remaining bundles
// still get their turn and the caller can report the error that led here.
void rollback(const std::vector<std::string>& moved, const fs::path& directory, const DownloadLogger& logger) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        const fs::path bundle = directory / *it;
        const fs::path backup = backupOf(directory, *it);
        std::error_code ec;
        if (existsAt(bundle)) {
            fs::remove_all(bundle, ec);
            // If the replacement cannot be removed, the backup stays where it is, and recovery in
            // the next run tries again.
            if (ec) {
                logger.error("Failed to roll back Kokoro cache migration for " + *it + ": " + ec.message());
                continue;
            }
        }
        if (existsAt(backup)) {
            fs::rename(backup, bundle, ec);
            if (ec) logger.error("Failed to roll back Kokoro cache migration for " + *it + ": " + ec.message());
        }
    }
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

}  // namespace

std::vector<std::string> RoveruZedModelCacheMigration::existingBundlesRequiringMigration(
    const DownloadContext& context, const fs::path& directory, const std::set<std::string>& modelNames) {
    const DownloadLogger logger = context.logger(kMigrationCategory);
    std::vector<std::string> legacy;
    for (const auto& name : modelNames) {
        // A bundle leading out of the folder is refused before it is read.
        const fs::path bundle = insideModelFolder(directory, name);
        if (!existsAt(bundle)) continue;
        const ProgramState state = programState(bundle, logger);
        if (state == ProgramState::absent || state == ProgramState::legacy) legacy.push_back(name);
    }
    std::sort(legacy.begin(), legacy.end());
    return legacy;
}

void RoveruZedModelCacheMigration::repairIfNeeded(const DownloadContext& context, Repo repo,
                                                  const fs::path& modelsDirectory, const fs::path& repoDirectory,
                                                  const DownloadProgressHandler& progressHandler) {
    const DownloadLogger logger = context.logger(kMigrationCategory);
    const std::set<std::string> names = stageBundleNames();
    FolderLock lock(repoDirectory);
    // Recovery has to precede the scan: a bundle that exists only as a backup would be skipped
    // there as not present, and an old backup could block the rename below.
    recoverInterruptedMigration(repoDirectory, names, logger);
    const auto legacy = existingBundlesRequiringMigration(context, repoDirectory, names);
    if (legacy.empty()) return;
    logger.warning("Replacing legacy Kokoro bundles without flexible-shape metadata: " + joined(legacy));

    std::vector<std::string> moved;
    try {
        for (const auto& name : legacy) {
            fs::rename(repoDirectory / name, backupOf(repoDirectory, name));
            // Recorded only after its rename succeeded. If the second of three renames throws, the
            // list holds just the first name, and rollback touches only that one.
            moved.push_back(name);
        }
        ModelHub::download(context, repo, modelsDirectory, std::nullopt, {}, DownloadConfig{}, progressHandler);
    } catch (...) {
        rollback(moved, repoDirectory, logger);
        throw;
    }
    std::vector<std::string> stillLegacy;
    // One replacement that is missing, unreadable or without the marker undoes the whole batch,
    // including replacements that passed.
    for (const auto& name : moved)
        if (programState(repoDirectory / name, logger) != ProgramState::current) stillLegacy.push_back(name);
    if (!stillLegacy.empty()) {
        rollback(moved, repoDirectory, logger);
        throw RoveruZedError::downloadFailed("Replacement bundles still lack FlexibleShapeInformation: " +
                                             joined(stillLegacy));
    }
    for (const auto& name : moved) {
        const fs::path backup = backupOf(repoDirectory, name);
        std::error_code ec;
        // The replacements have passed the check, so a backup that cannot be deleted is only worth
        // a warning; the next run finds it beside a current bundle and removes it.
        fs::remove_all(backup, ec);
        if (ec) logger.warning("Could not remove Kokoro migration backup at " + backup.string() + ": " + ec.message());
    }
    logger.info("Kokoro flexible-shape cache migration completed");
}

}  // namespace ossavin
