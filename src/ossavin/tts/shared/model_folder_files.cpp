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
    // A path not there yet (or a broken link, which its reader refuses)
    // is judged by the folder it lies in.
    fs::path resolved = fs::canonical(path, ec);
    if (ec) resolved = fs::canonical(path.parent_path(), ec);
    if (ec) return path;
    // Inside means the folder's components start the resolved path's.
    const auto folderLength = std::distance(resolvedFolder.begin(), resolvedFolder.end());
    const auto resolvedLength = std::distance(resolved.begin(), resolved.end());
    if (resolvedLength < folderLength || !std::equal(resolvedFolder.begin(), resolvedFolder.end(), resolved.begin()))
        throw base::fs::FileError::reading(path, ELOOP);
    return path;
}

}  // namespace ossavin
