#pragma once
// The file behind one of the application's JSON list stores: read once,
// written whole and atomically, pretty-printed with sorted keys.
//
// A file that exists but cannot be read or decoded is never replaced by a
// list that lacks its entries: reads keep failing with its error, and the
// first write moves it aside as "<name>.unreadable-<UTC time>.json" in the
// same folder before the new file is written, so nothing the user had is lost.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/parse.h"

namespace vantoril::app {

class JsonListFile {
public:
    explicit JsonListFile(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& path() const noexcept { return file_; }

    // The parsed text, or nothing when there is no file. Throws the
    // platform's read error, or a base::json::DecodingError for text that is
    // not JSON or a file that is a link or too large.
    std::optional<base::json::Value> read() const;

    // Moves the unreadable file out of the way; returns where it went.
    std::filesystem::path setAside();

    // Creates the folder and replaces the file atomically with `text`.
    void write(std::string_view text) const;

    // Largest list file read.
    static constexpr std::uintmax_t maxFileSize = 32u * 1024u * 1024u;

private:
    std::filesystem::path file_;
};

// Shared load/persist logic of the list stores: `load` runs `decode` on the
// parsed array once it reads successfully; a store is marked loaded only
// then. `prepareWrite` is called before a change is persisted: after a failed
// load it sets the unreadable file aside and lets the store start empty.
class JsonListFileState {
public:
    explicit JsonListFileState(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& path() const noexcept { return file_.path(); }
    bool loaded() const noexcept { return loaded_; }
    // Set once a write has moved an unreadable file aside.
    const std::optional<std::filesystem::path>& setAsideFile() const noexcept { return setAside_; }

    // Calls `decode(value)` when the file exists and reads; marks loaded.
    // Rethrows the read or decode failure, leaving the store unloaded.
    template <class Decode>
    void load(Decode&& decode) {
        if (loaded_) return;
        if (auto value = file_.read()) decode(*value);
        loaded_ = true;
    }

    // For a write: a failed load again; if the file still cannot be read,
    // move it aside and start from an empty list.
    template <class Decode>
    void loadForWrite(Decode&& decode) {
        try {
            load(decode);
        } catch (...) {
            setAside_ = file_.setAside();
            loaded_ = true;
        }
    }

    void write(std::string_view text) const { file_.write(text); }

private:
    JsonListFile file_;
    bool loaded_ = false;
    std::optional<std::filesystem::path> setAside_;
};

}  // namespace vantoril::app
