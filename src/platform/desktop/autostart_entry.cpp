#include "platform/desktop/autostart_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>
#include <string_view>

#include "base/fs/environment.h"
#include "base/fs/file_error.h"
#include "base/fs/files.h"
#include "base/fs/xdg.h"

namespace platform::desktop {
namespace {

namespace fs = std::filesystem;

bool isValidID(std::string_view id) {
    if (id.empty() || id.size() > 255 || id.front() == '.') return false;
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

// One argument of an Exec line: bare when it holds no reserved character,
// else in double quotes with ", `, $ and \ escaped by a backslash. A literal
// % is doubled (it would start a field code).
std::string quotedArgument(std::string_view argument) {
    for (unsigned char c : argument) {
        if (c < 0x20 || c == 0x7f)
            throw AutostartError("A control character cannot be written into the autostart entry's command.");
    }
    constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`=";
    bool quote = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
    std::string out;
    if (quote) out += '"';
    for (char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    if (quote) out += '"';
    return out;
}

// A string value of a desktop entry: a backslash is written as "\\".
std::string escapedValue(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The entry's text when it is a regular file within the limit; nothing when
// no file is there. A link or anything else is unreadable.
std::optional<std::string> readEntry(const fs::path& path) {
    try {
        return base::fs::readRegularFile(path, AutostartEntry::maximumEntryBytes);
    } catch (const base::fs::FileTooLargeError&) {
        throw AutostartError("The autostart entry " + path.filename().string() + " is too large to read.");
    }
}

// Hidden=true in the [Desktop Entry] group turns an entry off.
bool isHidden(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    bool inMainGroup = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        std::string value = line.substr(equals + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        if (key == "Hidden") return value == "true";
    }
    return false;
}

}  // namespace

AutostartError::AutostartError(const std::string& message) : base::Error("Platform.Autostart", "entry", 1, message) {}

AutostartEntry::AutostartEntry(AutostartConfiguration configuration) : configuration_(std::move(configuration)) {
    if (!isValidID(configuration_.applicationID))
        throw AutostartError("The application id cannot name an autostart entry.");
    if (!configuration_.executable.is_absolute())
        throw AutostartError("The autostart entry needs the application's absolute path.");
}

AutostartConfiguration AutostartEntry::standardConfiguration(std::string applicationID, std::string name,
                                                             fs::path executable, std::vector<std::string> arguments,
                                                             const base::fs::Environment& environment) {
    AutostartConfiguration configuration{std::move(applicationID),
                                         std::move(name),
                                         std::move(executable),
                                         std::move(arguments),
                                         base::fs::configHome(environment) / "autostart",
                                         {}};
    std::string dirs = environment.nonEmptyValue("XDG_CONFIG_DIRS").value_or("");
    if (dirs.empty()) dirs = "/etc/xdg";
    std::istringstream parts(dirs);
    std::string part;
    while (std::getline(parts, part, ':')) {
        if (fs::path(part).is_absolute()) configuration.systemFolders.push_back(fs::path(part) / "autostart");
    }
    return configuration;
}

fs::path AutostartEntry::userFile() const {
    return configuration_.userFolder / (configuration_.applicationID + ".desktop");
}

bool AutostartEntry::systemEntryStartsIt() const {
    for (const fs::path& folder : configuration_.systemFolders) {
        try {
            if (auto text = readEntry(folder / (configuration_.applicationID + ".desktop"))) return !isHidden(*text);
        } catch (const std::exception&) {
            // An unreadable system entry starts nothing we can see.
        }
    }
    return false;
}

bool AutostartEntry::isEnabled() const {
    if (auto text = readEntry(userFile())) return !isHidden(*text);
    return systemEntryStartsIt();
}

std::string AutostartEntry::execLine(const fs::path& executable, const std::vector<std::string>& arguments) {
    std::string line = quotedArgument(executable.string());
    for (const std::string& argument : arguments) line += ' ' + quotedArgument(argument);
    return escapedValue(line);
}

std::string AutostartEntry::entryText() const {
    for (unsigned char c : configuration_.name) {
        if (c < 0x20) throw AutostartError("A control character cannot be written into the autostart entry's name.");
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" +
           escapedValue(configuration_.name) +
           "\n"
           "Exec=" +
           execLine(configuration_.executable, configuration_.arguments) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void AutostartEntry::setEnabled(bool enabled) {
    const fs::path file = userFile();
    constexpr auto mode =
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    if (enabled) {
        std::string text = entryText();
        base::fs::createDirectories(configuration_.userFolder);
        base::fs::writeAtomically(file, text, {.permissions = mode});
        return;
    }
    if (systemEntryStartsIt()) {
        base::fs::createDirectories(configuration_.userFolder);
        base::fs::writeAtomically(
            file, "[Desktop Entry]\nType=Application\nName=" + escapedValue(configuration_.name) + "\nHidden=true\n",
            {.permissions = mode});
        return;
    }
    // unlink removes a link itself, never what it points to.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw base::fs::FileError::writing(file, errno);
}

}  // namespace platform::desktop
