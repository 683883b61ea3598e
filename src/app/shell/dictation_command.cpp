/*
 * Recognizes a dictation command on the command line, packs it with facts about this process and
 * its ancestors, and sends it to the running instance.
 */
#include "app/shell/dictation_command.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>

#include "app/hotkey/dictation_request.h"
#include "app/session/shortcut_route_status.h"
#include "app/shell/qa_configuration.h"
#include "capture/bridge/app_capture_bridge_files.h"
#include "platform/desktop/single_instance.h"

namespace vantoril::app {

// Status 0 means the request was sent, 1 that an exception stopped it, 2 that the arguments were
// wrong.
std::optional<int> runDictationCommand(int argc, char** argv, const base::fs::Environment& environment) {
    if (argc < 2 || std::string_view(argv[1]) != kDictationOption) return std::nullopt;
    // Taken first: the application orders the commands by it.
    const auto ranAt = std::chrono::steady_clock::now();
    // The option alone gives argc 2, so the command stays absent and the usage text follows.
    std::optional<DictationCommand> command = argc >= 3 ? parseDictationCommand(argv[2]) : std::nullopt;
    // A shortcut's name is one word of sway's notation.
    const bool shortcutFits = argc < 4 || (std::string_view(argv[3]).find(' ') == std::string_view::npos &&
                                           !std::string_view(argv[3]).empty());
    // A shortcut such as "Ctrl a" or an empty one is refused here, before anything is sent.
    if (argc > 4 || !command || !shortcutFits) {
        std::fprintf(stderr, "usage: vantoril %s press|release|cancel [SHORTCUT]\n", kDictationOption.data());
        return 2;
    }
    DictationRequest request{*command,
                             ownProcessStartTicks(),
                             argc == 4 ? std::optional<std::string>(argv[3]) : std::nullopt,
                             ranAt,
                             static_cast<std::uint64_t>(::getpid()),
                             static_cast<std::uint64_t>(::getppid()),
                             ownProcessAncestors()};
    try {
        // Read inside the try, so a configuration error ends in status 1. The instance name has to
        // be derived as at a normal start, or the request would miss the running instance.
        std::optional<QAConfiguration> qa = qaConfiguration(environment);
        platform::desktop::SingleInstance::sendToRunning(
            platform::desktop::SingleInstance::runtimeFolder(capture::AppCaptureBridgeFiles::kApplicationInstanceName,
                                                             environment),
            instanceName(qa), dictationHandOver(request));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vantoril: %s\n", error.what());
        return 1;
    }
}

}  // namespace vantoril::app
