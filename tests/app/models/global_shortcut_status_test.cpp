/*
 * Tables what the user and the log are told about a global shortcut's status. A status, with its
 * diagnosis or reason, goes into make() together with the shortcut's display text, and the result
 * holds the title, detail and action to show. An active status has a log token but gives no
 * presentation. The second test covers comparison, which has to see the payload of a status and
 * the action of a presentation.
 */
#include "app/models/global_shortcut_status.h"

#include <gtest/gtest.h>

#include "app/models/global_shortcut.h"

namespace {

using namespace vantoril::app;
using Diagnosis = AccessibilityGrantDiagnosis;

TEST(GlobalShortcutStatusPresentation, EachStatusGetsItsTextsActionAndLogToken) {
    const std::string s = "Ctrl+Alt+Space";
    struct Case {
        GlobalShortcutStatus status;
        const char* token;
        const char* title;
        const char* detailStart;
        const char* actionTitle;
        GlobalShortcutRepair action;
    };
    // The two lost diagnoses share their title, detail and action and differ only in the log
    // token, so the log alone tells them apart.
    const Case cases[] = {
        {GlobalShortcutStatus::inactive(Diagnosis::granted), "inactive", "Ctrl+Alt+Space works only inside Vantoril",
         "Shortcuts in other applications need an X11 session.", "Check Again", GlobalShortcutRepair::allow},
        {GlobalShortcutStatus::inactive(Diagnosis::neverGranted), "accessibility-not-granted",
         "Ctrl+Alt+Space works only inside Vantoril", "Shortcuts in other applications", "Check Again",
         GlobalShortcutRepair::allow},
        {GlobalShortcutStatus::inactive(Diagnosis::lost), "accessibility-lost",
         "Ctrl+Alt+Space stopped working outside Vantoril", "Vantoril lost the X server's key events.", "Repair",
         GlobalShortcutRepair::repair},
        {GlobalShortcutStatus::inactive(Diagnosis::lostAfterSigningChange), "accessibility-lost-after-signing-change",
         "Ctrl+Alt+Space stopped working outside Vantoril", "Vantoril lost the X server's key events.", "Repair",
         GlobalShortcutRepair::repair},
        {GlobalShortcutStatus::unavailable(), "tap-unavailable", "Ctrl+Alt+Space could not be registered",
         "The X server refused", "Retry", GlobalShortcutRepair::retry},
        // The monitor's own reason is the whole explanation.
        {GlobalShortcutStatus::unavailable("Another application already holds Ctrl+Alt+Space."), "tap-unavailable",
         "Ctrl+Alt+Space could not be registered", "Another application already holds Ctrl+Alt+Space.", "Retry",
         GlobalShortcutRepair::retry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(c.status.logDescription(), c.token);
        auto presentation = GlobalShortcutStatusPresentation::make(c.status, s);
        // Has to stop the test, since the lines below dereference a result that may be empty.
        ASSERT_TRUE(presentation);
        EXPECT_EQ(presentation->title, c.title);
        EXPECT_TRUE(presentation->detail.starts_with(c.detailStart)) << presentation->detail;
        // The prefix check alone would accept text added after a given reason.
        if (!c.status.reason.empty()) EXPECT_EQ(presentation->detail, c.status.reason);
        EXPECT_EQ(presentation->actionTitle, c.actionTitle);
        EXPECT_EQ(presentation->action, c.action);
    }
    EXPECT_EQ(GlobalShortcutStatus::active().logDescription(), "active");
    EXPECT_FALSE(GlobalShortcutStatusPresentation::make(GlobalShortcutStatus::active(), "anything"));
}

TEST(GlobalShortcutStatusPresentation, EqualityCoversPayloadAndAction) {
    EXPECT_NE(GlobalShortcutStatus::inactive(Diagnosis::lost), GlobalShortcutStatus::inactive(Diagnosis::granted));
    EXPECT_NE(GlobalShortcutStatus::unavailable("taken"), GlobalShortcutStatus::unavailable());
    // Dereferenced without a check because the table above already requires a presentation for
    // this status.
    auto a = *GlobalShortcutStatusPresentation::make(GlobalShortcutStatus::unavailable(), "x");
    auto b = a;
    // unavailable() gives the retry action, so this assignment really makes the copy differ.
    b.action = GlobalShortcutRepair::allow;
    EXPECT_NE(a, b);
}

}  // namespace
