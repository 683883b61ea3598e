/*
 * Judges and repairs model folders purely from what is on disk; the functions keep no state in
 * memory between calls. The revision marker file links two of them: prepareForDownload writes it
 * and matchesRevision reads it back, so a folder has to be prepared before files of another
 * revision go into it. The completeness check builds on the layout check by turning its exceptions
 * into list entries. Failures surface in different ways: the checks return names or throw,
 * preparing a folder lets filesystem errors out, and purging only logs them.
 */
#include "ossavin/download/model_cache.h"

#include "base/fs/files.h"
#include "base/text/character_set.h"
#include "base/text/utf8.h"
#include "ossavin/download/download_types.h"
#include "ossavin/download/retry_policy.h"

#include <algorithm>
#include <fstream>

namespace ossavin {

namespace fs = std::filesystem;

namespace {

bool existsAt(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// True when `path` lies strictly below `root` (lexically, both normalised).
bool strictlyBelow(const fs::path& path, const fs::path& root) {
    // No links are resolved here. With root /c/m, the path /c/m/a gives "a" and passes, /c/m gives
    // "." and /c/x gives "../x", which both fail. An absolute path against a relative root gives
    // an empty result and fails too.
    const fs::path p = path.lexically_normal(), r = root.lexically_normal();
    auto rel = p.lexically_relative(r);
    return !rel.empty() && rel != "." && *rel.begin() != "..";
}

}  // namespace

ModelFileError::ModelFileError(int code, fs::path path, const std::string& message)
    : base::Error(RetryPolicy::kFileErrorDomain, code == 4 ? "fileNoSuchFile" : "fileReadCorruptFile", code, message),
      path_(std::move(path)) {}

std::vector<std::string> ModelCache::missingModels(const fs::path& folder, const std::set<std::string>& models) {
    std::vector<std::string> missing;
    for (const auto& name : models)
        if (!existsAt(folder / name)) missing.push_back(name);
    return missing;  // a std::set iterates in ascending order
}

std::vector<std::string> ModelCache::incompleteFiles(const DownloadContext& context, const fs::path& folder,
                                                     const std::set<std::string>& requiredFiles) {
    std::vector<std::string> incomplete;
    for (const auto& name : requiredFiles) {
        const fs::path path = folder / name;
        // Plain names are tested for presence alone; the deeper checks below apply to compiled
        // model folders.
        if (!name.ends_with(".mlmodelc")) {
            if (!existsAt(path)) incomplete.push_back(name);
            continue;
        }
        try {
            validateCompiledModelLayout(context, path, name);
        } catch (const ModelFileError&) {
            incomplete.push_back(name);
            continue;
        }
        // A folder that cannot be walked is not known to be complete.
        std::error_code ec;
        bool partial = false;
        fs::recursive_directory_iterator it(path, fs::directory_options::none, ec), end;
        // A failed step sets ec and ends the loop, so the test after it must look at ec as well as
        // partial.
        for (; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".partial") {
                partial = true;
                break;
            }
        }
        if (partial || ec) incomplete.push_back(name);
    }
    return incomplete;
}

bool ModelCache::matchesRevision(const fs::path& folder, const std::string& revision) {
    std::ifstream in(folder / kRevisionMarker, std::ios::binary);
    // No marker means "main", which is why prepareForDownload writes none for that revision.
    if (!in) return revision == "main";
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return revision == "main";
    if (!base::text::isValidUtf8(text)) return false;
    // Trimming drops the newline prepareForDownload adds: "abc\n" on disk matches "abc".
    return base::text::trimmed(text) == revision;
}

void ModelCache::prepareForDownload(const fs::path& folder, const std::string& revision) {
    if (matchesRevision(folder, revision)) {
        fs::create_directories(folder);
        return;
    }
    std::error_code ec;
    // symlink_status looks at the entry itself, so a dangling link is found and removed, and a
    // link's target is left alone. This must come before the marker is written, or the wipe would
    // take the marker with it.
    if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found && !ec) fs::remove_all(folder);
    fs::create_directories(folder);
    if (revision != "main") base::fs::writeAtomically(folder / kRevisionMarker, revision + "\n");
}

void ModelCache::createDirectoryRobustly(const DownloadContext& context, const fs::path& target, const fs::path& root) {
    std::error_code ec;
    if (fs::is_directory(target, ec)) return;
    fs::path current;
    for (const auto& part : target.lexically_normal()) {
        current /= part;
        if (current == current.root_path()) continue;
        const auto status = fs::status(current, ec);
        // Below the first missing component nothing can be in the way, so the rest is created in
        // one call.
        if (status.type() == fs::file_type::not_found) {
            fs::create_directories(target);
            return;
        }
        if (status.type() == fs::file_type::directory) continue;
        // With root /c and target /c/a/b, a file at /c/a is replaced by a folder and the walk goes
        // on to b; a file at /c itself is kept, and creation throws.
        if (!strictlyBelow(current, root)) {
            // Outside the folder we own: leave it and let creation report the problem.
            fs::create_directories(target);
            return;
        }
        context.downloadLogger().warning("Removing file blocking directory creation: " + current.string());
        fs::remove(current);
        fs::create_directory(current);
    }
}

void ModelCache::verifyModelsPresent(const fs::path& folder, const std::set<std::string>& models) {
    auto missing = missingModels(folder, models);
    if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
}

void ModelCache::validateCompiledModelLayout(const DownloadContext& context, const fs::path& model,
                                             const std::string& name) {
    std::error_code ec;
    const auto status = fs::status(model, ec);
    // A status that cannot be read is reported as not found, code 4, rather than as corrupt.
    if (status.type() == fs::file_type::not_found || (ec && status.type() == fs::file_type::none))
        throw ModelFileError(4, model, "Model file not found: " + name);
    if (status.type() != fs::file_type::directory)
        throw ModelFileError(259, model, "Model path is not a directory: " + name);
    const fs::path data = model / "coremldata.bin";
    if (!fs::exists(data, ec)) {
        context.downloadLogger().error("Missing coremldata.bin in " + name);
        throw ModelFileError(259, data, "Missing coremldata.bin in model: " + name);
    }
}

void ModelCache::purgeCorruptedCache(const DownloadContext& context, const fs::path& folder) {
    const DownloadLogger logger = context.downloadLogger();
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) return;
    // The error_code form keeps a failed removal from throwing, so the caller can go on to
    // download over what is left.
    fs::remove_all(folder, ec);
    if (!ec) {
        logger.info("Successfully deleted corrupted cache at " + folder.string());
        return;
    }
    if (ec == std::errc::no_such_file_or_directory) return;
    logger.warning("Failed to delete cache: " + ec.message());
    logger.info("Will attempt to overwrite during re-download");
}

std::vector<std::string> ModelCache::undersizedFiles(const std::vector<RemoteFile>& remote, const fs::path& folder,
                                                     const std::optional<std::string>& subPath) {
    std::vector<std::string> out;
    for (const auto& file : remote) {
        // Without a positive published size there is nothing to compare with.
        if (file.size <= 0) continue;
        std::string local = file.path;
        // The added slash keeps the match to whole folder names: with subPath "v2", "v2/a.bin"
        // becomes "a.bin" while "v20/a.bin" stays as it is.
        if (subPath && local.starts_with(*subPath + "/")) local = local.substr(subPath->size() + 1);
        std::error_code ec;
        auto size = fs::file_size(folder / local, ec);
        // A file whose size cannot be read counts as 0 bytes, so a missing one is listed as "a.bin
        // (0/500 bytes)".
        const std::int64_t localSize = ec ? 0 : static_cast<std::int64_t>(size);
        if (localSize < file.size)
            out.push_back(local + " (" + std::to_string(localSize) + "/" + std::to_string(file.size) + " bytes)");
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace ossavin
