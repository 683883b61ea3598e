/*
 * Turns bundle identifiers into readable names and builds from them a word's scope label and the
 * applications to choose from. Names come from name(), which tries the rules, then the installed
 * lookup, then fallbackName(). names() resolves a whole set ahead of time into the map that
 * label() reads, so label() needs neither rules nor lookup. recentApps() yields the type that
 * apps() takes as its recent list. Nothing here holds state between calls.
 */
#include "app/presenters/vocabulary_scope_presentation.h"

#include <algorithm>

#include "base/text/collation.h"

namespace vantoril::app {

std::string VocabularyScopePresentation::fallbackName(std::string_view bundleIdentifier) {
    // Trailing dots go first, or "a.b." would end in an empty piece; here it gives "b". An
    // identifier of dots alone, or an empty one, leaves nothing and is returned unchanged.
    std::string_view rest = bundleIdentifier;
    while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
    if (rest.empty()) return std::string(bundleIdentifier);
    const auto dot = rest.rfind('.');
    return std::string(dot == std::string_view::npos ? rest : rest.substr(dot + 1));
}

std::string VocabularyScopePresentation::name(const std::string& bundleIdentifier, const std::vector<AppRule>& rules,
                                              const InstalledApplicationNames& installed) {
    // Only the first rule for the identifier counts: if its name is empty, a later rule with the
    // same identifier is not consulted and the installed lookup comes next.
    auto rule = std::find_if(rules.begin(), rules.end(),
                             [&](const AppRule& r) { return r.bundleIdentifier == bundleIdentifier; });
    if (rule != rules.end() && !rule->applicationName.empty()) return rule->applicationName;
    if (installed) {
        if (auto shown = installed(bundleIdentifier)) {
            std::string text = *shown;
            // The size check keeps size() - 4 from wrapping on short names. "Notes.app" has 9
            // bytes and is cut to 5, "Notes"; the match is case-sensitive.
            if (text.size() >= 4 && text.compare(text.size() - 4, 4, ".app") == 0) text.resize(text.size() - 4);
            return text;
        }
    }
    return fallbackName(bundleIdentifier);
}

std::map<std::string, std::string> VocabularyScopePresentation::names(const std::set<std::string>& bundleIdentifiers,
                                                                      const std::vector<AppRule>& rules,
                                                                      const InstalledApplicationNames& installed) {
    std::map<std::string, std::string> result;
    for (const auto& identifier : bundleIdentifiers) result.emplace(identifier, name(identifier, rules, installed));
    return result;
}

std::string VocabularyScopePresentation::label(const core::VocabularyScope& scope,
                                               const std::map<std::string, std::string>& names) {
    if (scope.kind == core::VocabularyScope::Kind::everywhere) return "All apps";
    if (scope.bundleIdentifiers.empty()) return "No apps";
    std::vector<std::string> shown;
    for (const auto& identifier : scope.bundleIdentifiers) {
        auto known = names.find(identifier);
        shown.push_back(known != names.end() ? known->second : fallbackName(identifier));
    }
    // Sorted by shown name, since the order of the identifiers says nothing about it: "x.Zed" and
    // "y.Ant" give "Ant, Zed".
    std::sort(shown.begin(), shown.end());
    std::string text;
    for (const auto& part : shown) {
        if (!text.empty()) text += ", ";
        text += part;
    }
    return text;
}

std::set<std::string> VocabularyScopePresentation::bundles(const std::vector<core::VocabularyEntry>& entries) {
    std::set<std::string> result;
    for (const auto& entry : entries) {
        if (entry.scope.kind != core::VocabularyScope::Kind::bundles) continue;
        result.insert(entry.scope.bundleIdentifiers.begin(), entry.scope.bundleIdentifiers.end());
    }
    return result;
}

std::vector<VocabularyScopeApp> VocabularyScopePresentation::recentApps(const std::vector<HistoryEntry>& history,
                                                                        const std::optional<std::string>& excluding,
                                                                        int limit) {
    std::vector<VocabularyScopeApp> result;
    std::set<std::string> seen;
    for (const auto& entry : history) {
        // Compared as int, so a limit of zero or below gives an empty list; an unsigned comparison
        // would read -1 as a huge limit.
        if (static_cast<int>(result.size()) >= limit) break;
        if (!entry.bundleIdentifier) continue;
        const std::string& identifier = *entry.bundleIdentifier;
        if (excluding && identifier == *excluding) continue;
        // The first entry of an identifier settles its name; a later entry with a different name
        // changes nothing.
        if (!seen.insert(identifier).second) continue;
        std::string shown = entry.applicationName && !entry.applicationName->empty() ? *entry.applicationName
                                                                                     : fallbackName(identifier);
        result.push_back({identifier, std::move(shown)});
    }
    return result;
}

std::vector<VocabularyScopeApp> VocabularyScopePresentation::apps(const core::VocabularyEntry* word,
                                                                  const std::vector<AppRule>& rules,
                                                                  const std::vector<VocabularyScopeApp>& recent,
                                                                  const InstalledApplicationNames& installed,
                                                                  std::string_view locale) {
    std::vector<VocabularyScopeApp> result;
    std::set<std::string> collected;
    for (const auto& rule : rules) {
        if (collected.insert(rule.bundleIdentifier).second)
            result.push_back({rule.bundleIdentifier, rule.applicationName});
    }
    for (const auto& app : recent) {
        if (collected.insert(app.bundleIdentifier).second) result.push_back(app);
    }
    // A word's own applications are always offered, so its toggles show.
    if (word && word->scope.kind == core::VocabularyScope::Kind::bundles) {
        for (const auto& identifier : word->scope.bundleIdentifiers) {
            // Rule identifiers are all in collected by now, so name() finds no rule here and
            // answers from the installed lookup or the fallback.
            if (collected.insert(identifier).second) result.push_back({identifier, name(identifier, rules, installed)});
        }
    }
    // Where "Notes" from a rule and "notes" from the recent list compare equal, the stable sort
    // keeps the rule's first.
    std::stable_sort(result.begin(), result.end(), [&](const VocabularyScopeApp& a, const VocabularyScopeApp& b) {
        return base::text::localizedCaseInsensitiveCompare(a.name, b.name, locale) < 0;
    });
    return result;
}

}  // namespace vantoril::app
