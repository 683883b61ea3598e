#include "app/session/sway_capsule_window.h"

#include "app/session/shortcut_route_status.h"
#include "app/session/sway_keyboard_return.h"
#include "base/json/parse.h"

namespace vantoril::app {
namespace {

std::string stringMember(const base::json::Value& object, const char* name) {
    if (!object.isObject()) return {};
    const base::json::Value* member = object.find(name);
    return member && member->isString() ? member->asString() : std::string();
}

std::string moveTo(const std::pair<int, int>& place) {
    return "move absolute position " + std::to_string(place.first) + " " + std::to_string(place.second);
}

// The rectangle of the window with this application id and title in a
// tree of sway's containers (its tiled and floating children).
const base::json::Value* findWindowRect(const base::json::Value& node, const std::string& appID,
                                        const std::string& title) {
    if (!node.isObject()) return nullptr;
    if (stringMember(node, "app_id") == appID && stringMember(node, "name") == title) return node.find("rect");
    for (const char* children : {"nodes", "floating_nodes"}) {
        const base::json::Value* list = node.find(children);
        if (!list || !list->isArray()) continue;
        for (const base::json::Value& child : list->asArray()) {
            if (const base::json::Value* rect = findWindowRect(child, appID, title)) return rect;
        }
    }
    return nullptr;
}

std::optional<int> integerMember(const base::json::Value& object, const char* name) {
    const base::json::Value* member = object.isObject() ? object.find(name) : nullptr;
    if (!member || !member->isNumber()) return std::nullopt;
    const double value = member->asDouble();
    if (!(value > -1e6 && value < 1e6)) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

SwayCapsuleWindow::SwayCapsuleWindow(platform::sway::SwayCommandQueue& queue,
                                     std::optional<platform::sway::SwayIpc> ipc, std::string_view appID,
                                     std::string_view title)
    : queue_(queue), appID_(appID), title_(title), criteria_(swayWindowCriteria(appID, title)), ipc_(ipc) {
    if (ipc)
        watch_ = std::make_unique<platform::sway::SwayEventWatch>(
            std::move(*ipc), R"(["window"])", [this](const std::string& payload) { windowEvent(payload); });
}

SwayCapsuleWindow::~SwayCapsuleWindow() { watch_.reset(); }

void SwayCapsuleWindow::place(int left, int top) {
    std::lock_guard lock(placing_->mutex);
    const std::pair<int, int> place{left, top};
    if (placing_->place == place) return;
    placing_->place = place;
    if (!placing_->mapped || placing_->moveQueued) return;
    placing_->moveQueued = true;
    queue_.post([placing = placing_, criteria = criteria_]() -> std::string {
        std::lock_guard lock(placing->mutex);
        placing->moveQueued = false;
        if (!placing->mapped || !placing->place) return {};
        return criteria + " " + moveTo(*placing->place);
    });
}

std::optional<std::pair<int, int>> SwayCapsuleWindow::position() {
    if (!ipc_) return std::nullopt;
    std::optional<std::pair<int, int>> found;
    try {
        const base::json::Value tree = base::json::parse(ipc_->tree());
        if (const base::json::Value* rect = findWindowRect(tree, appID_, title_)) {
            const std::optional<int> x = integerMember(*rect, "x"), y = integerMember(*rect, "y");
            if (x && y) found = std::pair(*x, *y);
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // What sway did is the place now: asking for the one before is a move.
    std::lock_guard lock(placing_->mutex);
    if (found) placing_->place = found;
    return found;
}

void SwayCapsuleWindow::giveKeyboardBack() {
    if (!ipc_) return;
    // Asked when its turn comes: the tree then shows whatever sway did
    // with the keyboard when the pointer left, and any place sent before.
    queue_.post([ipc = *ipc_, appID = appID_, title = title_]() -> std::string {
        try {
            return swayKeyboardReturn(ipc.tree(), appID, title);
        } catch (const platform::sway::SwayIpcError&) {
            return {};
        }
    });
}

void SwayCapsuleWindow::windowEvent(const std::string& payload) {
    std::string change, appID, title;
    try {
        const base::json::Value event = base::json::parse(payload);
        change = stringMember(event, "change");
        const base::json::Value* container = event.isObject() ? event.find("container") : nullptr;
        if (!container) return;
        appID = stringMember(*container, "app_id");
        title = stringMember(*container, "name");
    } catch (const std::exception&) {
        return;
    }
    if (appID != appID_ || title != title_) return;
    std::lock_guard lock(placing_->mutex);
    if (change == "close") {
        placing_->mapped = false;
    } else if (!placing_->mapped) {
        // sway names a window that maps only in the "title" event after its
        // "new" one: the first event that names it tells it is there.
        placing_->mapped = true;
        // sway floats and centres it meanwhile; the place comes after.
        std::string commands = criteria_ + " floating enable, sticky enable, border none";
        if (placing_->place) commands += ", " + moveTo(*placing_->place);
        queue_.post(commands);
    }
}

}  // namespace vantoril::app
