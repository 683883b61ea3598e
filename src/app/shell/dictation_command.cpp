#include "app/shell/dictation_command.h"

#include <cstdio>

#include "app/hotkey/command_shortcut.h"
#include "app/session/shortcut_route_status.h"
#include "app/shell/qa_configuration.h"
#include "capture/bridge/app_capture_bridge_files.h"
#include "platform/desktop/single_instance.h"

namespace vantoril::app {
namespace {

constexpr std::string_view kHandOverPrefix = "dictation ";

}  // namespace

std::string dictationHandOver(std::string_view word) { return std::string(kHandOverPrefix) + std::string(word); }

std::optional<std::string> dictationWordOf(std::string_view handOver) {
    if (!handOver.starts_with(kHandOverPrefix)) return std::nullopt;
    return std::string(handOver.substr(kHandOverPrefix.size()));
}

std::optional<int> runDictationCommand(int argc, char** argv, const base::fs::Environment& environment) {
    if (argc < 2 || std::string_view(argv[1]) != kDictationOption) return std::nullopt;
    if (argc != 3 || !parseDictationCommand(argv[2])) {
        std::fprintf(stderr, "usage: vantoril %s press|release\n", kDictationOption.data());
        return 2;
    }
    try {
        std::optional<QAConfiguration> qa = qaConfiguration(environment);
        platform::desktop::SingleInstance::sendToRunning(
            platform::desktop::SingleInstance::runtimeFolder(capture::AppCaptureBridgeFiles::kApplicationInstanceName,
                                                             environment),
            instanceName(qa), dictationHandOver(argv[2]));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vantoril: %s\n", error.what());
        return 1;
    }
}

}  // namespace vantoril::app
