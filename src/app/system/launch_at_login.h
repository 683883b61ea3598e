#pragma once
// Starting the application at login, through the XDG autostart entry.
#include <memory>

#include "platform/desktop/autostart_entry.h"

namespace vantoril::app {

enum class LaunchAtLoginStatus { unknown, disabled, enabled, requiresApproval, unavailable, failed };

class LaunchAtLoginControlling {
public:
    virtual ~LaunchAtLoginControlling() = default;
    virtual LaunchAtLoginStatus status() const = 0;
    // Throws when the entry cannot be changed.
    virtual void setEnabled(bool enabled) = 0;
};

// enabled or disabled as the entry says; unavailable when the entry cannot be
// read (for example a link or an oversized file at its name). Nothing on
// Linux awaits approval.
class LaunchAtLoginService : public LaunchAtLoginControlling {
public:
    explicit LaunchAtLoginService(platform::desktop::AutostartEntry entry) : entry_(std::move(entry)) {}

    LaunchAtLoginStatus status() const override;
    void setEnabled(bool enabled) override { entry_.setEnabled(enabled); }

private:
    platform::desktop::AutostartEntry entry_;
};

}  // namespace vantoril::app
