// Holds the one-instance lock in $XDG_RUNTIME_DIR as the running
// application does and appends each line handed over to it to a file
// ("ready" first, once it listens). Arguments: the file, and optionally the
// name our command gives Control+F9 ("Ctrl+F9"): the lines are then also
// heard as the application hears them, through a command shortcut for that
// key, which answers each command as the application does and appends
// "pressed" and "released" when its handlers run.
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "app/hotkey/command_shortcut.h"
#include "base/concurrency/manual_executor.h"
#include "platform/desktop/single_instance.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    using platform::desktop::PrimaryInstance;
    using platform::desktop::SingleInstance;
    using namespace vantoril::app;
    auto claim = SingleInstance::claim(SingleInstance::runtimeFolder("vantoril"), "vantoril", "activate");
    if (!claim.primary) return 1;
    base::ManualExecutor executor;
    std::ofstream out(argv[1], std::ios::app);
    std::optional<CommandShortcut> shortcut;
    if (argc == 3) {
        const std::string name = argv[2];
        shortcut.emplace(CommandShortcutTexts{[](const GlobalShortcut&) { return std::string("add the binding"); },
                                              [name](const GlobalShortcut&) { return std::optional(name); },
                                              "your key binding"});
        shortcut->install(
            GlobalShortcut{101, "F9", {ShortcutModifiers::control}}, [&out] { out << "pressed" << std::endl; },
            [&out] { out << "released" << std::endl; });
    }
    claim.primary->listen(executor, [&](std::string line) -> PrimaryInstance::Answer {
        out << line << std::endl;
        if (!shortcut) return std::nullopt;
        const std::optional<DictationRequest> request = parseDictationHandOver(line);
        return request ? shortcut->receive(*request) : std::nullopt;
    });
    out << "ready" << std::endl;
    while (true) {
        executor.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
