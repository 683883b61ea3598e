/*
 * Checks how the active power profile is read over D-Bus, using a private bus and a fake profile
 * service instead of the machine's own. Each test starts a bus and hands its address both to the
 * fake and to the functions under test, then compares the results for a service that is absent,
 * answering or silent. The fake is declared after its bus, so it disconnects before the bus is
 * killed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/power/power_profile.h"

namespace {

// A private session bus from dbus-daemon, stopped at the end of the test.
class PrivateBus {
public:
    PrivateBus() {
        // With --fork the launched process exits once the bus runs in the background, so pclose
        // returns while the bus lives on. The address is printed first and the pid second. If the
        // start fails, the address stays empty, which the tests assert against.
        FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
        if (!out) return;
        char line[512];
        if (std::fgets(line, sizeof line, out)) address_ = trimmed(line);
        if (std::fgets(line, sizeof line, out)) pid_ = std::atoi(line);
        ::pclose(out);
    }
    ~PrivateBus() {
        // A pid of 0 would signal the test's own process group.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    const std::string& address() const { return address_; }

private:
    static std::string trimmed(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    std::string address_;
    int pid_ = 0;
};

// Stands in for power-profiles-daemon: owns its older bus name and answers
// the ActiveProfile property, or owns the name and never answers.
class FakeProfileDaemon {
public:
    FakeProfileDaemon(const std::string& address, std::string profile, bool answers) : profile_(std::move(profile)) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        if (sd_bus_start(bus_) < 0) return;
        if (answers)
            sd_bus_add_object_vtable(bus_, nullptr, "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles", vtable(),
                                     this);
        // The request returns only after the bus has replied, so a test can query the name as soon
        // as the constructor ends.
        sd_bus_request_name(bus_, "net.hadess.PowerProfiles", 0);
        if (answers)
            loop_ = std::thread([this] {
                while (!stop_) {
                    // A positive result means more may be queued, so the queue is drained before
                    // waiting. The wait is at most 20,000 microseconds, so a stop is noticed
                    // within about 20 ms.
                    if (sd_bus_process(bus_, nullptr) > 0) continue;
                    sd_bus_wait(bus_, 20'000);
                }
            });
    }
    ~FakeProfileDaemon() {
        stop_ = true;
        // The loop thread uses the connection, so it must end before the connection is released.
        if (loop_.joinable()) loop_.join();
        sd_bus_flush_close_unref(bus_);
    }

private:
    static int getProfile(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                          sd_bus_error*) {
        return sd_bus_message_append(reply, "s", static_cast<FakeProfileDaemon*>(self)->profile_.c_str());
    }
    static const sd_bus_vtable* vtable() {
        // Static because sd-bus keeps a pointer to the table for as long as the object is
        // registered.
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("ActiveProfile", "s", &FakeProfileDaemon::getProfile, 0, 0),
            SD_BUS_VTABLE_END,
        };
        return table;
    }

    std::string profile_;
    sd_bus* bus_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread loop_;
};

TEST(PowerProfile, ReadsTheDaemonsActiveProfile) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    using namespace std::chrono_literals;
    EXPECT_EQ(platform::activePowerProfile(bus.address(), 500ms), std::nullopt);  // no daemon
    {
        FakeProfileDaemon daemon(bus.address(), "power-saver", true);
        EXPECT_EQ(platform::activePowerProfile(bus.address(), 2000ms), "power-saver");
        EXPECT_TRUE(platform::powerSaverActive(bus.address(), 2000ms));
    }
    {
        FakeProfileDaemon daemon(bus.address(), "balanced", true);
        EXPECT_FALSE(platform::powerSaverActive(bus.address(), 2000ms));
    }
}

TEST(PowerProfile, ADaemonThatNeverAnswersReadsAsNotPowerSaving) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    // The silent daemon holds "power-saver", so a false result cannot come from its profile.
    FakeProfileDaemon silent(bus.address(), "power-saver", false);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::powerSaverActive(bus.address(), std::chrono::milliseconds(300)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(platform::powerSaverActive("unix:path=/nonexistent/bus", std::chrono::milliseconds(300)));
}

}  // namespace
