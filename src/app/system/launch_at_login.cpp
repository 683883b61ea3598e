/*
 * Asks the autostart entry anew on each status call, and turns a thrown standard exception into
 * unavailable.
 */
#include "app/system/launch_at_login.h"

#include <exception>

namespace vantoril::app {

LaunchAtLoginStatus LaunchAtLoginService::status() const {
    try {
        return entry_.isEnabled() ? LaunchAtLoginStatus::enabled : LaunchAtLoginStatus::disabled;
    } catch (const std::exception&) {
        return LaunchAtLoginStatus::unavailable;
    }
}

}  // namespace vantoril::app
