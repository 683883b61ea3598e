#pragma once
// What the Apps settings pane reads from and asks of the central store; the
// store implements it. GUI thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/app_rule.h"

namespace vantoril::app {

class AppRulesActions {
public:
    virtual ~AppRulesActions() = default;
    // Sorted by application name, as the rule store returns them.
    virtual std::vector<AppRule> rules() const = 0;
    // The name of the mode profile with this id, none when there is none.
    virtual std::optional<std::string> modeName(const std::string& profileID) const = 0;
    // The rule of the application used last before this one, or a new
    // unsaved rule for it; none when there is no such application.
    virtual std::optional<AppRule> currentAppRule() const = 0;
    virtual void saveRule(const AppRule& rule) = 0;
    virtual void deleteRule(const base::UUID& id) = 0;
    virtual void setChangeHandler(std::function<void()> handler) = 0;
};

}  // namespace vantoril::app
