/*
 * Reads the active power profile over D-Bus and compares it with "power-saver". The public
 * functions differ in the bus they open, either a given address or the system bus; both hand the
 * connection to askDaemon, which tries the service names in table order. A missing answer travels
 * up as an empty optional and becomes false in the two yes-or-no functions.
 */
#include "platform/power/power_profile.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <memory>

namespace platform {

namespace {

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

// Current and older names of the daemon's service.
constexpr struct {
    const char* service;
    const char* path;
    const char* interface;
} kServices[] = {
    {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles",
     "org.freedesktop.UPower.PowerProfiles"},
    {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles"},
};

// Returns the first profile a service in the table reports. The limit holds for each call, so with
// two entries a silent bus can take about twice the timeout.
std::optional<std::string> askDaemon(sd_bus* bus, std::chrono::milliseconds timeout) {
    // sd-bus counts in microseconds: 250 ms becomes 250000.
    sd_bus_set_method_call_timeout(bus, static_cast<uint64_t>(timeout.count()) * 1000);
    for (const auto& candidate : kServices) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        char* value = nullptr;
        const int result = sd_bus_get_property_string(bus, candidate.service, candidate.path, candidate.interface,
                                                      "ActiveProfile", &error, &value);
        // Filled when a service is unknown or refuses; freed on each pass, because the next
        // candidate starts with a fresh one.
        sd_bus_error_free(&error);
        if (result >= 0 && value) {
            std::string profile(value);
            // The string came from malloc inside sd-bus, so it is copied first and then freed.
            std::free(value);
            return profile;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> activePowerProfile(const std::string& busAddress, std::chrono::milliseconds timeout) {
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) return std::nullopt;
    // Owned from here on, so the early return below also closes the half-opened connection.
    Bus bus(raw);
    // Setting the bus client flag makes sd-bus register with the bus by a Hello call, which must
    // be arranged before the start.
    if (sd_bus_set_address(raw, busAddress.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 || sd_bus_start(raw) < 0)
        return std::nullopt;
    return askDaemon(raw, timeout);
}

bool powerSaverActive(const std::string& busAddress, std::chrono::milliseconds timeout) {
    // An empty optional never equals a string, so a failed query gives false without a separate
    // test.
    return activePowerProfile(busAddress, timeout) == "power-saver";
}

bool powerSaverActiveOnSystemBus(std::chrono::milliseconds timeout) {
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0) return false;
    Bus bus(raw);
    return askDaemon(raw, timeout) == "power-saver";
}

}  // namespace platform
