#pragma once
// The shortcut as a key the user binds in the compositor's configuration to
// our command ("vantoril --dictation press" on the key's press and
// "... release" on its release), which hands the word to the running
// application. A compositor repeats a held key's binding and may run a
// release binding without its press, so a press while pressed and a
// release while released change nothing. It also starts both commands at
// once for a quick tap, and the release may arrive first: a press that
// follows a lone release within `reorderWindow` ends at once.
//
// Thread-safe; the handlers run on the calling thread, never under the lock.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/hotkey/shortcut_events.h"

namespace vantoril::app {

enum class DictationCommand { press, release };

// "press" or "release", as our command line and hand-over carry them.
std::optional<DictationCommand> parseDictationCommand(std::string_view word);

class CommandShortcut final : public ShortcutEvents {
public:
    // bindingDetail: what the user must add to the compositor for a shortcut.
    // route: how the status names this road once the binding was heard.
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds reorderWindow{500};

    CommandShortcut(std::function<std::string(const GlobalShortcut&)> bindingDetail, std::string route,
                    std::function<Clock::time_point()> now = Clock::now);

    void install(const GlobalShortcut& shortcut, Handler onPress, Handler onRelease) override;
    void uninstall() override;
    // needsBinding until the command was heard once, then active.
    GlobalShortcutStatus status() const override;

    void receive(DictationCommand command);

private:
    std::function<std::string(const GlobalShortcut&)> bindingDetail_;
    std::string route_;
    std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::optional<GlobalShortcut> shortcut_;
    Handler onPress_, onRelease_;
    bool pressed_ = false;
    bool heard_ = false;
    std::optional<Clock::time_point> loneRelease_;
};

}  // namespace vantoril::app
