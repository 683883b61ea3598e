/*
 * Checks when the health card and the diagnostics consent card appear on the home page, what they
 * say and what their buttons call. HomeCards::make() turns the shortcut status and two flags into
 * a description, and the view's show() displays it. A click goes to CardActions; an answer about
 * diagnostics lands in the preferences, from which the next make() takes its flag, so the tests
 * call show() again before they expect a card to vanish.
 */
#include "app/views/home_cards_view.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include "app/stores/app_preferences.h"
#include "support/common/temp_dir.h"
#include "support/qt/test_application.h"

namespace {

using namespace vantoril::app;
using Diagnosis = AccessibilityGrantDiagnosis;

// The preferences are real (a defaults file in a private folder); the
// permission and store calls are written down.
struct CardActions : HomeCardActions {
    explicit CardActions(AppPreferences& preferences) : preferences(preferences) {}
    void openAccessibilitySettings() override { calls.push_back("settings"); }
    void requestAccessibility() override { calls.push_back("allow"); }
    void repairAccessibility() override { calls.push_back("repair"); }
    void reconcileRuntimeState() override { calls.push_back("retry"); }
    // Passed on instead of noted in calls, because the consent card depends on the preferences
    // holding an answer.
    void setShareDiagnostics(bool share) override { preferences.setShareDiagnostics(share); }
    AppPreferences& preferences;
    std::vector<std::string> calls;
};

class HomeCardsTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return dir_.path() / "defaults.json"; }
    void show(const GlobalShortcutStatus& status) {
        // The last argument says that diagnostics can be sent; with false, no consent card is
        // asked for even while the question is unanswered.
        view_.show(HomeCards::make(status, "Ctrl+Alt+Space", preferences_->diagnosticsChoiceMade(), true));
    }

    QApplication& application_ = vantoril::testing::testApplication();
    test_support::TempDir dir_;
    // The order of declaration must stay, since each object refers to an earlier one: preferences_
    // to defaults_, actions_ to preferences_, view_ to actions_.
    std::unique_ptr<platform::UserDefaults> defaults_ = std::make_unique<platform::UserDefaults>(file());
    std::unique_ptr<AppPreferences> preferences_ = std::make_unique<AppPreferences>(*defaults_);
    CardActions actions_{*preferences_};
    HomeCardsView view_{actions_};
};

TEST_F(HomeCardsTest, HealthCardFollowsTheShortcutStatus) {
    struct Case {
        GlobalShortcutStatus status;
        bool shown;
        const char* actionTitle;
        const char* call;
    };
    const Case cases[] = {
        {GlobalShortcutStatus::active(), false, "", ""},
        {GlobalShortcutStatus::inactive(Diagnosis::granted), true, "Check Again", "allow"},
        {GlobalShortcutStatus::inactive(Diagnosis::neverGranted), true, "Check Again", "allow"},
        {GlobalShortcutStatus::inactive(Diagnosis::lost), true, "Repair", "repair"},
        {GlobalShortcutStatus::inactive(Diagnosis::lostAfterSigningChange), true, "Repair", "repair"},
        {GlobalShortcutStatus::unavailable(), true, "Retry", "retry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.actionTitle);
        show(c.status);
        // isHidden() and not isVisible(): the view is not put on screen in this test, so
        // isVisible() would be false in every case.
        EXPECT_EQ(!view_.healthCard()->isHidden(), c.shown);
        // The active status ends here, before the optional presentation is dereferenced.
        if (!c.shown) continue;
        auto expected = GlobalShortcutStatusPresentation::make(c.status, "Ctrl+Alt+Space");
        EXPECT_EQ(view_.healthTitle()->text().toStdString(), expected->title);
        EXPECT_EQ(view_.healthDetail()->text().toStdString(), expected->detail);
        EXPECT_EQ(view_.repairButton()->text(), c.actionTitle);
        actions_.calls.clear();
        view_.repairButton()->click();
        view_.settingsButton()->click();
        EXPECT_EQ(actions_.calls, (std::vector<std::string>{c.call, "settings"}));
    }
}

TEST(HomeCards, ConsentCardStaysUntilAnsweredOnceAcrossRelaunches) {
    vantoril::testing::testApplication();
    for (bool share : {true, false}) {
        SCOPED_TRACE(share);
        test_support::TempDir dir;
        std::filesystem::path file = dir.path() / "defaults.json";
        platform::UserDefaults defaults(file);
        AppPreferences preferences(defaults);
        CardActions actions(preferences);
        HomeCardsView view(actions);
        auto show = [&] {
            view.show(HomeCards::make(GlobalShortcutStatus::active(), "Ctrl+Alt+Space",
                                      preferences.diagnosticsChoiceMade(), true));
        };
        show();
        ASSERT_FALSE(view.consentCard()->isHidden());
        EXPECT_TRUE(view.consentDetail()->wordWrap());
        EXPECT_TRUE(view.consentDetail()->text().endsWith("window titles, or file paths."));
        // The detail grows in height instead of being cut, at any width.
        QWidget page;
        auto* column = new QVBoxLayout(&page);
        column->addWidget(&view);
        column->addStretch(1);
        page.show();
        for (int width : {500, 900}) {
            page.resize(width, 700);
            // Height-for-width layouts may need more than one round of events to settle after a
            // resize.
            for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
            QLabel* detail = view.consentDetail();
            EXPECT_GE(detail->height(), detail->heightForWidth(detail->width())) << width;
        }
        // The layout made page the parent of view. Both are locals, and page is destroyed first,
        // so it would delete view unless the two are parted here.
        column->removeWidget(&view);
        view.setParent(nullptr);

        (share ? view.shareButton() : view.declineButton())->click();
        show();
        EXPECT_TRUE(view.consentCard()->isHidden());
        EXPECT_EQ(preferences.shareDiagnostics(), share);

        // Relaunch: the stored answer keeps the card away.
        platform::UserDefaults relaunched(file);
        // The first defaults object is still alive, so the answer has to reach the file without
        // waiting for its destructor.
        AppPreferences again(relaunched);
        // A refusal must count as an answer too; share being false alone could not tell it from no
        // answer yet.
        EXPECT_TRUE(again.diagnosticsChoiceMade());
        EXPECT_EQ(again.shareDiagnostics(), share);
    }
}

TEST(HomeCards, NoConsentCardWhereNothingCanBeSent) {
    EXPECT_TRUE(HomeCards::make(GlobalShortcutStatus::active(), "Ctrl+Alt+Space", false, true).showsConsent);
    EXPECT_FALSE(HomeCards::make(GlobalShortcutStatus::active(), "Ctrl+Alt+Space", false, false).showsConsent);
}

}  // namespace
