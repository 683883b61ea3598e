// The compositor the Wayland tests run their clients on passes this run's
// sanitizer options on to every client, sway's own `exec` commands
// included, and keeps what they report when it goes: a client's standard
// error goes with the compositor's folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "support/common/poll.h"
#include "support/wayland/headless_sway.h"

namespace {

namespace fs = std::filesystem;

// The variable as a sanitizer run sets it, for the test's life.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedVariable() { previous_ ? ::setenv(name_, previous_->c_str(), 1) : ::unsetenv(name_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

TEST(HeadlessSwayReports, ClientsGetTheRunsSanitizerOptionsAndTheirReportsAreKept) {
    ScopedVariable options("UBSAN_OPTIONS", "print_stacktrace=1");
    auto sway = std::make_unique<vantoril::testing::HeadlessSway>();
    if (sway->unavailableReason()) GTEST_SKIP() << *sway->unavailableReason();

    std::string seen;
    for (const std::string& variable : sway->clientEnvironment())
        if (variable.starts_with("UBSAN_OPTIONS=")) seen = variable;
    EXPECT_TRUE(seen.starts_with("UBSAN_OPTIONS=print_stacktrace=1:log_path=/")) << seen;

    // Each client writes what a sanitizer would: a report at its log_path
    // with its process id.
    const std::string report = R"(printf 'report of %s\n' "$1" > "${UBSAN_OPTIONS##*log_path=}.$$")";
    sway->launch({"sh", "-c", report, "sh", "test-client"});
    sway->launchAsCompositorUser({"sh", "-c", report, "sh", "compositor-client"});
    const fs::path folder = sway->folder() / "sanitizer-reports";
    // The shell creates a report before it writes it: both are waited for
    // until they hold their line.
    ASSERT_TRUE(test_support::pollUntil([&] {
        std::error_code error;
        int written = 0;
        for (const auto& entry : fs::directory_iterator(folder, error))
            if (entry.is_regular_file(error) && entry.file_size(error) > 0 && !error) ++written;
        return written == 2;
    }));

    ::testing::internal::CaptureStderr();
    sway.reset();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("report of test-client\n"), std::string::npos) << err;
    EXPECT_NE(err.find("report of compositor-client\n"), std::string::npos) << err;
}

}  // namespace
