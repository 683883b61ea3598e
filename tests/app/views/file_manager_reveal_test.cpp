/*
 * Checks that revealing a recording reaches the desktop's file manager as a D-Bus ShowItems call
 * carrying the file's encoded URL. The test starts a private bus daemon, points the process at it
 * through the environment, and registers a fake file manager there under the well-known name. It
 * then makes the call and reads back what the fake noted. The address has to be in the environment
 * before Qt first opens the session bus, because Qt keeps that connection for the process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QThread>
#include <QUrl>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/views/history_detail_view.h"
#include "support/common/temp_dir.h"
#include "support/qt/test_application.h"

namespace {

namespace fs = std::filesystem;

// A private session bus: its own dbus-daemon on a socket in a temporary folder.
class PrivateSessionBus {
public:
    PrivateSessionBus() {
        address_ = "unix:path=" + (dir_ / "bus").string();
        pid_ = ::fork();
        // In the child, execlp returns only on failure; _exit then ends it without running the
        // exit handlers copied from the test process.
        if (pid_ == 0) {
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                     ("--address=" + address_).c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The socket appears once the daemon listens. After ten seconds the wait ends without an
        // error, and running() tells the caller.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(dir_ / "bus") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~PrivateSessionBus() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& address() const { return address_; }
    bool running() const { return fs::exists(dir_ / "bus"); }

private:
    test_support::TempDir dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// The file manager's ShowItems method, answering from its own thread and
// noting what it was asked to show.
class FakeFileManager : public QDBusVirtualObject {
public:
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != "ShowItems") return false;
        {
            std::lock_guard lock(mutex_);
            shown_ = message.arguments().value(0).toStringList();
        }
        // Replies after storing, so a caller that waits for the answer finds the list already set.
        connection.send(message.createReply());
        return true;
    }
    QString introspect(const QString&) const override { return {}; }
    QStringList shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    mutable std::mutex mutex_;
    QStringList shown_;
};

TEST(FileManagerReveal, AsksTheFileManagerOnTheSessionBusToShowTheFile) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(bus.address()));
    vantoril::testing::testApplication();

    QThread serviceThread;
    serviceThread.start();
    FakeFileManager fileManager;
    // A call that blocks the test thread could not be answered by an object living there.
    fileManager.moveToThread(&serviceThread);
    QDBusConnection service = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "file-manager");
    ASSERT_TRUE(service.isConnected());
    ASSERT_TRUE(service.registerVirtualObject("/org/freedesktop/FileManager1", &fileManager));
    ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1"));

    const std::string recording = "/home/user/Recordings/A B.wav";
    vantoril::app::revealInFileManager(recording);
    EXPECT_EQ(fileManager.shown(), QStringList{"file:///home/user/Recordings/A%20B.wav"});

    // Taken off the bus before the thread stops and the locals are destroyed.
    service.unregisterObject("/org/freedesktop/FileManager1");
    QDBusConnection::disconnectFromBus("file-manager");
    serviceThread.quit();
    serviceThread.wait();
}

}  // namespace
