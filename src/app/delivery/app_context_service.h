#pragma once
// Knows which application the user dictates into: keeps the last eligible
// application that came to the front (never this application or a system
// surface), reports each change of it, and takes the capture-start snapshot
// of it as an AppContext. Main executor only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/app_context.h"

namespace vantoril::app {

struct ExternalApplicationIdentity {
    std::string name;
    std::string bundleIdentifier;

    friend bool operator==(const ExternalApplicationIdentity&, const ExternalApplicationIdentity&) = default;
};

// An application as the desktop reports it: its id and, when its desktop
// entry has one, its display name.
struct RunningApplication {
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;
};

struct AppContextEnvironment {
    std::function<std::optional<RunningApplication>()> frontmostApplication;
    std::function<bool()> isAccessibilityTrusted;
    // The selected text of the application's focused element; absent on any
    // failure, never read from a password field.
    std::function<std::optional<std::string>(const RunningApplication&)> selectedText;
};

class AppContextProviding {
public:
    virtual ~AppContextProviding() = default;
    virtual void setOnExternalApplicationChange(std::function<void(std::optional<ExternalApplicationIdentity>)>) = 0;
    virtual core::AppContext capture(bool includeSelection, std::vector<std::string> keywords) = 0;
    virtual std::optional<ExternalApplicationIdentity> currentExternalApplication() const = 0;
};

class AppContextService final : public AppContextProviding {
public:
    static constexpr int maximumSelectionLength = 4000;

    // Remembers the current frontmost application (without a callback).
    AppContextService(AppContextEnvironment environment, std::optional<std::string> ownBundleIdentifier);

    static bool isEligibleExternalApplication(const std::optional<std::string>& bundleIdentifier,
                                              const std::optional<std::string>& ownBundleIdentifier);

    void setOnExternalApplicationChange(std::function<void(std::optional<ExternalApplicationIdentity>)> f) override {
        onExternalApplicationChange_ = std::move(f);
    }
    core::AppContext capture(bool includeSelection, std::vector<std::string> keywords) override;
    std::optional<ExternalApplicationIdentity> currentExternalApplication() const override { return identity_; }

    // The desktop reported a new active application.
    void applicationActivated(const std::optional<RunningApplication>& application);

private:
    void rememberIfExternal(const std::optional<RunningApplication>& application);

    AppContextEnvironment environment_;
    std::optional<std::string> ownBundleIdentifier_;
    std::optional<RunningApplication> lastExternalApplication_;
    std::optional<ExternalApplicationIdentity> identity_;
    std::function<void(std::optional<ExternalApplicationIdentity>)> onExternalApplicationChange_;
};

}  // namespace vantoril::app
