/*
 * Reads, moves aside and rewrites the JSON file behind a list store. JsonListFile does the single
 * file operations, while JsonListFileState remembers whether the list was loaded and where files
 * were moved. A move made at load time is remembered in setAside_ and later tells write() that the
 * target was kept aside.
 */
#include "app/stores/json_list_file.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "base/fs/data_file.h"
#include "base/fs/files.h"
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
    std::optional<std::string> text;
    try {
        text = base::fs::readDataFile(file_, maxFileSize);
    } catch (const base::fs::FileTooLargeError&) {
        throw corrupted("The file " + file_.filename().string() + " is too large to read.");
    } catch (const base::fs::FileError& error) {
        // EINVAL is taken to mean that the path is not a regular file and becomes a decoding
        // error. Other read errors pass through unchanged.
        if (error.posixError() != EINVAL) throw;
        throw corrupted("The file " + file_.filename().string() + " is not a regular file.");
    }
    // No text means no file. An empty file does yield text and goes to the parser.
    if (!text) return std::nullopt;
    return base::json::parse(*text);
}

fs::path JsonListFile::setAside() {
    std::optional<fs::path> aside = base::fs::setAsideDataFile(file_);
    if (!aside) throw base::fs::FileError::writing(file_, ENOENT);
    logger().warning("Kept the unreadable {} aside as {}", file_.filename().string(), aside->filename().string());
    return *aside;
}

void JsonListFileState::keepAside(const std::exception_ptr& failure) {
    // The parser's detail may quote the file: only its name is logged.
    logger().error("Could not read {}", file_.path().filename().string());
    try {
        // When this move throws, the original read failure is rethrown instead of the move's own,
        // and load() leaves the store unloaded.
        setAside_ = file_.setAside();
    } catch (const std::exception& error) {
        logger().error("Could not keep the unreadable {} aside: {}", file_.path().filename().string(), error.what());
        std::rethrow_exception(failure);
    }
}

std::optional<fs::path> JsonListFile::write(std::string_view text, bool targetKeptAside) const {
    base::fs::createDirectories(file_.parent_path());
    std::optional<fs::path> aside = base::fs::writeDataFile(file_, text, {}, targetKeptAside);
    if (aside)
        logger().warning("Kept what stood in the place of {} aside as {}", file_.filename().string(),
                         aside->filename().string());
    return aside;
}

void JsonListFileState::write(std::string_view text) {
    // A write that moved nothing leaves an earlier path in keptAsideAtSave_ until it is taken.
    if (auto aside = file_.write(text, setAside_.has_value())) keptAsideAtSave_ = std::move(aside);
}

}  // namespace vantoril::app
