/*
 * Canonicalises the model folder, then the names inside it, and throws when a name's target lies
 * elsewhere. The folder has to go through resolveModelFolder first, because the containment test
 * compares components and needs both paths free of links.
 */
#include "mlrt/format/model_folder_path.h"

#include <algorithm>

#include "mlrt/array/model_error.h"

namespace mlrt {

namespace fs = std::filesystem;

fs::path resolveModelFolder(const fs::path& folder) {
    std::error_code ec;
    fs::path resolved = fs::canonical(folder, ec);
    if (ec) throw ModelError(ModelError::Kind::io, "cannot resolve the model folder " + folder.string());
    return resolved;
}

fs::path resolveInsideModelFolder(const fs::path& resolvedFolder, const fs::path& relative) {
    // Joining an absolute path with operator/ would discard the folder.
    if (relative.empty() || relative.is_absolute())
        throw ModelError(ModelError::Kind::invalidModel, relative.string() + " must name a file inside the model");
    std::error_code ec;
    fs::path resolved = fs::canonical(resolvedFolder / relative, ec);
    if (ec) throw ModelError(ModelError::Kind::io, "the model references the missing file " + relative.string());
    // Inside means the resolved folder's components are a strict prefix.
    auto folderEnd = std::distance(resolvedFolder.begin(), resolvedFolder.end());
    auto pathEnd = std::distance(resolved.begin(), resolved.end());
    // The length test runs first so std::equal cannot read past the end of resolved. Whole
    // components are compared: for /m/a, the path /m/ab/w fails at "ab".
    if (pathEnd <= folderEnd || !std::equal(resolvedFolder.begin(), resolvedFolder.end(), resolved.begin()))
        throw ModelError(ModelError::Kind::invalidModel,
                         relative.string() + " leads outside the model folder through a link");
    return resolved;
}

}  // namespace mlrt
