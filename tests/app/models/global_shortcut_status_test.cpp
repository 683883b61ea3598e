#include "app/models/global_shortcut_status.h"

#include <gtest/gtest.h>

#include "app/models/global_shortcut.h"

namespace {

using namespace vantoril::app;
using Diagnosis = AccessibilityGrantDiagnosis;

TEST(GlobalShortcutStatusPresentation, EachStatusGetsItsTextsActionAndLogToken) {
    const std::string s = GlobalShortcut::defaultShortcut().displayText();
    struct Case {
        GlobalShortcutStatus status;
        const char* token;
        const char* title;
        const char* detailStart;
        const char* actionTitle;
        GlobalShortcutRepair action;
    };
    const Case cases[] = {
        {GlobalShortcutStatus::inactive(Diagnosis::granted), "inactive",
         "Allow Accessibility to use \u2325 Space in any app", "Until then the shortcut only works", "Allow",
         GlobalShortcutRepair::allow},
        {GlobalShortcutStatus::inactive(Diagnosis::neverGranted), "accessibility-not-granted",
         "Allow Accessibility to use \u2325 Space in any app", "Until then", "Allow", GlobalShortcutRepair::allow},
        {GlobalShortcutStatus::inactive(Diagnosis::lost), "accessibility-lost",
         "\u2325 Space stopped working outside Vantoril", "Accessibility is switched off", "Repair",
         GlobalShortcutRepair::repair},
        {GlobalShortcutStatus::inactive(Diagnosis::lostAfterSigningChange), "accessibility-lost-after-signing-change",
         "\u2325 Space stopped working outside Vantoril",
         "macOS dropped the Accessibility permission when Vantoril's code", "Repair", GlobalShortcutRepair::repair},
        {GlobalShortcutStatus::unavailable(), "tap-unavailable", "\u2325 Space could not be registered",
         "macOS refused the keyboard event tap.", "Retry", GlobalShortcutRepair::retry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(c.status.logDescription(), c.token);
        auto presentation = GlobalShortcutStatusPresentation::make(c.status, s);
        ASSERT_TRUE(presentation);
        EXPECT_EQ(presentation->title, c.title);
        EXPECT_TRUE(presentation->detail.starts_with(c.detailStart)) << presentation->detail;
        EXPECT_EQ(presentation->actionTitle, c.actionTitle);
        EXPECT_EQ(presentation->action, c.action);
    }
    EXPECT_EQ(GlobalShortcutStatus::active().logDescription(), "active");
    EXPECT_FALSE(GlobalShortcutStatusPresentation::make(GlobalShortcutStatus::active(), "anything"));
}

TEST(GlobalShortcutStatusPresentation, EqualityCoversPayloadAndAction) {
    EXPECT_NE(GlobalShortcutStatus::inactive(Diagnosis::lost), GlobalShortcutStatus::inactive(Diagnosis::granted));
    auto a = *GlobalShortcutStatusPresentation::make(GlobalShortcutStatus::unavailable(), "x");
    auto b = a;
    b.action = GlobalShortcutRepair::allow;
    EXPECT_NE(a, b);
}

}  // namespace
