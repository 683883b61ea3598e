/*
 * Runs the client that types key chords through the portal's remote desktop session. start() asks
 * for the session and its keyboard, and post() sends a chord only while available() holds. When it
 * doesn't, post() returns false, drops the chord and asks for a session again, so a later paste
 * can succeed. The tests bring the session to refusal, silence or closing and check which keysyms
 * the portal received.
 */
#include "app/portal/portal_remote_desktop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <filesystem>
#include <utility>
#include <vector>

#include "app/portal/portal_probe.h"
#include "portal_fixture.h"

namespace {

using namespace vantoril::app;
using State = PortalRemoteDesktop::State;
using Keys = std::vector<std::pair<int, unsigned>>;

// X11 keysyms for the left Control key, the left Shift key and a lower-case v.
constexpr platform::x11::KeySymbol kControl = 0xffe3, kShift = 0xffe1, kV = 0x76;

using portal_test::eventually;

class PortalRemoteDesktopTest : public portal_test::PortalTest {
protected:
    void SetUp() override {
        PortalTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        keys_ = std::make_unique<PortalRemoteDesktop>(*connection_);
    }
    void TearDown() override {
        keys_.reset();
        PortalTest::TearDown();
    }

    // Gives the portal's record of keys as pairs of keysym and state, where 1 is a press and 0 a
    // release. An error reply gives an empty list.
    Keys sent() {
        Keys keys;
        QDBusMessage reply = control("Keysyms");
        if (reply.type() != QDBusMessage::ReplyMessage) return keys;
        const QDBusArgument list = reply.arguments().front().value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            int keysym = 0;
            unsigned state = 0;
            list.beginStructure();
            list >> keysym >> state;
            list.endStructure();
            keys.emplace_back(keysym, state);
        }
        list.endArray();
        return keys;
    }

    std::unique_ptr<PortalRemoteDesktop> keys_;
};

TEST_F(PortalRemoteDesktopTest, AnAllowedKeyboardSendsTheChordsKeysymsInOrder) {
    EXPECT_FALSE(keys_->available());
    keys_->start();
    ASSERT_TRUE(eventually([&] { return keys_->available(); }));
    ASSERT_TRUE(keys_->post({{kControl, kShift}, kV}));
    // Modifiers go down in the chord's order and come up in reverse around the key, so three keys
    // make six events.
    const Keys expected = {{0xffe3, 1}, {0xffe1, 1}, {0x76, 1}, {0x76, 0}, {0xffe1, 0}, {0xffe3, 0}};
    EXPECT_TRUE(eventually([&] { return sent() == expected; }));
}

TEST_F(PortalRemoteDesktopTest, ARefusalSendsNothingAndTheNextPasteAsksAgain) {
    control("SetStartAnswer", {1u});
    keys_->start();
    ASSERT_TRUE(eventually([&] { return keys_->state() == State::refused; }));
    EXPECT_FALSE(keys_->available());
    EXPECT_NE(keys_->reason().find("did not allow"), std::string::npos);
    control("SetStartAnswer", {0u});
    EXPECT_FALSE(keys_->post({{kControl}, kV}));  // asks again
    ASSERT_TRUE(eventually([&] { return keys_->available(); }));
    // The chord that failed was not queued: once the keyboard is available, it still hasn't been
    // typed.
    EXPECT_TRUE(sent().empty());
}

TEST_F(PortalRemoteDesktopTest, ASessionStartedWithoutTheKeyboardSendsNothing) {
    control("SetStartDevices", {2u});  // a pointer only
    keys_->start();
    // The portal did start this session, but without a keyboard the client treats it as a refusal.
    ASSERT_TRUE(eventually([&] { return keys_->state() == State::refused; }));
    EXPECT_FALSE(keys_->available());
    EXPECT_FALSE(keys_->post({{kControl}, kV}));
    ASSERT_TRUE(eventually([&] { return keys_->state() == State::refused; }));
    EXPECT_TRUE(sent().empty());
}

// A portal whose dialog never returns: at the answer limit the request is
// withdrawn, no keys are sent, and the next paste asks again.
TEST_F(PortalRemoteDesktopTest, AnUnansweredRequestEndsAtTheLimitAndTheNextPasteAsksAgain) {
    // Replaces the client made in SetUp(). All later answers in this test also have to arrive
    // within these 300 ms.
    keys_ = std::make_unique<PortalRemoteDesktop>(*connection_, std::chrono::milliseconds(300));
    // The three requests a session needs, in the order they are made. Each round silences one of
    // them.
    for (const char* method : {"CreateSession", "SelectDevices", "Start"}) {
        SCOPED_TRACE(method);
        // From the second round on, the last retry has left a working session. It is ended first
        // so that start() has to make its requests again.
        if (keys_->available()) {
            control("CloseRemoteSession");
            ASSERT_TRUE(eventually([&] { return keys_->state() == State::ended; }));
        }
        const unsigned closedBefore = closedRequests();
        control("SetUnanswered", {QString(method)});
        keys_->start();
        ASSERT_TRUE(eventually([&] { return keys_->state() == State::unanswered; }));
        EXPECT_FALSE(keys_->available());
        EXPECT_EQ(closedRequests(), closedBefore + 1);
        control("SetUnanswered", {QString()});
        // The portal answers again by now, so this failed paste is what brings the keyboard back.
        EXPECT_FALSE(keys_->post({{kControl}, kV}));
        ASSERT_TRUE(eventually([&] { return keys_->available(); }));
    }
    // Three pastes failed, one per round, and none of them may be typed later.
    EXPECT_TRUE(sent().empty());
}

TEST_F(PortalRemoteDesktopTest, ASessionTheDesktopEndsSendsNoMoreKeys) {
    keys_->start();
    ASSERT_TRUE(eventually([&] { return keys_->available(); }));
    control("CloseRemoteSession");
    ASSERT_TRUE(eventually([&] { return keys_->state() == State::ended; }));
    // This chord is lost and only starts a new session.
    EXPECT_FALSE(keys_->post({{kControl}, kV}));
    ASSERT_TRUE(eventually([&] { return keys_->available(); }));
    ASSERT_TRUE(keys_->post({{kControl}, kV}));
    // Control and V make four events. If the lost chord had been sent as well, there would be
    // eight.
    EXPECT_TRUE(eventually([&] { return sent().size() == 4; }));
}

}  // namespace
