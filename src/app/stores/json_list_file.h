#pragma once
// The file behind one of the application's JSON list stores: read once,
// written whole and atomically, pretty-printed with sorted keys.
//
// The file is one of the user's data files (base/fs/data_file.h): a link at
// its name that leads to a regular file is read and written through. A link
// that leads elsewhere is never moved nor written through: reads and writes
// fail with its DataFileLinkError, and every write reads again first.
//
// A file that exists but cannot be read or decoded (damaged, a folder in its
// place, too large) is never replaced by a list that lacks its entries: it
// is moved aside as "<name>.unreadable-<UTC time>.json" in the same folder
// when it is read, so the user can be told where it went, and the store
// starts empty. When that move fails, reads keep failing with the file's
// error and the first write tries the move again. Something that takes the
// file's place while the application runs is moved aside the same way by the
// next write, which then writes the list the store holds.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fs/data_file.h"
#include "base/json/parse.h"

namespace vantoril::app {

class JsonListFile {
public:
    explicit JsonListFile(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& path() const noexcept { return file_; }

    // The parsed text, or nothing when there is no file. Throws the
    // platform's read error, a DataFileLinkError, or a
    // base::json::DecodingError for text that is not JSON or a file that is
    // not a regular file or too large.
    std::optional<base::json::Value> read() const;

    // Moves the unreadable file out of the way; returns where it went.
    std::filesystem::path setAside();

    // Creates the folder and replaces the file atomically with `text`;
    // returns where it kept what stood in the file's place. A missing link
    // target is written only when `targetKeptAside`.
    std::optional<std::filesystem::path> write(std::string_view text, bool targetKeptAside) const;

    // Largest list file read.
    static constexpr std::uintmax_t maxFileSize = 32u * 1024u * 1024u;

private:
    std::filesystem::path file_;
};

// Shared load/persist logic of the list stores: `load` runs `decode` on the
// parsed array once it reads, or moves an unreadable file aside; a store is
// marked loaded only then. `loadForWrite` is called before a change is
// persisted: after a load that could not move the file it tries again, and
// lets the store start empty.
class JsonListFileState {
public:
    explicit JsonListFileState(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& path() const noexcept { return file_.path(); }
    bool loaded() const noexcept { return loaded_; }
    // Where an unreadable file was moved, by a load or a write.
    const std::optional<std::filesystem::path>& setAsideFile() const noexcept { return setAside_; }
    // Where the last write kept what took the file's place, once.
    std::optional<std::filesystem::path> takeKeptAsideAtSave() { return std::exchange(keptAsideAtSave_, std::nullopt); }

    // Calls `decode(value)` when the file exists and reads; a file that does
    // not read or decode is moved aside and the store starts empty. Marks
    // loaded; rethrows the read or decode failure, leaving the store
    // unloaded, only when the file could not be moved.
    template <class Decode>
    void load(Decode&& decode) {
        if (loaded_) return;
        try {
            if (auto value = file_.read()) decode(*value);
        } catch (const base::fs::DataFileLinkError&) {
            throw;  // what the link points to is the user's: never moved
        } catch (...) {
            keepAside(std::current_exception());
        }
        loaded_ = true;
    }

    // For a write: a failed load again; if the file still cannot be read,
    // move it aside and start from an empty list.
    template <class Decode>
    void loadForWrite(Decode&& decode) {
        try {
            load(decode);
        } catch (const base::fs::DataFileLinkError&) {
            throw;
        } catch (...) {
            setAside_ = file_.setAside();
            loaded_ = true;
        }
    }

    // Writes `text`; keeps aside what took the file's place.
    void write(std::string_view text);

private:
    // Moves the file that failed with `failure` aside; rethrows `failure`
    // when it cannot be moved.
    void keepAside(const std::exception_ptr& failure);

    JsonListFile file_;
    bool loaded_ = false;
    std::optional<std::filesystem::path> setAside_;
    std::optional<std::filesystem::path> keptAsideAtSave_;
};

}  // namespace vantoril::app
