#pragma once
// The desktop the vantoril executable runs on, as VantorilOnDesktop needs
// it: the environment to start it in, the private PulseAudio it records
// from, and what a user would see of it (its main window, the capsule,
// whether the shortcut is live). The X11 desktop and the headless sway
// each implement it.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {
class PulseDaemon;
}

namespace vantoril::e2e {

class AppDesktop {
public:
    virtual ~AppDesktop() = default;

    // The display, the sound server and whatever else the application
    // reaches the desktop through.
    virtual std::map<std::string, std::string> environment() const = 0;
    virtual test_support::PulseDaemon& pulse() = 0;
    // Where the application keeps its one-instance lock, when the desktop
    // fixes it (a compositor's binding reaches the application there);
    // nothing: a folder of the run's own.
    virtual std::optional<std::filesystem::path> runtimeFolder() const { return std::nullopt; }
    // The command line that starts `executable` with everything of the run
    // under `scratch` (written by then) reachable by it.
    virtual std::vector<std::string> launch(const std::filesystem::path& executable, const std::filesystem::path&) {
        return {executable.string()};
    }

    virtual bool mainWindowShown() = 0;
    virtual bool capsuleShown() = 0;
    // The application's shortcut reaches it.
    virtual bool shortcutLive() = 0;
};

}  // namespace vantoril::e2e
