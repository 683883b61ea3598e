#include "app/stores/json_list_file.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "base/fs/files.h"
#include "base/fs/set_aside.h"
#include "base/json/coding_error.h"
#include "base/log/logger.h"
#include "app/models/application_identity.h"

namespace vantoril::app {
namespace {

namespace fs = std::filesystem;

const base::Logger& logger() {
    static const base::Logger log(std::string(kApplicationID), "Stores");
    return log;
}

base::json::DecodingError corrupted(std::string message) {
    return base::json::DecodingError(base::json::DecodingError::Kind::dataCorrupted, {}, std::move(message));
}

}  // namespace

std::optional<base::json::Value> JsonListFile::read() const {
    std::error_code error;
    fs::file_status status = fs::symlink_status(file_, error);
    if (!fs::exists(status)) return std::nullopt;
    if (fs::is_symlink(status) || !fs::is_regular_file(status))
        throw corrupted("The file " + file_.filename().string() + " is not a regular file.");
    if (fs::file_size(file_) > maxFileSize)
        throw corrupted("The file " + file_.filename().string() + " is too large to read.");
    return base::json::parse(base::fs::readFile(file_));
}

fs::path JsonListFile::setAside() {
    std::optional<fs::path> aside = base::fs::setAside(file_);
    if (!aside) throw base::fs::FileError::writing(file_, ENOENT);
    logger().warning("Kept the unreadable {} aside as {}", file_.filename().string(), aside->filename().string());
    return *aside;
}

void JsonListFileState::keepAside(const std::exception_ptr& failure) {
    // The parser's detail may quote the file: only its name is logged.
    logger().error("Could not read {}", file_.path().filename().string());
    try {
        setAside_ = file_.setAside();
    } catch (const std::exception& error) {
        logger().error("Could not keep the unreadable {} aside: {}", file_.path().filename().string(), error.what());
        std::rethrow_exception(failure);
    }
}

void JsonListFile::write(std::string_view text) const {
    base::fs::createDirectories(file_.parent_path());
    base::fs::writeAtomically(file_, text);
}

}  // namespace vantoril::app
