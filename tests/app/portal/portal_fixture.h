/*
 * SetUp() makes the bus, the portal on it and a named connection, in that order, and leaves them
 * unset when the test is skipped. Tests steer the portal with control() and wait for its effects
 * with eventually(), which runs Qt's events between checks. A derived SetUp() therefore calls this
 * one first and stops if it skipped or failed.
 */
#pragma once
// Our own portal on a private session bus, a connection of the test to it,
// and the Qt loop run while waiting for the portal's answers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <filesystem>
#include <memory>
#include <string>

#include "app/portal/portal_probe.h"
#include "support/common/poll.h"
#include "support/dbus/fake_portal.h"

namespace portal_test {

// Qt keeps references to argc and argv, so they are static. The application is created once and
// not deleted, which lets all tests of the process share it.
inline QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "vantoril-portal-tests";
    static char* argv[] = {name, nullptr};
    static auto* app = new QCoreApplication(argc, argv);
    return *app;
}

// Events are handled before each check, so an answer already waiting counts at once. The condition
// runs many times and has to bear that.
template <class Condition>
bool eventually(Condition&& holds) {
    return test_support::pollUntil(
        [&] {
            QCoreApplication::processEvents();
            return holds();
        },
        test_support::kMachineBound, std::chrono::milliseconds(5));
}

class PortalTest : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        for (const char* interface :
             {vantoril::app::kGlobalShortcutsInterface, vantoril::app::kRemoteDesktopInterface}) {
            if (!std::filesystem::exists(std::string(VANTORIL_PORTAL_INTERFACES) + "/" + interface + ".xml"))
                GTEST_SKIP() << "the portal's interface files (xdg-desktop-portal-dev) are not installed";
        }
        bus_ = std::make_unique<test_support::SessionBus>();
        portal_ = std::make_unique<test_support::FakePortal>(*bus_);
        static int count = 0;
        // Qt registers connections by name for the whole process. A new number per test avoids
        // getting back a connection to an earlier test's bus.
        name_ = QString("portal-test-%1").arg(++count);
        connection_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromStdString(bus_->address()), name_));
        ASSERT_TRUE(connection_->isConnected());
    }
    // Subclasses drop their clients of the connection first.
    void TearDown() override {
        // Qt closes a named connection only once no QDBusConnection object refers to it, so ours
        // goes first. The name is still empty after a skipped SetUp(), for which TearDown() runs
        // too.
        connection_.reset();
        if (!name_.isEmpty()) QDBusConnection::disconnectFromBus(name_);
    }

    // A call of the portal's test interface.
    QDBusMessage control(const char* method, QVariantList arguments = {}) {
        QDBusMessage call = QDBusMessage::createMethodCall(vantoril::app::kPortalService, vantoril::app::kPortalPath,
                                                           "org.example.FakePortal", method);
        call.setArguments(arguments);
        // Blocks until the reply without running the event loop, so signals the call sets off are
        // handled later, in eventually().
        return connection_->call(call);
    }
    // How many requests their caller withdrew.
    unsigned closedRequests() {
        QDBusMessage reply = control("ClosedRequests");
        return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().front().toUInt() : 0;
    }

    // Members are destroyed in reverse order, so the portal goes before the bus it was built on.
    std::unique_ptr<test_support::SessionBus> bus_;
    std::unique_ptr<test_support::FakePortal> portal_;
    QString name_;
    std::unique_ptr<QDBusConnection> connection_;
};

}  // namespace portal_test
