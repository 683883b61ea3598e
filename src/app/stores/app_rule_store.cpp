/*
 * Holds the per-application rules in memory and mirrors them in one JSON file. Reads and changes
 * load first, which does its work once and then returns at once. save() and remove() edit a copy
 * of rules_ and pass it to persist(), so a failed write leaves both the list and later lookups as
 * they were.
 */
#include "app/stores/app_rule_store.h"

#include <algorithm>

#include "base/fs/xdg.h"
#include "base/text/collation.h"
#include "base/text/normalization.h"

namespace vantoril::app {

namespace {
std::filesystem::path rulesFile(const std::optional<std::filesystem::path>& root) {
    // The fallback is an argument of value_or(), so dataHome() is called even when a root is
    // given. A given root is used as it is, with no subfolder added.
    return root.value_or(base::fs::dataHome() / "Vantoril") / "app-rules.json";
}
}  // namespace

AppRuleStore::AppRuleStore(std::optional<std::filesystem::path> root) : file_(rulesFile(root)) {}

void AppRuleStore::load() {
    file_.load([this](const base::json::Value& v) { rules_ = base::json::decodeFrom<std::vector<AppRule>>(v); });
}

void AppRuleStore::loadForWrite() {
    file_.loadForWrite(
        [this](const base::json::Value& v) { rules_ = base::json::decodeFrom<std::vector<AppRule>>(v); });
}

std::vector<AppRule> AppRuleStore::all() {
    load();
    return sorted();
}

std::optional<AppRule> AppRuleStore::rule(std::optional<std::string_view> bundleIdentifier) {
    load();
    if (!bundleIdentifier) return std::nullopt;
    for (const AppRule& rule : rules_)
        if (base::text::canonicallyEqual(rule.bundleIdentifier, *bundleIdentifier)) return rule;
    return std::nullopt;
}

std::vector<AppRule> AppRuleStore::save(const AppRule& rule) {
    loadForWrite();
    std::vector<AppRule> next = rules_;
    auto sameApp = [&](const AppRule& r) {
        return base::text::canonicallyEqual(r.bundleIdentifier, rule.bundleIdentifier);
    };
    auto existing =
        std::find_if(next.begin(), next.end(), [&](const AppRule& r) { return r.id == rule.id || sameApp(r); });
    if (existing != next.end()) {
        *existing = rule;
        // An edit can move a rule to an application that a later entry already covers: saving id 1
        // for app B into [1: A, 2: B] gives [1: B, 2: B], and this drops id 2.
        std::erase_if(next, [&](const AppRule& r) { return sameApp(r) && r.id != rule.id; });
    } else {
        next.push_back(rule);
    }
    persist(std::move(next));
    return sorted();
}

std::vector<AppRule> AppRuleStore::remove(const base::UUID& id) {
    loadForWrite();
    std::vector<AppRule> next = rules_;
    std::erase_if(next, [&](const AppRule& r) { return r.id == id; });
    persist(std::move(next));
    return sorted();
}

void AppRuleStore::persist(std::vector<AppRule> next) {
    // Encoding has to come before the move below, which empties `next`.
    file_.write(base::json::encode(next, {.prettyPrinted = true, .sortedKeys = true}));
    rules_ = std::move(next);
}

std::vector<AppRule> AppRuleStore::sorted() const {
    // A copy is sorted because rule() depends on the stored order of rules_.
    std::vector<AppRule> list = rules_;
    std::stable_sort(list.begin(), list.end(), [](const AppRule& a, const AppRule& b) {
        return base::text::localizedCaseInsensitiveCompare(a.applicationName, b.applicationName) < 0;
    });
    return list;
}

}  // namespace vantoril::app
