#include "app/session/sway_keyboard_return.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vantoril::app::swayKeyboardReturn;

constexpr const char* kAppID = "app.vantoril.Vantoril";
constexpr const char* kTitle = "Vantoril Capsule";

// A window of sway's tree; focused: sway has the keyboard on it.
std::string window(int id, const std::string& appID, const std::string& title, bool focused = false) {
    return R"({"id":)" + std::to_string(id) + R"(,"type":"con","app_id":")" + appID + R"(","name":")" + title +
           R"(","focused":)" + (focused ? "true" : "false") + R"(,"nodes":[],"floating_nodes":[],"focus":[]})";
}

std::string capsule(bool focused = true) { return window(10, kAppID, kTitle, focused); }

// A container or workspace: its tiled and floating children, and their ids
// in the order they last had the keyboard.
std::string container(int id, const char* type, const std::string& nodes, const std::string& floating,
                      const std::string& focus) {
    return R"({"id":)" + std::to_string(id) + R"(,"type":")" + type + R"(","focused":false,"nodes":[)" + nodes +
           R"(],"floating_nodes":[)" + floating + R"(],"focus":[)" + focus + "]}";
}

std::string tree(const std::string& outputs) {
    return R"({"id":1,"type":"root","focused":false,"nodes":[)" + outputs + R"(],"focus":[]})";
}

std::string output(int id, const std::string& workspace) {
    return R"({"id":)" + std::to_string(id) + R"(,"type":"output","focused":false,"nodes":[)" + workspace +
           R"(],"focus":[]})";
}

// The keyboard goes back, from the capsule, to the window its workspace
// focused before it (down to the window a container of them last had in
// front); nowhere when it is on another window, or no other window on the
// capsule's workspace had it.
TEST(SwayKeyboardReturn, GivesTheKeyboardToTheWindowThatHadItBeforeTheCapsule) {
    const std::string target = window(11, "vantoril.test.qt", "Notes");
    const std::string terminal = window(12, "foot", "foot");
    const std::string split = container(20, "con", window(21, "a", "A") + "," + window(22, "b", "B"), "", "22,21");
    struct Case {
        const char* name;
        std::string tree;
        std::string command;
    };
    const Case cases[] = {
        {"a floating window before the capsule",
         tree(output(2, container(3, "workspace", terminal, target + "," + capsule(), "10,11,12"))),
         "[con_id=11] focus"},
        {"a tiled window in a split container",
         tree(output(2, container(3, "workspace", split + "," + terminal, capsule(), "10,20,12"))),
         "[con_id=22] focus"},
        {"a window no longer there is passed over",
         tree(output(2, container(3, "workspace", terminal, capsule(), "10,99,12"))), "[con_id=12] focus"},
        {"the capsule on the second output's workspace",
         tree(output(2, container(3, "workspace", terminal, "", "12")) + "," +
              output(4, container(5, "workspace", window(13, "gedit", "G"), capsule(), "10,13"))),
         "[con_id=13] focus"},
        {"the keyboard on another window",
         tree(output(2, container(3, "workspace", window(12, "foot", "foot", true), target + "," + capsule(false),
                                  "12,10,11"))),
         ""},
        {"the keyboard on our main window",
         tree(output(2, container(3, "workspace", window(12, kAppID, "Vantoril", true), capsule(false), "12,10"))), ""},
        {"the capsule alone on its workspace", tree(output(2, container(3, "workspace", "", capsule(), "10"))), ""},
        {"no window focused", tree(output(2, container(3, "workspace", terminal, capsule(false), "12,10"))), ""},
        {"unreadable", "{not json", ""},
        {"no object", "[]", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(swayKeyboardReturn(c.tree, kAppID, kTitle), c.command);
    }
}

}  // namespace
