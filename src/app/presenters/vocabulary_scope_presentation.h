#pragma once
// Application names for the bundle identifiers a vocabulary word is scoped
// to, the short scope label of a word, and the applications the entry
// editor offers as scope choices. Identifiers are desktop-file ids here.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/history/history_entry.h"
#include "app/models/app_rule.h"
#include "core/vocabulary/vocabulary_entry.h"
#include "core/vocabulary/vocabulary_scope.h"

namespace vantoril::app {

struct VocabularyScopeApp {
    std::string bundleIdentifier;
    std::string name;
    friend bool operator==(const VocabularyScopeApp&, const VocabularyScopeApp&) = default;
};

// The display name of an installed application by its id; absent when none
// is installed under it.
using InstalledApplicationNames = std::function<std::optional<std::string>(const std::string& bundleIdentifier)>;

struct VocabularyScopePresentation {
    VocabularyScopePresentation() = delete;

    // The last non-empty dot piece ("a.b.Notes" gives "Notes"); the id itself
    // when it has none.
    static std::string fallbackName(std::string_view bundleIdentifier);
    // The first rule's non-empty application name, else the installed
    // application's name without a trailing ".app", else the fallback.
    static std::string name(const std::string& bundleIdentifier, const std::vector<AppRule>& rules,
                            const InstalledApplicationNames& installed);
    static std::map<std::string, std::string> names(const std::set<std::string>& bundleIdentifiers,
                                                    const std::vector<AppRule>& rules,
                                                    const InstalledApplicationNames& installed);
    // "All apps", "No apps", or the names in plain byte order joined by ", ".
    static std::string label(const core::VocabularyScope& scope, const std::map<std::string, std::string>& names);
    // Every identifier some word is scoped to.
    static std::set<std::string> bundles(const std::vector<core::VocabularyEntry>& entries);
    // Applications of the history, newest first, each once, at most limit,
    // without the one to leave out.
    static std::vector<VocabularyScopeApp> recentApps(const std::vector<HistoryEntry>& history,
                                                      const std::optional<std::string>& excluding, int limit);
    // Rules, then recent applications, then the word's own applications,
    // each identifier once (first wins), stably sorted by name ignoring case.
    static std::vector<VocabularyScopeApp> apps(const core::VocabularyEntry* word, const std::vector<AppRule>& rules,
                                                const std::vector<VocabularyScopeApp>& recent,
                                                const InstalledApplicationNames& installed, std::string_view locale);
};

}  // namespace vantoril::app
