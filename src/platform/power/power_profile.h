#pragma once
// Whether the machine runs in its power-saving profile, as
// power-profiles-daemon reports it over D-Bus. Any failure (no bus, no
// daemon, no answer within the timeout) reads as "not power saving".

#include <chrono>
#include <optional>
#include <string>

namespace platform {

// The daemon's "ActiveProfile" ("power-saver", "balanced", "performance"),
// asked on the bus at `busAddress`; nothing when it does not answer in time.
std::optional<std::string> activePowerProfile(const std::string& busAddress, std::chrono::milliseconds timeout);

// True when the active profile is "power-saver".
bool powerSaverActive(const std::string& busAddress, std::chrono::milliseconds timeout);
bool powerSaverActiveOnSystemBus(std::chrono::milliseconds timeout = std::chrono::milliseconds(250));

}  // namespace platform
