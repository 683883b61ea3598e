#pragma once
// "vocabulary.json": the user's words, pending suggestions and dismissed
// suggestion keys. The store moves whole documents between memory and the
// file; it keeps no copy.
//
// Reading: a missing file is the empty document. A link at the name that
// leads to a regular file is read and written through (base/fs/data_file.h).
// A file that is not a regular file (a folder), larger than the document
// limit, that the system refuses to read or that does not decode is the
// empty document, and is moved aside as "vocabulary.unreadable-<UTC
// time>.json" in the same folder at once, so the user can be told where it
// went. A file that could not be moved then makes load() throw its error and
// is protected: the first save moves it aside before writing, so the user's
// words are never lost to a save of an empty model. A link that leads to no
// regular file makes load() throw its DataFileLinkError; it is never moved,
// and every save of this run is refused with a DataFileNotReadError (which
// tells how the link stands then), as is a save before any load with
// VocabularyStoreNotLoadedError, because the model it comes from has not
// seen the file.
//
// Writing: the folder is created when missing, the file written 0600,
// atomically (readers see the old or the new file). Something that took the
// file's place while the application ran (a folder) is moved aside first,
// and takeKeptAsideAtSave() says where it went.
//
// load() and save() may be called from any thread; one runs at a time and
// each runs from start to end.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/error/error.h"
#include "base/fs/environment.h"
#include "core/vocabulary/vocabulary_document.h"

namespace vantoril::app {

// A save asked for before the store read its file.
class VocabularyStoreNotLoadedError : public base::Error {
public:
    VocabularyStoreNotLoadedError();
};

class VocabularyStore {
public:
    // root absent: $XDG_DATA_HOME/Vantoril. Reads and creates nothing.
    explicit VocabularyStore(std::optional<std::filesystem::path> root,
                             const base::fs::Environment& environment = base::fs::Environment::process());

    const std::filesystem::path& fileURL() const noexcept { return file_; }

    core::VocabularyDocument load();
    // Returns where this save moved a protected file, if it did.
    std::optional<std::filesystem::path> save(const core::VocabularyDocument& document);

    // Where a load or save moved an unreadable file, if one did.
    std::optional<std::filesystem::path> setAsideFile() const;
    // Where the last save kept what took the file's place, once.
    std::optional<std::filesystem::path> takeKeptAsideAtSave();

private:
    // One operation at a time, without holding the mutex over the file work.
    class Turn;

    core::VocabularyDocument read();
    // Where the file went; nothing when it vanished meanwhile.
    std::optional<std::filesystem::path> moveAside();

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool busy_ = false;
    bool loaded_ = false;
    bool protectFile_ = false;
    bool unreadLink_ = false;
    std::optional<std::filesystem::path> setAside_;
    std::optional<std::filesystem::path> keptAsideAtSave_;
};

}  // namespace vantoril::app
