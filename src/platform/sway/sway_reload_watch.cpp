/*
 * Narrows a SwayEventWatch on workspace events down to one callback for reloads: each payload is
 * parsed on the watch's thread, and all but a "reload" change are dropped.
 */
#include "platform/sway/sway_reload_watch.h"

#include "base/json/parse.h"

namespace platform::sway {
namespace {

// A workspace event: {"change": "reload", ...} after a reload.
bool isReload(const std::string& payload) {
    try {
        const base::json::Value event = base::json::parse(payload);
        if (!event.isObject()) return false;
        const auto& object = event.asObject();
        const auto change = object.find("change");
        return change != object.end() && change->second.isString() && change->second.asString() == "reload";
    } catch (const std::exception&) {
        // An event that does not parse is no reload; throwing here would carry the parser's
        // exception into the watch's thread.
        return false;
    }
}

}  // namespace

SwayReloadWatch::SwayReloadWatch(SwayIpc ipc, std::function<void()> onReload,
                                 std::function<void(const SwayIpcError&)> onError, SwayReloadRetry retry)
    : events_(
          std::move(ipc), R"(["workspace"])",
          [onReload = std::move(onReload)](const std::string& payload) {
              // Runs on the thread that reads events, so a slow onReload delays the next one.
              if (onReload && isReload(payload)) onReload();
          },
          std::move(onError), retry) {}

}  // namespace platform::sway
