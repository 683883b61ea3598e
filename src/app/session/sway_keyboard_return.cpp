/*
 * Works out from sway's tree which window should get the keyboard back from ours. It finds the
 * focused node and its workspace, stops unless that node is our window, then follows the focus
 * lists to the window used before and names it by id. The nodes are pointers into the parsed tree,
 * which lives as long as the call. Whatever cannot be found or read ends in an empty command.
 */
#include "app/session/sway_keyboard_return.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "base/json/parse.h"

namespace vantoril::app {
namespace {

using base::json::Value;

std::optional<std::uint64_t> nodeID(const Value& node) {
    const Value* id = node.isObject() ? node.find("id") : nullptr;
    if (!id || !id->isInteger()) return std::nullopt;
    if (id->kind() == Value::Kind::unsignedInteger) return id->asUInt64();
    const std::int64_t value = id->asInt64();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

// The view points into the tree's own string, so it holds as long as the tree is unchanged.
std::string_view textMember(const Value& node, const char* name) {
    const Value* member = node.find(name);
    return member && member->isString() ? std::string_view(member->asString()) : std::string_view();
}

bool isFocused(const Value& node) {
    const Value* focused = node.find("focused");
    return focused && focused->isBool() && focused->asBool();
}

// Calls visit with each child of a container (tiled, then floating).
template <typename Visit>
bool eachChild(const Value& node, Visit visit) {
    for (const char* children : {"nodes", "floating_nodes"}) {
        const Value* list = node.find(children);
        if (!list || !list->isArray()) continue;
        for (const Value& child : list->asArray()) {
            // The first visit that returns true ends the walk, and in findFocused() that result
            // passes up through all levels of the recursion.
            if (child.isObject() && visit(child)) return true;
        }
    }
    return false;
}

const Value* childWithID(const Value& node, std::uint64_t id) {
    const Value* found = nullptr;
    eachChild(node, [&](const Value& child) {
        // A child without a readable id has an empty optional, which is unequal to any number, so
        // it is passed over.
        if (nodeID(child) != id) return false;
        found = &child;
        return true;
    });
    return found;
}

// The ids of a container's children, most recently focused first.
std::vector<std::uint64_t> focusOrder(const Value& node) {
    std::vector<std::uint64_t> order;
    const Value* focus = node.find("focus");
    if (!focus || !focus->isArray()) return order;
    for (const Value& entry : focus->asArray()) {
        if (entry.isInteger() && entry.kind() == Value::Kind::unsignedInteger)
            order.push_back(entry.asUInt64());
        else if (entry.isInteger() && entry.asInt64() >= 0)
            order.push_back(static_cast<std::uint64_t>(entry.asInt64()));
    }
    return order;
}

struct Found {
    const Value* window = nullptr;
    const Value* workspace = nullptr;
};

// The focused node and the workspace it is on.
bool findFocused(const Value& node, const Value* workspace, Found& found) {
    // The workspace is handed down to the children. It stays null for a focused node outside any
    // workspace, and the caller then gives up.
    if (textMember(node, "type") == "workspace") workspace = &node;
    if (isFocused(node)) {
        found = {&node, workspace};
        return true;
    }
    return eachChild(node, [&](const Value& child) { return findFocused(child, workspace, found); });
}

}  // namespace

std::string swayKeyboardReturn(const std::string& tree, std::string_view appID, std::string_view title) {
    Value root;
    try {
        root = base::json::parse(tree);
    } catch (const std::exception&) {
        return {};
    }
    if (!root.isObject()) return {};
    Found focused;
    if (!findFocused(root, nullptr, focused) || !focused.workspace) return {};
    const Value& window = *focused.window;
    if (textMember(window, "app_id") != appID || textMember(window, "name") != title) return {};
    const std::optional<std::uint64_t> ours = nodeID(window);
    // The window focused before ours on its workspace, down to the window
    // its container last focused.
    const Value* before = nullptr;
    for (std::uint64_t id : focusOrder(*focused.workspace)) {
        // With the order 7, 4, 9 and our window as 7, the choice is 4, or 9 when 4 is no longer
        // among the workspace's children.
        if (id == ours) continue;
        if ((before = childWithID(*focused.workspace, id))) break;
    }
    // Goes down by the first id of each list: a container whose order is 12, 11 leads to 12. A
    // node with an empty list, or whose first id is not its child, is where the walk ends.
    while (before) {
        const std::vector<std::uint64_t> order = focusOrder(*before);
        const Value* inner = order.empty() ? nullptr : childWithID(*before, order.front());
        if (!inner) break;
        before = inner;
    }
    if (!before) return {};
    const std::optional<std::uint64_t> id = nodeID(*before);
    if (!id) return {};
    return "[con_id=" + std::to_string(*id) + "] focus";
}

}  // namespace vantoril::app
