#pragma once
// The on-disk cache of model repositories: missing, incomplete and
// undersized files, the revision marker, robust folder creation, the layout
// of compiled model folders and purging a corrupt folder. No network; the
// operations that log take the context whose log they write to.

#include "base/error/error.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/hf_client.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ossavin {

// A compiled model folder that is missing or malformed. Domain
// "NSCocoaErrorDomain"; code 4 (no such file) or 259 (corrupt file).
class ModelFileError : public base::Error {
public:
    ModelFileError(int code, std::filesystem::path path, const std::string& message);
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

class ModelCache {
public:
    static constexpr const char* kRevisionMarker = ".ossavin-revision";

    // Names with nothing at folder/name, sorted.
    static std::vector<std::string> missingModels(const std::filesystem::path& folder,
                                                  const std::set<std::string>& models);
    // Compiled models that fail their layout check, hold a ".partial" file, or
    // cannot be enumerated; plain names that are missing. Sorted.
    static std::vector<std::string> incompleteFiles(const DownloadContext& context, const std::filesystem::path& folder,
                                                    const std::set<std::string>& requiredFiles);
    static std::vector<std::string> incompleteFiles(const std::filesystem::path& folder,
                                                    const std::set<std::string>& requiredFiles) {
        return incompleteFiles(DownloadContext::standard(), folder, requiredFiles);
    }
    // True when the folder's marker matches the revision ("main" needs no marker).
    static bool matchesRevision(const std::filesystem::path& folder, const std::string& revision);
    // Creates the repository folder for a revision, wiping it first when its
    // marker says otherwise, and writes the marker for revisions other than "main".
    static void prepareForDownload(const std::filesystem::path& folder, const std::string& revision);
    // Creates target; a file blocking a component strictly below `root` is
    // removed (with a warning) and replaced by a folder. Nothing at or above
    // root is ever removed.
    static void createDirectoryRobustly(const DownloadContext& context, const std::filesystem::path& target,
                                        const std::filesystem::path& root);
    static void createDirectoryRobustly(const std::filesystem::path& target, const std::filesystem::path& root) {
        createDirectoryRobustly(DownloadContext::standard(), target, root);
    }
    // Throws DownloadError::modelNotFound with the first missing name.
    static void verifyModelsPresent(const std::filesystem::path& folder, const std::set<std::string>& models);
    // Throws ModelFileError unless the folder exists and holds coremldata.bin.
    static void validateCompiledModelLayout(const DownloadContext& context, const std::filesystem::path& model,
                                            const std::string& name);
    static void validateCompiledModelLayout(const std::filesystem::path& model, const std::string& name) {
        validateCompiledModelLayout(DownloadContext::standard(), model, name);
    }
    // Removes the folder; never throws.
    static void purgeCorruptedCache(const DownloadContext& context, const std::filesystem::path& folder);
    static void purgeCorruptedCache(const std::filesystem::path& folder) {
        purgeCorruptedCache(DownloadContext::standard(), folder);
    }
    // "<local path> (<local>/<remote> bytes)" for files smaller than published, sorted.
    static std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote,
                                                    const std::filesystem::path& folder,
                                                    const std::optional<std::string>& subPath);
};

}  // namespace ossavin
