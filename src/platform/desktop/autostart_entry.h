#pragma once
// Starting the application at login through an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/<id>.desktop. The user's file decides when it
// exists (Hidden=true means off); otherwise an entry of the same name in a
// system folder ($XDG_CONFIG_DIRS/autostart) means on.
//
// Turning on writes our entry; turning off removes the user's file, or, when
// a system entry would still start the application, writes one with
// Hidden=true. The file is written atomically, 0644, and replaces a link at
// its name instead of writing through it; it is read only when it is a
// regular file of at most maximumEntryBytes.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/fs/environment.h"

namespace platform::desktop {

// An executable path that cannot be written into an Exec line, or an entry
// file beyond the reader's limit.
class AutostartError : public base::Error {
public:
    explicit AutostartError(const std::string& message);
};

struct AutostartConfiguration {
    std::string applicationID;                         // file name without ".desktop", [A-Za-z0-9._-]
    std::string name;                                  // Name=
    std::filesystem::path executable;                  // absolute
    std::vector<std::string> arguments;                // after the executable
    std::filesystem::path userFolder;                  // $XDG_CONFIG_HOME/autostart
    std::vector<std::filesystem::path> systemFolders;  // each $XDG_CONFIG_DIRS entry + "/autostart"
};

class AutostartEntry {
public:
    static constexpr std::size_t maximumEntryBytes = 64 * 1024;

    // Throws AutostartError for an unusable application id or a relative
    // executable path.
    explicit AutostartEntry(AutostartConfiguration configuration);

    // The folders the environment names, for an application id.
    static AutostartConfiguration standardConfiguration(
        std::string applicationID, std::string name, std::filesystem::path executable,
        std::vector<std::string> arguments = {},
        const base::fs::Environment& environment = base::fs::Environment::process());

    std::filesystem::path userFile() const;

    bool isEnabled() const;
    // Throws the file system's error, or AutostartError.
    void setEnabled(bool enabled);

    // The entry's text, and the Exec value quoted by the desktop-entry rules.
    std::string entryText() const;
    static std::string execLine(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

private:
    bool systemEntryStartsIt() const;

    AutostartConfiguration configuration_;
};

}  // namespace platform::desktop
