#pragma once
// Per-application rules, kept in "app-rules.json". The list in memory is the
// authority once the file has been read; every change rewrites the file
// atomically, and is kept only when that write succeeded. Used from one
// thread at a time (the caller serialises).
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "app/models/app_rule.h"
#include "app/stores/json_list_file.h"

namespace vantoril::app {

class AppRuleStore {
public:
    // `root` holds "app-rules.json"; without one, $XDG_DATA_HOME/Vantoril.
    explicit AppRuleStore(std::optional<std::filesystem::path> root = std::nullopt);

    const std::filesystem::path& fileURL() const noexcept { return file_.path(); }

    // Every rule sorted by application name (localized, case-insensitive,
    // stable). A file that cannot be read or decoded is kept aside and reads
    // as no rules; fails only when it could not be moved.
    std::vector<AppRule> all();
    // The first rule in stored order for the bundle identifier. Reads the
    // file on first use even without an identifier.
    std::optional<AppRule> rule(std::optional<std::string_view> bundleIdentifier);
    // Replaces the rule with the same id or application in place (dropping
    // further rules of that application), or appends it.
    std::vector<AppRule> save(const AppRule& rule);
    std::vector<AppRule> remove(const base::UUID& id);

    // Where an unreadable "app-rules.json" was kept aside.
    const std::optional<std::filesystem::path>& setAsideFile() const noexcept { return file_.setAsideFile(); }
    // Where the last change kept what took the file's place (a folder), once.
    std::optional<std::filesystem::path> takeKeptAsideAtSave() { return file_.takeKeptAsideAtSave(); }

private:
    void load();
    void loadForWrite();
    // Writes `next` and makes it the list; the list stays as it was when
    // the write fails.
    void persist(std::vector<AppRule> next);
    std::vector<AppRule> sorted() const;

    JsonListFileState file_;
    std::vector<AppRule> rules_;
};

}  // namespace vantoril::app
