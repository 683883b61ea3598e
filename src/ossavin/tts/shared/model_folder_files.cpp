#include "ossavin/tts/shared/model_folder_files.h"

#include <algorithm>
#include <cerrno>

#include "base/fs/file_error.h"

namespace ossavin {

namespace fs = std::filesystem;

fs::path insideModelFolder(const fs::path& folder, const fs::path& relative) {
    const fs::path path = folder / relative;
    std::error_code ec;
    const fs::path resolvedFolder = fs::canonical(folder, ec);
    if (ec) return path;
    const fs::path resolvedParent = fs::canonical(path.parent_path(), ec);
    if (ec) return path;
    // Inside means the folder's components start the parent's.
    const auto folderLength = std::distance(resolvedFolder.begin(), resolvedFolder.end());
    const auto parentLength = std::distance(resolvedParent.begin(), resolvedParent.end());
    if (parentLength < folderLength ||
        !std::equal(resolvedFolder.begin(), resolvedFolder.end(), resolvedParent.begin()))
        throw base::fs::FileError::reading(path, ELOOP);
    return path;
}

}  // namespace ossavin
