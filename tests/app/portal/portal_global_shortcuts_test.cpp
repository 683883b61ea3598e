/*
 * Runs the shortcut client against the fake portal, from asking for a session to losing it.
 * install() starts the requests and returns at once; the answers arrive through the Qt loop, so
 * tests wait with settlesAt() or eventually() before reading the status. Presses and releases are
 * logged as letters in one string, which lets a test check their order and number together.
 * Calling install() again serves both as Retry and as a change of shortcut.
 */
#include "app/portal/portal_global_shortcuts.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <filesystem>

#include "app/portal/portal_probe.h"
#include "portal_fixture.h"

namespace {

using namespace vantoril::app;
using Kind = GlobalShortcutStatus::Kind;

using portal_test::eventually;

class PortalGlobalShortcutsTest : public portal_test::PortalTest {
protected:
    void SetUp() override {
        PortalTest::SetUp();
        // After a skip or a failed connection, connection_ may be null and must not be
        // dereferenced.
        if (IsSkipped() || HasFatalFailure()) return;
        shortcuts_ = std::make_unique<PortalGlobalShortcuts>(*connection_);
        shortcuts_->onStatusChanged = [this] { ++statusChanges_; };
    }
    void TearDown() override {
        shortcuts_.reset();
        PortalTest::TearDown();
    }

    void install(const GlobalShortcut& shortcut = GlobalShortcut::defaultShortcut()) {
        // P stands for a press and R for a release, so "PR" is one complete hold of the key.
        shortcuts_->install(
            shortcut, [this] { events_ += 'P'; }, [this] { events_ += 'R'; });
    }
    bool settlesAt(Kind kind) {
        return eventually([&] { return shortcuts_->status().kind == kind; });
    }

    std::unique_ptr<PortalGlobalShortcuts> shortcuts_;
    std::string events_;
    int statusChanges_ = 0;
};

TEST_F(PortalGlobalShortcutsTest, TheProbeSeesWhatThePortalOffers) {
    EXPECT_EQ(portalInterfaceVersion(*connection_, kGlobalShortcutsInterface), 1u);
    EXPECT_EQ(portalInterfaceVersion(*connection_, kRemoteDesktopInterface), 2u);
    EXPECT_FALSE(portalInterfaceVersion(*connection_, "org.freedesktop.portal.Nothing"));
}

TEST_F(PortalGlobalShortcutsTest, BindsTheShortcutAndTurnsActivationsIntoPressAndRelease) {
    install();
    // Read before any event is handled. A pending request has the same kind as a refused one, so
    // tests that expect a refusal also have to look at the reason.
    EXPECT_EQ(shortcuts_->status().kind, Kind::unavailable);  // asking
    ASSERT_TRUE(settlesAt(Kind::active));
    // What we asked for: our id, a description and the preferred trigger.
    QDBusMessage bound = control("Bound");
    ASSERT_EQ(bound.type(), QDBusMessage::ReplyMessage);
    // The const is needed: on a non-const argument beginStructure() picks Qt's overload for
    // writing.
    const QDBusArgument list = bound.arguments().front().value<QDBusArgument>();
    list.beginArray();
    // Reading a structure from an empty list would be an error, so the test stops here instead.
    ASSERT_FALSE(list.atEnd());
    QString id, description, trigger;
    list.beginStructure();
    list >> id >> description >> trigger;
    list.endStructure();
    list.endArray();
    EXPECT_EQ(id, "dictation");
    EXPECT_EQ(description, "Hold to dictate with Vantoril");
    EXPECT_EQ(trigger, "CTRL+ALT+space");
    EXPECT_EQ(shortcuts_->status().route, "the desktop's shortcut portal, as CTRL+ALT+space");

    // Presses repeat and releases come alone: each changes the state once.
    for (const char* method : {"Activate", "Activate", "Deactivate", "Deactivate", "Activate", "Deactivate"})
        control(method, {QString("dictation")});
    control("Activate", {QString("another")});  // not ours
    ASSERT_TRUE(eventually([&] { return events_ == "PRPR"; })) << events_;

    // The user changes the trigger in the desktop's settings.
    const int before = statusChanges_;
    control("ChangeTrigger", {QString("Super+D")});
    ASSERT_TRUE(eventually([&] { return shortcuts_->status().route == "the desktop's shortcut portal, as Super+D"; }));
    // Compared with a count taken after binding, so the changes that binding itself caused don't
    // satisfy this.
    EXPECT_GT(statusChanges_, before);
}

TEST_F(PortalGlobalShortcutsTest, ShowsTheTriggerTheDesktopChose) {
    // Has to come before install(), because the trigger the desktop chose is reported once the
    // shortcut is bound.
    control("SetTrigger", {QString("Ctrl+Shift+F9")});
    install();
    ASSERT_TRUE(settlesAt(Kind::active));
    EXPECT_EQ(shortcuts_->status().route, "the desktop's shortcut portal, as Ctrl+Shift+F9");
}

TEST_F(PortalGlobalShortcutsTest, ARefusalSaysSoAndRetryAsksAgain) {
    struct Case {
        unsigned answer;
        const char* says;
    };
    for (const Case& c : {Case{1, "did not allow"}, Case{2, "failed"}}) {
        SCOPED_TRACE(c.answer);
        control("SetBindAnswer", {c.answer});
        install();
        // The kind is already unavailable while the request is pending, so only the wait for the
        // reason shows that the refusal has arrived.
        ASSERT_TRUE(settlesAt(Kind::unavailable) &&
                    eventually([&] { return shortcuts_->status().reason.find(c.says) != std::string::npos; }))
            << shortcuts_->status().reason;
        // An activation while refused must not be remembered as a held key, or the Deactivate
        // after the retry would log an R.
        control("Activate", {QString("dictation")});
        // Retry: the same shortcut asks again once the user allows it.
        control("SetBindAnswer", {0u});
        install();
        ASSERT_TRUE(settlesAt(Kind::active));
        control("Deactivate", {QString("dictation")});
        shortcuts_->uninstall();
    }
    EXPECT_EQ(events_, "");
}

// A portal whose dialog never returns: at the answer limit the request is
// withdrawn, the status says no answer came, and Retry asks again.
TEST_F(PortalGlobalShortcutsTest, AnUnansweredRequestEndsAtTheLimitAndRetryAsksAgain) {
    // Replaces the client made in SetUp(). The short limit keeps the waits brief, but it also
    // applies to the retries below, so it has to leave time for ordinary answers.
    shortcuts_ = std::make_unique<PortalGlobalShortcuts>(*connection_, std::chrono::milliseconds(300));
    // Setting up takes two requests in a row, and silence at either one has to end the same way.
    for (const char* method : {"CreateSession", "BindShortcuts"}) {
        SCOPED_TRACE(method);
        const unsigned closedBefore = closedRequests();
        control("SetUnanswered", {QString(method)});
        install();
        ASSERT_TRUE(eventually([&] {
            return shortcuts_->status().reason.find("no answer came in time") != std::string::npos;
        })) << shortcuts_->status().reason;
        // The portal's count runs on through both rounds, so it is compared with the value before
        // this one.
        EXPECT_EQ(closedRequests(), closedBefore + 1);
        control("SetUnanswered", {QString()});
        install();
        ASSERT_TRUE(settlesAt(Kind::active));
        shortcuts_->uninstall();
    }
}

TEST_F(PortalGlobalShortcutsTest, AWithdrawnSessionEndsThePressAndSaysSo) {
    install();
    ASSERT_TRUE(settlesAt(Kind::active));
    control("Activate", {QString("dictation")});
    ASSERT_TRUE(eventually([&] { return events_ == "P"; }));
    control("CloseSession");
    // No Deactivate was sent: the client itself ends the press when its session closes. Otherwise
    // a key held at that moment would stay down for good.
    ASSERT_TRUE(eventually([&] { return events_ == "PR"; }));
    EXPECT_EQ(shortcuts_->status().kind, Kind::unavailable);
    EXPECT_NE(shortcuts_->status().reason.find("withdrew"), std::string::npos);
    // Retry makes a new session.
    install();
    ASSERT_TRUE(settlesAt(Kind::active));
    control("Activate", {QString("dictation")});
    // A press that was still remembered from the old session would swallow this one as a repeat.
    ASSERT_TRUE(eventually([&] { return events_ == "PRP"; }));
}

TEST_F(PortalGlobalShortcutsTest, AnotherShortcutReplacesTheSessionAndEndsTheOldPress) {
    install();
    ASSERT_TRUE(settlesAt(Kind::active));
    control("Activate", {QString("dictation")});
    ASSERT_TRUE(eventually([&] { return events_ == "P"; }));
    install(GlobalShortcut{2, "D", {ShortcutModifiers::command}});
    // Checked without handling any events, so install() has to release the held press before it
    // returns.
    EXPECT_EQ(events_, "PR");
    ASSERT_TRUE(settlesAt(Kind::active));
    // No trigger was set on the portal here, so the route repeats the one we asked for: the
    // command modifier as LOGO and the label "D" in lower case.
    EXPECT_EQ(shortcuts_->status().route, "the desktop's shortcut portal, as LOGO+d");
    // The portal may handle the close of the old session a little later, hence the polling. A
    // session left open would keep the count at 2.
    EXPECT_TRUE(eventually([&] {
        QDBusReply<unsigned> now = connection_->call(QDBusMessage::createMethodCall(
            kPortalService, kPortalPath, "org.example.FakePortal", "OpenShortcutSessions"));
        return now.isValid() && now.value() == 1;
    }));
}

}  // namespace
