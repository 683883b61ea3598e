#pragma once
// The user's custom capture mode profiles, kept in "modes.json". Built-in
// profiles are never stored. The list in memory is the authority once the
// file has been read; every change rewrites the file atomically, and is kept
// only when that write succeeded.
//
// Used from one thread at a time (the caller serialises); the file is small
// and every operation finishes before the next begins.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "app/models/capture_mode_profile.h"
#include "app/stores/json_list_file.h"

namespace vantoril::app {

class CaptureModeStore {
public:
    // `root` holds "modes.json"; without one, $XDG_DATA_HOME/Vantoril.
    explicit CaptureModeStore(std::optional<std::filesystem::path> root = std::nullopt);

    const std::filesystem::path& fileURL() const noexcept { return file_.path(); }

    // The custom profiles sorted by name (localized, case-insensitive,
    // stable). A file that cannot be read or decoded is kept aside and reads
    // as no profiles; fails only when it could not be moved.
    std::vector<CaptureModeProfile> all();
    // Inserts or replaces by id after trimming name and prompt. Throws
    // CaptureModeStoreError for a built-in id or a blank name.
    std::vector<CaptureModeProfile> save(CaptureModeProfile profile);
    std::vector<CaptureModeProfile> remove(std::string_view id);

    // Where an unreadable "modes.json" was kept aside.
    const std::optional<std::filesystem::path>& setAsideFile() const noexcept { return file_.setAsideFile(); }
    // Where the last change kept what took the file's place (a folder), once.
    std::optional<std::filesystem::path> takeKeptAsideAtSave() { return file_.takeKeptAsideAtSave(); }

private:
    void decode(const base::json::Value& value);
    // Writes `next` and makes it the list; the list stays as it was when
    // the write fails.
    void persist(std::vector<CaptureModeProfile> next);
    std::vector<CaptureModeProfile> sorted() const;

    JsonListFileState file_;
    std::vector<CaptureModeProfile> modes_;
};

}  // namespace vantoril::app
