#include "app/vocabulary/vocabulary_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <utility>

#include "base/fs/data_file.h"
#include "base/fs/file_error.h"
#include "base/fs/files.h"
#include "base/fs/xdg.h"
#include "base/json/coding_error.h"
#include "base/log/logger.h"
#include "app/vocabulary/vocabulary_log.h"

namespace vantoril::app {
namespace {

namespace fs = std::filesystem;

constexpr fs::perms kFilePermissions = fs::perms::owner_read | fs::perms::owner_write;

// The file's text (through a link to a regular file), only within the
// document limit. Nothing when there is no file.
std::optional<std::string> readDocumentText(const fs::path& path) {
    try {
        return base::fs::readDataFile(path, core::VocabularyDocument::maximumDocumentBytes);
    } catch (const base::fs::FileTooLargeError&) {
        throw core::VocabularyDocumentTooLarge();
    }
}

}  // namespace

VocabularyStoreNotLoadedError::VocabularyStoreNotLoadedError()
    : base::Error("Vantoril.VocabularyStore", "notLoaded", 1,
                  "The vocabulary file was not read yet, so it was not replaced.") {}

class VocabularyStore::Turn {
public:
    explicit Turn(VocabularyStore& store) : store_(store) {
        std::unique_lock lock(store_.mutex_);
        store_.idle_.wait(lock, [&] { return !store_.busy_; });
        store_.busy_ = true;
    }
    ~Turn() {
        {
            std::lock_guard lock(store_.mutex_);
            store_.busy_ = false;
        }
        store_.idle_.notify_one();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    VocabularyStore& store_;
};

VocabularyStore::VocabularyStore(std::optional<fs::path> root, const base::fs::Environment& environment)
    : file_((root ? *root : base::fs::dataHome(environment) / "Vantoril") / "vocabulary.json") {}

core::VocabularyDocument VocabularyStore::load() {
    Turn turn(*this);
    try {
        core::VocabularyDocument document = read();
        std::lock_guard lock(mutex_);
        loaded_ = true;
        return document;
    } catch (const base::fs::DataFileLinkError&) {
        // The list the model starts with lacks the file's words: no save
        // may replace it in this run.
        std::lock_guard lock(mutex_);
        loaded_ = true;
        unreadLink_ = true;
        throw;
    } catch (...) {
        std::lock_guard lock(mutex_);
        loaded_ = true;
        protectFile_ = true;
        throw;
    }
}

core::VocabularyDocument VocabularyStore::read() {
    try {
        std::optional<std::string> text = readDocumentText(file_);
        if (!text) return core::VocabularyDocument::empty();
        return core::VocabularyDocument::fromJSON(*text);
    } catch (const base::fs::DataFileLinkError&) {
        throw;  // what the link points to is the user's: never moved
    } catch (...) {
        // A file that does not decode, or that cannot be read at all (a
        // folder in its place, too large), loads as an empty
        // vocabulary. It is moved aside at once, so the user can be told
        // where it went before anything is written; when that fails the
        // read fails and the first save tries again.
        const std::exception_ptr failure = std::current_exception();
        std::optional<fs::path> aside;
        try {
            aside = moveAside();
        } catch (const std::exception& error) {
            vocabularyLog().error("Could not keep the unreadable vocabulary file aside: {}", error.what());
            std::rethrow_exception(failure);
        }
        std::lock_guard lock(mutex_);
        setAside_ = aside;
        return core::VocabularyDocument::empty();
    }
}

std::optional<fs::path> VocabularyStore::save(const core::VocabularyDocument& document) {
    Turn turn(*this);
    bool protect = false;
    bool targetKeptAside = false;
    {
        std::lock_guard lock(mutex_);
        if (!loaded_) throw VocabularyStoreNotLoadedError();
        // Tells how the link stands now: mended or not, the file is read
        // only at the next start.
        if (unreadLink_) throw base::fs::DataFileNotReadError(file_);
        protect = protectFile_;
        targetKeptAside = setAside_.has_value();
    }
    std::string text = document.jsonText();
    base::fs::createDirectories(file_.parent_path());
    std::optional<fs::path> aside;
    if (protect) {
        aside = moveAside();
        std::lock_guard lock(mutex_);
        protectFile_ = false;
        if (aside) setAside_ = aside;
        targetKeptAside = targetKeptAside || aside.has_value();
    }
    std::optional<fs::path> inTheWay =
        base::fs::writeDataFile(file_, text, {.permissions = kFilePermissions}, targetKeptAside);
    if (inTheWay) {
        vocabularyLog().warning("Kept what stood in the place of the vocabulary file aside as {}",
                                inTheWay->filename().string());
        std::lock_guard lock(mutex_);
        keptAsideAtSave_ = std::move(inTheWay);
    }
    return aside;
}

std::optional<fs::path> VocabularyStore::takeKeptAsideAtSave() {
    std::lock_guard lock(mutex_);
    return std::exchange(keptAsideAtSave_, std::nullopt);
}

std::optional<fs::path> VocabularyStore::moveAside() {
    std::optional<fs::path> aside = base::fs::setAsideDataFile(file_);
    if (aside) vocabularyLog().warning("Kept the unreadable vocabulary file aside as {}", aside->filename().string());
    return aside;
}

std::optional<fs::path> VocabularyStore::setAsideFile() const {
    std::lock_guard lock(mutex_);
    return setAside_;
}

}  // namespace vantoril::app
