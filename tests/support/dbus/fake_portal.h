#pragma once
// Our own desktop portal (fake_portal.py) on a private session bus: the
// GlobalShortcuts and RemoteDesktop interfaces as published, driven by the
// test through org.example.FakePortal. Stops when the object goes away.
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "support/dbus/session_bus.h"

namespace test_support {

class FakePortal {
public:
    explicit FakePortal(const SessionBus& bus) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = spawn({"/usr/bin/python3", VANTORIL_FAKE_PORTAL, VANTORIL_PORTAL_INTERFACES}, fds[1],
                     {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
        ::close(fds[1]);
        // It says "ready" once it owns the portal's name.
        std::string line;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        if (line != "ready") {
            stopChild(pid_);
            throw std::runtime_error("the fake portal did not start");
        }
    }
    ~FakePortal() { stopChild(pid_); }
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

private:
    pid_t pid_ = -1;
};

}  // namespace test_support
