/*
 * Drives the capsule window with places and sway window events, and compares the commands that
 * arrive at a fake sway socket. The window puts its commands into a queue, which sends them over
 * the socket; where the window's position or the keyboard focus is needed, a second connection
 * supplies sway's tree. Each test builds queue and window in an inner block and reads the received
 * payloads after that block, when both have been destroyed. The expected lists therefore cover
 * everything sent up to and during the queue's destruction.
 */
#include "app/session/sway_capsule_window.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../platform/sway/fake_sway.h"
#include "support/common/temp_dir.h"

namespace {

using platform::sway::SwayCommandQueue;
using platform::sway::SwayIpc;
using vantoril::app::SwayCapsuleWindow;
using vantoril::testing::FakeSway;
using vantoril::testing::frame;

// Whole commands are compared, so this must equal the criteria the window writes, character for
// character. The raw string keeps the backslashes that escape the dots for sway's regular
// expressions.
constexpr const char* kCriteria = R"([app_id="^app\.vantoril\.Vantoril$" title="^Vantoril Capsule$"])";

// The defaults describe the capsule itself, so a test names just what differs. The values go into
// the JSON unescaped and must not contain quotes or backslashes.
std::string windowEvent(const std::string& change, const std::string& appID = "app.vantoril.Vantoril",
                        const std::string& title = "Vantoril Capsule") {
    return R"({"change":")" + change + R"(","container":{"id":7,"app_id":")" + appID + R"(","name":")" + title +
           R"("}})";
}

// One parameter of the suite: the calls to make on the window and the commands expected for them,
// in order. The name also becomes part of the test's name, so it may hold only letters, digits and
// underscores.
struct Sequence {
    const char* name;
    std::function<void(SwayCapsuleWindow&)> run;
    std::vector<std::string> commands;
};

// GoogleTest finds this by argument-dependent lookup and prints the name when a case fails;
// without it the struct would be shown as raw bytes.
void PrintTo(const Sequence& sequence, std::ostream* out) { *out << sequence.name; }

class SwayCapsuleWindowTest : public testing::TestWithParam<Sequence> {};

// The commands with each run of moves one after another cut to its last.
std::vector<std::string> lastOfEachRunOfMoves(const std::vector<std::string>& commands) {
    // The move must follow the criteria directly. A mapping command, which has the rules first and
    // the place at its end, does not match this prefix and so is never dropped.
    const std::string move = std::string(kCriteria) + " move absolute position";
    std::vector<std::string> kept;
    for (const std::string& command : commands) {
        // For example, rules, move 617 790, move 604 765 becomes rules, move 604 765. Two moves
        // with another command between them both stay.
        if (!kept.empty() && kept.back().starts_with(move) && command.starts_with(move)) kept.pop_back();
        kept.push_back(command);
    }
    return kept;
}

// What reaches sway for a sequence of places and window events: a place
// while the window is mapped moves it; mapping gives it its rules and the
// last place asked for; other windows and unreadable events change nothing.
TEST_P(SwayCapsuleWindowTest, SendsThePlaceWhileTheWindowIsMappedAndEachTimeItMaps) {
    test_support::TempDir folder;
    const auto socket = folder.path() / "sway-ipc.sock";
    FakeSway sway(socket, frame(0, R"([{"success":true}])"));
    {
        // The queue is declared before the window that is built on it, so the window is destroyed
        // first. Both are gone before the payloads are read.
        SwayCommandQueue queue(SwayIpc(socket), [](const std::string&, const platform::sway::SwayIpcError&) {});
        SwayCapsuleWindow window(queue, std::nullopt, "app.vantoril.Vantoril", "Vantoril Capsule");
        GetParam().run(window);
    }
    // Moves asked for one after another may reach sway as the last of them.
    EXPECT_EQ(lastOfEachRunOfMoves(sway.payloads()), lastOfEachRunOfMoves(GetParam().commands));
}

// A comma in a sway command keeps the criteria for the next part, where a semicolon would drop
// them. Rules and place can thus go to the same window in one command.
const std::string kRules = std::string(kCriteria) + " floating enable, sticky enable, border none";

INSTANTIATE_TEST_SUITE_P(Sequences, SwayCapsuleWindowTest,
                         testing::Values(Sequence{"PlaceBeforeTheWindowMaps",
                                                  [](SwayCapsuleWindow& w) {
                                                      // Nothing can be moved before the window exists, so
                                                      // both places wait. The mapping then carries just
                                                      // the later one, 604 765.
                                                      w.place(617, 790);
                                                      w.place(604, 765);
                                                      w.windowEvent(windowEvent("new"));
                                                  },
                                                  {kRules + ", move absolute position 604 765"}},
                                         Sequence{"MappedBeforeAnyPlace",
                                                  [](SwayCapsuleWindow& w) {
                                                      // With no place known yet, the mapping sends the
                                                      // rules alone. The queue may or may not have
                                                      // replaced 617 790 by the time it sends, so after
                                                      // both lists are cut the comparison is between the
                                                      // rules and move 604 765.
                                                      w.windowEvent(windowEvent("new"));
                                                      w.place(617, 790);
                                                      w.place(617, 790);
                                                      w.place(604, 765);
                                                  },
                                                  {kRules, std::string(kCriteria) + " move absolute position 617 790",
                                                   std::string(kCriteria) + " move absolute position 604 765"}},
                                         Sequence{"UnmappedAndMappedAgain",
                                                  [](SwayCapsuleWindow& w) {
                                                      w.place(617, 790);
                                                      w.windowEvent(windowEvent("new"));
                                                      // After the close the window counts as unmapped, so
                                                      // 604 765 is kept and not sent. The next mapping
                                                      // repeats the rules along with it, because sway sees
                                                      // a new window that has none of them.
                                                      w.windowEvent(windowEvent("close"));
                                                      w.place(604, 765);
                                                      w.windowEvent(windowEvent("new"));
                                                  },
                                                  {kRules + ", move absolute position 617 790",
                                                   kRules + ", move absolute position 604 765"}},
                                         Sequence{"NamedOnlyAfterItMapped",
                                                  [](SwayCapsuleWindow& w) {
                                                      w.place(617, 790);
                                                      // A window may map before its title is set, and then
                                                      // it does not match the capsule. The title event
                                                      // that completes the match counts as the mapping;
                                                      // the focus event after it must not send the rules a
                                                      // second time.
                                                      w.windowEvent(windowEvent("new", "app.vantoril.Vantoril", ""));
                                                      w.windowEvent(windowEvent("title"));
                                                      w.windowEvent(windowEvent("focus"));
                                                  },
                                                  {kRules + ", move absolute position 617 790"}},
                                         Sequence{"OtherWindowsAndUnreadableEvents",
                                                  [](SwayCapsuleWindow& w) {
                                                      // None of these events may mark the capsule as
                                                      // mapped: the right application with another title,
                                                      // another application with the right title, a close
                                                      // without a mapping, broken JSON, and JSON without a
                                                      // container. The last place is therefore still
                                                      // waiting at the end, and the expected list is
                                                      // empty.
                                                      w.place(617, 790);
                                                      w.windowEvent(
                                                          windowEvent("new", "app.vantoril.Vantoril", "Vantoril"));
                                                      w.windowEvent(windowEvent("new", "foot", "Vantoril Capsule"));
                                                      w.windowEvent(windowEvent("close"));
                                                      w.windowEvent("{not json");
                                                      w.windowEvent(R"({"change":"new"})");
                                                      w.place(604, 765);
                                                  },
                                                  {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Places asked for faster than sway takes them (a drag, while sway is slow
// to answer) reach sway as the last one when their turn comes, after the
// commands before them.
TEST(SwayCapsuleWindowPlaces, AskedFasterThanSwayTakesThemTheLastOneIsSent) {
    test_support::TempDir folder;
    const auto socket = folder.path() / "sway-ipc.sock";
    // Answers nothing for a while: each command keeps the queue waiting.
    FakeSway sway(socket, "");
    {
        SwayCommandQueue queue(SwayIpc(socket), [](const std::string&, const platform::sway::SwayIpcError&) {});
        SwayCapsuleWindow window(queue, std::nullopt, "app.vantoril.Vantoril", "Vantoril Capsule");
        // The mapping puts the rules at the head of the queue, where they wait for an answer while
        // the loop below asks for its places.
        window.windowEvent(windowEvent("new"));
        // Every step replaces the move still waiting. Step 40 gives 600 - 40 = 560 and 760 - 80 =
        // 680, the one move expected. The lists are compared uncut here, so a surviving earlier
        // move fails the test.
        for (int step = 1; step <= 40; ++step) window.place(600 - step, 760 - 2 * step);
    }
    EXPECT_EQ(sway.payloads(),
              (std::vector<std::string>{kRules, std::string(kCriteria) + " move absolute position 560 680"}));
}

// A tree of sway's: another application's window and one of ours with
// another title come before the capsule, which floats on a workspace.
std::string treeWith(const std::string& capsule) {
    // The two other windows each share one property with the capsule and have places of their own:
    // a search by title alone would answer 1,1 and one by application alone 2,2. The comma is
    // added just with a capsule, so the JSON stays valid without one.
    return R"({"type":"root","nodes":[{"type":"output","nodes":[{"type":"workspace","nodes":[)"
           R"({"app_id":"foot","name":"Vantoril Capsule","rect":{"x":1,"y":1}}],"floating_nodes":[)"
           R"({"app_id":"app.vantoril.Vantoril","name":"Vantoril","rect":{"x":2,"y":2}})" +
           (capsule.empty() ? "" : "," + capsule) + "]}]}]}";
}

// Where sway has the window (a binding of sway's may have moved it) is read
// from its tree, and is then the window's place: asking for the place before moves
// it back. A tree that does not say where it is tells nothing.
TEST(SwayCapsuleWindowPosition, ReadsWhereSwayHasTheWindowFromItsTree) {
    struct Case {
        const char* name;
        std::string tree;
        std::optional<std::pair<int, int>> position;
    };
    // Left open after the comma on purpose: each case adds its own rect and the closing brace.
    const std::string capsule = R"({"app_id":"app.vantoril.Vantoril","name":"Vantoril Capsule",)";
    // A rect can be readable JSON and still give no place: null, a string for x, or 1e300, which
    // does not fit an int and whose conversion would be undefined behaviour.
    const Case cases[] = {
        {"floating", treeWith(capsule + R"("rect":{"x":1180,"y":12,"width":46,"height":7}})"), std::pair(1180, 12)},
        {"not there", treeWith(""), std::nullopt},
        {"without a rectangle", treeWith(capsule + R"("rect":null})"), std::nullopt},
        {"at no number", treeWith(capsule + R"("rect":{"x":"left","y":12}})"), std::nullopt},
        {"far beyond any screen", treeWith(capsule + R"("rect":{"x":1e300,"y":12}})"), std::nullopt},
        {"unreadable", "{not json", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir folder;
        // Commands and tree have separate sockets, so the payloads compared below hold commands
        // and no request for the tree.
        FakeSway commands(folder.path() / "commands.sock", frame(0, R"([{"success":true}])"));
        FakeSway tree(folder.path() / "tree.sock", frame(4, c.tree));
        {
            SwayCommandQueue queue(SwayIpc(folder.path() / "commands.sock"),
                                   [](const std::string&, const platform::sway::SwayIpcError&) {});
            SwayCapsuleWindow window(queue, SwayIpc(folder.path() / "tree.sock"), "app.vantoril.Vantoril",
                                     "Vantoril Capsule");
            window.place(604, 765);
            window.windowEvent(windowEvent("new"));
            // Reading the position also changes what the window takes as its place. After 1180,12
            // has been read, asking for 604 765 again is a change and is sent; after nullopt the
            // place is still 604 765, and the same request sends nothing.
            EXPECT_EQ(window.position(), c.position);
            window.place(604, 765);
        }
        std::vector<std::string> sent = {kRules + ", move absolute position 604 765"};
        if (c.position) sent.push_back(std::string(kCriteria) + " move absolute position 604 765");
        EXPECT_EQ(commands.payloads(), sent);
    }
}

// Giving the keyboard back asks sway's tree in its turn, after the commands
// before it, and focuses the window that had it before the capsule; with
// the keyboard elsewhere, or no tree to ask, nothing more reaches sway.
TEST(SwayCapsuleWindowKeyboard, GoesBackToTheWindowThatHadItOnlyWhereSwayLeftItOnTheCapsule) {
    // The focus list names the children by id, most recently focused first. Here 10, the capsule,
    // is followed by 11, so 11 is the window to go back to.
    const std::string capsuleFocused =
        R"({"type":"root","nodes":[{"type":"output","nodes":[{"type":"workspace","focus":[10,11],"nodes":[)"
        R"({"id":11,"app_id":"foot","name":"foot","focused":false}],"floating_nodes":[)"
        R"({"id":10,"app_id":"app.vantoril.Vantoril","name":"Vantoril Capsule","focused":true}]}]}]})";
    const std::string footFocused =
        R"({"type":"root","nodes":[{"type":"output","nodes":[{"type":"workspace","focus":[11,10],"nodes":[)"
        R"({"id":11,"app_id":"foot","name":"foot","focused":true}],"floating_nodes":[)"
        R"({"id":10,"app_id":"app.vantoril.Vantoril","name":"Vantoril Capsule","focused":false}]}]}]})";
    struct Case {
        const char* name;
        // Without a value the window gets no tree connection at all, which differs from a
        // connection that answers with an unreadable tree.
        std::optional<std::string> tree;
        std::vector<std::string> commands;
    };
    const std::string placed = kRules + ", move absolute position 604 765";
    const Case cases[] = {
        {"left on the capsule", capsuleFocused, {placed, "[con_id=11] focus"}},
        {"on another window", footFocused, {placed}},
        {"no tree", std::nullopt, {placed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir folder;
        FakeSway commands(folder.path() / "commands.sock", frame(0, R"([{"success":true}])"));
        FakeSway tree(folder.path() / "tree.sock", frame(4, c.tree.value_or("")));
        {
            SwayCommandQueue queue(SwayIpc(folder.path() / "commands.sock"),
                                   [](const std::string&, const platform::sway::SwayIpcError&) {});
            std::optional<SwayIpc> ipc;
            if (c.tree) ipc = SwayIpc(folder.path() / "tree.sock");
            SwayCapsuleWindow window(queue, ipc, "app.vantoril.Vantoril", "Vantoril Capsule");
            window.place(604, 765);
            window.windowEvent(windowEvent("new"));
            window.giveKeyboardBack();
        }
        EXPECT_EQ(commands.payloads(), c.commands);
    }
}

}  // namespace
