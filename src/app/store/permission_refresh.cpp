// Refreshing the grants without holding up the GUI thread: the probes wait
// on the sound server (up to 2 s) and the X server.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/store/app_store.h"
#include "app/store/store_logs.h"
#include "base/concurrency/task.h"

namespace vantoril::app {

namespace {

// A sound server that does not answer within this leaves the list as it was.
constexpr auto kDeviceListingLimit = std::chrono::seconds(5);
constexpr auto kDeviceListingPoll = std::chrono::milliseconds(20);

}  // namespace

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
    // On a thread of its own, which a hung server may keep: the refresh
    // stops waiting for it at the limit and leaves it behind (a Task would
    // be joined, holding up the GUI thread); the store joins it when it
    // goes, since it calls the services. The thread only fills the shared
    // slot; the listing itself touches no state of the service.
    struct Listing {
        std::mutex mutex;
        std::optional<std::vector<capture::AudioInputDevice>> devices;
    };
    auto listing = std::make_shared<Listing>();
    deviceListings_.start([services, listing] {
        std::vector<capture::AudioInputDevice> devices;
        try {
            devices = services->inputDevices();
        } catch (...) {}
        std::lock_guard lock(listing->mutex);
        listing->devices = std::move(devices);
    });
    base::Clock& clock = deps_.sleepClock;
    const auto deadline = base::addSaturating(clock.now(), kDeviceListingLimit);
    while (true) {
        {
            std::lock_guard lock(listing->mutex);
            if (listing->devices) {
                if (!life.expired()) inputDevices_.assign(std::move(*listing->devices), observation_);
                co_return;
            }
        }
        if (clock.now() >= deadline) {
            lifecycleLog().warning("The sound server did not list the microphones within {} s",
                                   kDeviceListingLimit.count());
            co_return;
        }
        co_await base::sleepAsync(kDeviceListingPoll, clock);
        if (life.expired()) co_return;
    }
}

}  // namespace vantoril::app
