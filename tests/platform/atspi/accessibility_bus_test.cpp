// Joining the accessibility bus, in a process of its own: the library keeps
// whatever it joined first for the whole process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/atspi/accessibility_bus.h"
#include "support/desktop/private_desktop.h"

namespace platform::atspi {
namespace {

// Without a bus the constructor refuses (the library itself would end the
// process on the first request); a later bus, once the desktop has one,
// joins it.
TEST(AccessibilityBus, RefusesWithoutABusAndJoinsOneThatAppearsLater) {
    ::unsetenv("DISPLAY");
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantoril-test-bus", 1);
    EXPECT_THROW(AccessibilityBus{}, base::Error);

    test_support::processDesktop();
    AccessibilityBus bus;
    EXPECT_TRUE(bus.reachable());
}

}  // namespace
}  // namespace platform::atspi
