// The wlroots protocols against a real compositor (headless sway): the
// clipboard through data control, the paste keys through a virtual keyboard
// into a Qt 6 window, a GTK 3 window and a foot terminal, and the toplevel
// list.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/wayland/data_control_clipboard.h"
#include "platform/wayland/toplevel_list.h"
#include "platform/wayland/virtual_keyboard.h"
#include "platform/x11/paste_chord.h"
#include "support/common/poll.h"
#include "support/common/temp_dir.h"
#include "support/wayland/headless_sway.h"
#include "support/wayland/wayland_relay.h"

namespace {

using namespace platform::wayland;
namespace fs = std::filesystem;

constexpr platform::x11::KeySymbol kControl = 0xffe3, kShift = 0xffe1, kV = 0x76;

using vantoril::testing::fileText;

class WaylandProtocolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (sway_.unavailableReason()) GTEST_SKIP() << *sway_.unavailableReason();
    }
    std::optional<Toplevel> waitForToplevel(ToplevelList& list, const std::string& appID) {
        std::optional<Toplevel> found;
        test_support::pollUntil(
            [&] {
                for (const Toplevel& toplevel : list.toplevels())
                    if (toplevel.appID == appID && toplevel.activated) found = toplevel;
                return found.has_value();
            },
            test_support::kMachineBound);
        return found;
    }

    vantoril::testing::HeadlessSway sway_;
    test_support::TempDir dir_;
};

TEST_F(WaylandProtocolsTest, TheCompositorOffersTheProtocolsTheDeliveryUses) {
    auto offered = offeredInterfaces(sway_.socket());
    ASSERT_TRUE(offered);
    for (const char* protocol :
         {"zwlr_data_control_manager_v1", "zwp_virtual_keyboard_manager_v1", "zwlr_foreign_toplevel_manager_v1"})
        EXPECT_NE(std::find(offered->begin(), offered->end(), protocol), offered->end()) << protocol;
    EXPECT_FALSE(offeredInterfaces(dir_.path() / "no-such-socket"));
}

TEST_F(WaylandProtocolsTest, TheClipboardIsSetReadAndCountedWithoutAWindow) {
    DataControlClipboard clipboard(sway_.socket());
    EXPECT_EQ(clipboard.read(), ClipboardContents{});  // nothing copied yet
    clipboard.set(DataControlClipboard::textContents("dictated text"));
    EXPECT_TRUE(clipboard.ownsSelection());
    EXPECT_EQ(clipboard.readCount(), 0);
    EXPECT_EQ(sway_.clipboard(), "dictated text");
    EXPECT_TRUE(test_support::pollUntil([&] { return clipboard.readCount() == 1; }));

    // Another client copies: its contents come back whole, ours are gone.
    sway_.launch({"wl-copy", "--type", "text/html", "<b>kept</b>"});
    ASSERT_TRUE(test_support::pollUntil([&] { return !clipboard.ownsSelection(); }));
    std::optional<ClipboardContents> kept;
    ASSERT_TRUE(test_support::pollUntil([&] {
        kept = clipboard.read();
        return kept && !kept->empty();
    }));
    EXPECT_EQ(kept->front(), (std::pair<std::string, std::string>{"text/html", "<b>kept</b>"}));

    // Given back, a reader gets the other client's bytes again.
    clipboard.set(*kept);
    EXPECT_TRUE(clipboard.ownsSelection());
    EXPECT_EQ(sway_.clipboard(), "<b>kept</b>");
}

TEST_F(WaylandProtocolsTest, ASelectionBeyondTheLimitIsNotKept) {
    DataControlClipboard small(sway_.socket(), {}, {.maximumBytes = 1000});
    sway_.launch({"wl-copy", std::string(5000, 'x')});
    ASSERT_TRUE(test_support::pollUntil([&] { return sway_.clipboard().size() == 5000; }));
    EXPECT_FALSE(small.read());
}

// A reader that takes the start of a large selection and leaves ends only
// its own transfer; the next reader gets the whole.
TEST_F(WaylandProtocolsTest, AReaderThatLeavesEarlyEndsOnlyItsTransfer) {
    DataControlClipboard clipboard(sway_.socket());
    const std::string large(4u << 20, 'x');
    clipboard.set(DataControlClipboard::textContents(large));
    std::string command = "env -i";
    for (const std::string& variable : sway_.clientEnvironment()) command += " '" + variable + "'";
    command += " sh -c 'wl-paste --no-newline | head -c 10'";
    std::string start;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[64];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) start.append(buffer, n);
        ::pclose(pipe);
    }
    EXPECT_EQ(start, std::string(10, 'x'));
    EXPECT_TRUE(clipboard.ownsSelection());
    EXPECT_EQ(sway_.clipboard().size(), large.size());
}

// An owner that answers one format after another, each after `delay`.
class SlowOwner {
public:
    SlowOwner(vantoril::testing::HeadlessSway& sway, fs::path log, int formats, std::chrono::milliseconds delay)
        : log_(std::move(log)) {
        sway.launch(
            {VANTORIL_SLOW_CLIPBOARD_OWNER, std::to_string(formats), std::to_string(delay.count()), log_.string()});
    }
    bool ready() const {
        return test_support::pollUntil([&] { return fileText(log_).starts_with("ready\n"); });
    }
    // Whether a reader has asked for a format.
    bool asked() const { return fileText(log_).find("request") != std::string::npos; }

private:
    fs::path log_;
};

TEST_F(WaylandProtocolsTest, ASelectionIsReadWithinOneDeadlineForAllItsFormats) {
    using namespace std::chrono_literals;
    DataControlClipboard clipboard(sway_.socket(), {}, {.readLimit = 1500ms});
    {
        // Prompt: every format of many comes whole, each its own.
        SlowOwner owner(sway_, dir_.path() / "prompt.log", 24, 0ms);
        ASSERT_TRUE(owner.ready());
        std::optional<ClipboardContents> read = clipboard.read();
        ASSERT_TRUE(read);
        ASSERT_EQ(read->size(), 24u);
        for (std::size_t i = 0; i < read->size(); ++i) {
            EXPECT_EQ((*read)[i].first, "text/x-format-" + std::to_string(i));
            EXPECT_EQ((*read)[i].second, "format " + std::to_string(i));
        }
    }
    // Each format well within the limit, all of them together well beyond.
    SlowOwner slow(sway_, dir_.path() / "slow.log", 8, 400ms);
    ASSERT_TRUE(slow.ready());
    EXPECT_FALSE(clipboard.read());
}

TEST_F(WaylandProtocolsTest, ASlowOwnerHoldsUpNoOtherCallOfTheClipboard) {
    using namespace std::chrono_literals;
    DataControlClipboard clipboard(sway_.socket(), {}, {.readLimit = 3000ms});
    SlowOwner slow(sway_, dir_.path() / "slow.log", 8, 1000ms);
    ASSERT_TRUE(slow.ready());
    std::future<std::optional<ClipboardContents>> read =
        std::async(std::launch::async, [&] { return clipboard.read(); });
    ASSERT_TRUE(test_support::pollUntil([&] { return slow.asked(); }));
    // Set and checked while the read still waits for the owner.
    clipboard.set(DataControlClipboard::textContents("dictated text"));
    EXPECT_TRUE(clipboard.ownsSelection());
    EXPECT_EQ(read.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(sway_.clipboard(), "dictated text");
    EXPECT_FALSE(read.get());
}

TEST_F(WaylandProtocolsTest, PasteKeysReachAQtWindowAndAFootTerminal) {
    // The seat's keyboard, before any window maps.
    VirtualKeyboard keyboard(sway_.socket());
    DataControlClipboard clipboard(sway_.socket());
    ToplevelList windows(sway_.socket());

    const fs::path qtText = dir_.path() / "qt.txt";
    sway_.launch({VANTORIL_WAYLAND_TEXT_TARGET, "vantoril.test.qt", qtText.string()}, {"QT_QPA_PLATFORM=wayland"});
    std::optional<Toplevel> qt = waitForToplevel(windows, "vantoril.test.qt");
    ASSERT_TRUE(qt) << sway_.log();
    EXPECT_EQ(qt->title, "Paste target");

    const fs::path footText = dir_.path() / "foot.txt";
    sway_.launch(
        {"foot", "--app-id=vantoril.test.foot", "sh", "-c", "stty raw -echo; exec cat > " + footText.string()});
    std::optional<Toplevel> foot = waitForToplevel(windows, "vantoril.test.foot");
    ASSERT_TRUE(foot) << sway_.log();

    // Back to the Qt window, which pastes with Ctrl+V.
    ASSERT_TRUE(windows.activate(qt->id));
    ASSERT_TRUE(test_support::pollUntil([&] { return windows.activated() && windows.activated()->id == qt->id; }));
    clipboard.set(DataControlClipboard::textContents("Hello from a dictation"));
    // A modifier the keymap has no modifier for is refused, not typed.
    EXPECT_FALSE(keyboard.post({{0x61}, kV}));
    ASSERT_TRUE(keyboard.post({{kControl}, kV}));
    EXPECT_TRUE(test_support::pollUntil([&] { return fileText(qtText) == "Hello from a dictation"; }))
        << fileText(qtText);
    EXPECT_GE(clipboard.readCount(), 1);

    // The terminal pastes with Ctrl+Shift+V.
    ASSERT_TRUE(windows.activate(foot->id));
    ASSERT_TRUE(test_support::pollUntil([&] { return windows.activated() && windows.activated()->id == foot->id; }));
    clipboard.set(DataControlClipboard::textContents("into the terminal"));
    ASSERT_TRUE(keyboard.post({{kControl, kShift}, kV}));
    EXPECT_TRUE(test_support::pollUntil([&] { return fileText(footText) == "into the terminal"; }))
        << fileText(footText);
}

// A reload of sway's configuration gives every keyboard of the seat the
// configuration's keymap, ours too: a paste after it must still read as
// the paste keys (the configuration's keymap has digits where ours has
// modifiers), in the Qt and the GTK 3 window.
TEST_F(WaylandProtocolsTest, PasteKeysKeepTheirMeaningAfterSwayReloadsItsConfiguration) {
    VirtualKeyboard keyboard(sway_.socket());
    DataControlClipboard clipboard(sway_.socket());
    ToplevelList windows(sway_.socket());
    struct Target {
        const char* appID;
        std::vector<std::string> argv;
        std::vector<std::string> environment;
    };
    const fs::path qtText = dir_.path() / "qt.txt", gtkText = dir_.path() / "gtk.txt";
    const Target targets[] = {
        {"vantoril.test.qt", {VANTORIL_WAYLAND_TEXT_TARGET, "vantoril.test.qt", qtText}, {"QT_QPA_PLATFORM=wayland"}},
        {"vantoril.test.gtk",
         {"/usr/bin/python3", VANTORIL_GTK_TEXT_TARGET, "vantoril.test.gtk", gtkText},
         {"GDK_BACKEND=wayland"}},
    };
    for (const Target& target : targets) {
        SCOPED_TRACE(target.appID);
        const fs::path text = target.argv.back();
        sway_.launch(target.argv, target.environment);
        std::optional<Toplevel> window = waitForToplevel(windows, target.appID);
        ASSERT_TRUE(window) << sway_.log();
        std::string expected;
        for (const char* word : {"one", "two"}) {
            ASSERT_NO_THROW(sway_.run("reload")) << sway_.log();
            clipboard.set(DataControlClipboard::textContents(word));
            ASSERT_TRUE(keyboard.post({{kControl}, kV}));
            expected += word;
            EXPECT_TRUE(test_support::pollUntil([&] { return fileText(text) == expected; })) << fileText(text);
        }
    }
}

// A window repeats a key it sees held past the repeat delay (sway's
// default is 600 ms): were the paste keys let go only after a stall, the
// window would paste again and again. Here every answer of the compositor
// reaches the keyboard a second past the repeat delay, so a round trip
// between the press and the release would hold the keys down that long:
// the paste still arrives once.
struct StalledPaste {
    const char* name;
    const char* appID;
    std::vector<std::string> argv;  // the file for its text follows
    std::vector<std::string> environment;
    platform::x11::KeyChord chord;
    // The keyboards' repeat delay the user set in sway; 0: sway's default.
    int repeatDelayMs = 0;
};

void PrintTo(const StalledPaste& paste, std::ostream* out) { *out << paste.name; }

class StalledPasteTest : public WaylandProtocolsTest, public ::testing::WithParamInterface<StalledPaste> {};

TEST_P(StalledPasteTest, APasteArrivesOnceHoweverLateTheCompositorsAnswersCome) {
    using namespace std::chrono_literals;
    const StalledPaste& paste = GetParam();
    constexpr std::chrono::milliseconds kSwayRepeatDelay{600};
    const std::chrono::milliseconds repeatDelay =
        paste.repeatDelayMs ? std::chrono::milliseconds(paste.repeatDelayMs) : kSwayRepeatDelay;
    if (paste.repeatDelayMs)
        ASSERT_NO_THROW(sway_.run("input type:keyboard repeat_delay " + std::to_string(paste.repeatDelayMs)));
    vantoril::testing::WaylandRelay relay(sway_.socket(), "zwp_virtual_keyboard_manager_v1");
    // It waits for every answer as long as the machine may take.
    VirtualKeyboard keyboard(relay.socket(), {.answerLimit = test_support::kMachineBound});
    DataControlClipboard clipboard(sway_.socket());
    ToplevelList windows(sway_.socket());

    const fs::path text = dir_.path() / "text.txt";
    std::vector<std::string> argv = paste.argv;
    argv.push_back(argv.back() == "-c" ? "stty raw -echo; exec cat > " + text.string() : text.string());
    sway_.launch(argv, paste.environment);
    ASSERT_TRUE(waitForToplevel(windows, paste.appID)) << sway_.log();
    clipboard.set(DataControlClipboard::textContents("one paste"));
    relay.delayEvents(repeatDelay + 1s);
    ASSERT_TRUE(keyboard.post(paste.chord));
    EXPECT_EQ(vantoril::testing::settledFileText(text), "one paste");
}

INSTANTIATE_TEST_SUITE_P(Windows, StalledPasteTest,
                         ::testing::Values(StalledPaste{"QtWindow",
                                                        "vantoril.test.qt",
                                                        {VANTORIL_WAYLAND_TEXT_TARGET, "vantoril.test.qt"},
                                                        {"QT_QPA_PLATFORM=wayland"},
                                                        {{kControl}, kV}},
                                           StalledPaste{"FootWithAShortRepeatDelay",
                                                        "vantoril.test.foot",
                                                        {"foot", "--app-id=vantoril.test.foot", "sh", "-c"},
                                                        {},
                                                        {{kControl, kShift}, kV},
                                                        250},
                                           StalledPaste{
                                               "GtkWindowWithAShortRepeatDelay",
                                               "vantoril.test.gtk",
                                               {"/usr/bin/python3", VANTORIL_GTK_TEXT_TARGET, "vantoril.test.gtk"},
                                               {"GDK_BACKEND=wayland"},
                                               {{kControl}, kV},
                                               250}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
