// Delivery aimed at the window of the start: an application with two
// windows gets the text in the one that was in front when the capture began.

#include <gtest/gtest.h>

#include "app/store/desktop_insertion.h"
#include "base/concurrency/manual_executor.h"

namespace {

namespace app = vantoril::app;
using InsertionOutcome = app::TextInsertionService::Outcome;

// Keeps each text it is given and reports a read count the test controls. The desktop below raises
// that count when the paste chord is sent, which stands for the target having fetched the text.
class KeepingPasteboard final : public app::Pasteboard {
public:
    void setString(const std::string& text) override { texts.push_back(text); }
    int readCount(std::optional<std::uint32_t>) const override { return reads; }
    std::vector<std::string> texts;
    int reads = 0;  // the target reads as the chord arrives
};

// A desktop with one application, "org.example.Editor", and two windows.
struct TwoWindowDesktop {
    // Not owned, and may stay null; the chord then counts no read.
    KeepingPasteboard* clipboard = nullptr;
    // The state both function sets share: activating a window changes it, and the paste chord
    // notes it.
    std::uint32_t front = 0x22;
    std::vector<std::uint32_t> activatedWindows;
    std::vector<std::string> activatedApplications;
    std::vector<std::uint32_t> pastedInto;

    // The functions keep a pointer to this desktop, so it must outlive the insertion and stay in
    // place. The tests declare it first for that reason.
    app::TextInsertionEnvironment environment() {
        app::TextInsertionEnvironment e;
        e.isAccessibilityTrusted = [] { return true; };
        e.frontmostBundleIdentifier = [] { return std::optional<std::string>("org.example.Editor"); };
        // Bringing the application forward this way fails, so a paste cannot owe its success to
        // it.
        e.activateApplication = [](const std::string&) { return false; };
        e.modifiersHeld = [] { return false; };
        e.postPasteShortcut = [this](const std::string&) {
            // Notes the window in front at the moment of the chord, which is where the text would
            // land.
            pastedInto.push_back(front);
            if (clipboard) ++clipboard->reads;
            return true;
        };
        // Ends at once, so the delivery's pauses take no real time.
        e.sleep = [](base::Clock::Duration) -> base::Async<void> { co_return; };
        return e;
    }
    app::DesktopWindows windows() {
        return app::DesktopWindows{[this] { return std::optional<std::uint32_t>(front); },
                                   [this](std::uint32_t window) {
                                       activatedWindows.push_back(window);
                                       // The activation takes effect immediately, so a chord sent
                                       // afterwards lands in this window.
                                       front = window;
                                       return true;
                                   },
                                   [this](const std::string& id) {
                                       activatedApplications.push_back(id);
                                       return true;
                                   }};
    }
};

// Runs one delivery to its end on an executor of its own. The executor is declared before the
// flow, so it is destroyed after it.
InsertionOutcome deliver(app::DesktopInsertion& insertion, std::optional<app::InsertionTarget> target) {
    base::ManualExecutor executor;
    auto insert = insertion.insert("hello", std::move(target), {});
    insert.start(executor);
    executor.runUntil([&] { return insert.isDone(); });
    return std::move(insert).result();
}

TEST(DesktopInsertionTest, TheTextGoesToTheWindowOfTheStartNotTheApplicationsOtherWindow) {
    TwoWindowDesktop desktop;
    KeepingPasteboard pasteboard;
    desktop.clipboard = &pasteboard;
    app::DesktopInsertion insertion(pasteboard, desktop.environment(), desktop.windows());
    desktop.front = 0x11;
    const auto startWindow = insertion.frontmostWindow();
    ASSERT_EQ(startWindow, 0x11u);
    desktop.front = 0x22;  // the user moved to the editor's other window

    // Window 0x22 is in front by now. The insertion activates 0x11, which sets front to 0x11, and
    // the chord then notes 0x11.
    EXPECT_EQ(deliver(insertion, app::InsertionTarget{"org.example.Editor", startWindow}), InsertionOutcome::pasted);
    EXPECT_EQ(desktop.activatedWindows, std::vector<std::uint32_t>{0x11});
    EXPECT_EQ(desktop.pastedInto, std::vector<std::uint32_t>{0x11});
    EXPECT_EQ(pasteboard.texts, std::vector<std::string>{"hello"});
}

TEST(DesktopInsertionTest, WithoutAKnownWindowTheApplicationInFrontIsTheTarget) {
    TwoWindowDesktop desktop;
    KeepingPasteboard pasteboard;
    desktop.clipboard = &pasteboard;
    app::DesktopInsertion insertion(pasteboard, desktop.environment(), desktop.windows());
    // With no window to go back to, nothing is activated and the chord lands in 0x22, the window
    // in front by default.
    EXPECT_EQ(deliver(insertion, app::InsertionTarget{"org.example.Editor", std::nullopt}), InsertionOutcome::pasted);
    EXPECT_TRUE(desktop.activatedWindows.empty());
    EXPECT_EQ(desktop.pastedInto, std::vector<std::uint32_t>{0x22});
    // No target: only copied.
    EXPECT_EQ(deliver(insertion, std::nullopt), InsertionOutcome::noTarget);
    // One text from the paste and one from the delivery without a target, which still fills the
    // clipboard.
    EXPECT_EQ(pasteboard.texts.size(), 2u);
}

}  // namespace
