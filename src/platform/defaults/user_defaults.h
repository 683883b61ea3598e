#pragma once
// The settings store: one JSON object per suite in
// $XDG_CONFIG_HOME/Vantoril/<suite>.json ("defaults" for the standard store).
// Values keep their kind: Boolean, integer, double, string, list and data
// (data is written as {"$data": "<hex>"} so it never reads back as a string).
// A key that holds nothing is absent, which callers can tell apart from any
// stored value. Every change rewrites the file atomically.
//
// A file that exists but cannot be parsed is never overwritten: it is moved
// aside as "<suite>.unreadable-<UTC date>.json" when it is read (or, when
// that fails, by the first write), the store starts a fresh object, and
// `setAsideFile()` says where it went so the user can be told.
//
// A write that fails keeps the change in memory (the next write that
// succeeds saves it too) and is logged; writeFailure() says so until a write
// succeeds, and the write observer hears each change between the two.
//
// The file is one of the user's data files (base/fs/data_file.h): a symbolic
// link at its name (a dotfile manager keeps the file elsewhere) that leads to
// a regular file is read through, and every write replaces that file
// atomically in its own folder, so the link stays. A link that leads to no
// regular file (a folder, nothing) is never moved: loadError() says so, and
// every write of this run fails with a base::fs::DataFileNotReadError, which
// tells how the link stands at that write (mended or not, the file is read
// only by the next start). Something that takes the file's place
// while the application runs (a folder) is moved aside by the next write,
// which then saves every setting; takeKeptAsideAtSave() says where it went
// and the write observer hears of it.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/environment.h"
#include "base/json/value.h"

namespace platform {

class UserDefaults {
public:
    // The store kept in `file`; the file is read once here.
    explicit UserDefaults(std::filesystem::path file);

    // The standard store of the user.
    static std::filesystem::path standardFile(const base::fs::Environment& env = base::fs::Environment::process());
    // A named suite beside the standard store. The name must be 1 to 128
    // characters of [A-Za-z0-9._-] and not start with '.'; otherwise
    // std::invalid_argument.
    static std::filesystem::path suiteFile(std::string_view suiteName,
                                           const base::fs::Environment& env = base::fs::Environment::process());

    const std::filesystem::path& file() const noexcept { return file_; }

    // Any stored value, or nothing when the key is absent.
    std::optional<base::json::Value> object(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<std::vector<std::uint8_t>> data(std::string_view key) const;
    std::optional<std::vector<std::string>> stringArray(std::string_view key) const;
    // The Boolean under the key; absent or another kind reads as false.
    bool boolean(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;

    void setObject(std::string_view key, base::json::Value value);
    void setString(std::string_view key, std::string_view value);
    void setData(std::string_view key, const std::vector<std::uint8_t>& value);
    void setStringArray(std::string_view key, const std::vector<std::string>& value);
    void setBool(std::string_view key, bool value);
    void setInteger(std::string_view key, std::int64_t value);
    void remove(std::string_view key);

    // Where an unreadable file was moved.
    std::optional<std::filesystem::path> setAsideFile() const;
    // The parse error of the file read at construction, if it failed.
    std::optional<std::string> loadError() const;
    // The error of the latest write, when it failed: its text, and itself.
    std::optional<std::string> writeFailure() const;
    std::exception_ptr writeError() const;
    // Where a write kept what took the file's place, once.
    std::optional<std::filesystem::path> takeKeptAsideAtSave();
    // Called on the writing thread, outside the store's lock, after a write
    // that failed where the one before succeeded, or the other way round,
    // or that failed otherwise than the one before, and after a write that
    // kept something aside.
    // Must be short; empty to stop.
    void setWriteObserver(std::function<void()> observer);

    // Largest settings file read; a bigger file counts as unreadable.
    static constexpr std::uintmax_t maxFileSize = 8u * 1024u * 1024u;

private:
    void store(std::string_view key, std::optional<base::json::Value> value);
    // True when it kept aside what stood at the file's name.
    bool persistLocked();
    void setAsideLocked();

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    base::json::Value::Object values_;
    std::optional<std::string> loadError_;
    std::optional<std::filesystem::path> setAside_;
    std::exception_ptr writeError_;
    std::optional<std::filesystem::path> keptAsideAtSave_;
    bool unreadLink_ = false;
    std::function<void()> writeObserver_;
};

}  // namespace platform
