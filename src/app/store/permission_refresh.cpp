// Refreshing the grants without holding up the GUI thread: the probes wait
// on the sound server (up to 2 s) and the X server.

#include "app/store/app_store.h"
#include "base/concurrency/task.h"

namespace vantoril::app {

void AppStore::refreshPermissions() {
    if (!deps_.permissions) return;
    startTask(runPermissionRefresh(lifetime()));
}

base::Async<void> AppStore::runPermissionRefresh(StoreLifetime life) {
    if (life.expired()) co_return;
    auto refresh = refreshPermissionsNow();
    co_await refresh;
    // The shortcut's status follows the Accessibility answer.
    if (!life.expired()) refreshGlobalShortcutStatus();
}

base::Async<void> AppStore::refreshPermissionsNow() {
    PermissionCenter* permissions = deps_.permissions;
    if (!permissions) co_return;
    auto refresh = permissions->refreshAsync();
    co_await refresh;
}

void AppStore::refreshInputDevices() { startTask(runDeviceRefresh(lifetime())); }

base::Async<void> AppStore::runDeviceRefresh(StoreLifetime life) {
    StoreLifecycleServices* services = deps_.lifecycle;
    if (life.expired() || !services) co_return;
    base::Task<std::vector<capture::AudioInputDevice>> listing([services] {
        try {
            return services->inputDevices();
        } catch (...) {
            return std::vector<capture::AudioInputDevice>{};
        }
    });
    auto devices = co_await std::move(listing);
    if (!life.expired()) inputDevices_.assign(std::move(devices), observation_);
}

}  // namespace vantoril::app
