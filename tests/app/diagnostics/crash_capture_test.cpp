/*
 * Crashes child processes on purpose and checks the report that the capture leaves behind, then
 * checks how a capture is installed and removed. The crashes run in a forked child because the
 * signal has to end a process; the parent learns the outcome from the wait status and reads the
 * report from a folder both share. The second test stays in the test process and compares the
 * SIGSEGV handler before, during and after a capture's lifetime.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "app/diagnostics/crash_capture.h"
#include "app/diagnostics/diagnostic_export_service.h"
#include "support/common/temp_dir.h"

namespace {

using namespace vantoril::app;
namespace fs = std::filesystem;

CrashCapture::Identity identity() {
    return CrashCapture::Identity{"Vantoril",
                                  vantoril::core::DiagnosticAppInfo(57, "1.4", vantoril::core::DiagnosticChannel::beta),
                                  "AB12CD34-0000-4000-8000-000000000001"};
}

// Throws if the folder does not exist, so callers need an install to have created it first.
std::vector<fs::path> reportsIn(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path());
    return found;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `crash` in a child with a capture installed; returns the signal that ended it.
int crashChild(const fs::path& reports, void (*crash)()) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The capture must stay in scope until the crash, since destroying it puts the previous
        // handlers back.
        auto capture = CrashCapture::install(reports, identity());
        if (!capture) ::_exit(3);
        // Differs from the identity's AB12CD34 ID, so finding FFFFFFFF in the report proves that
        // the ID set after install is the one written.
        capture->setSupportID("FFFFFFFF-0000-4000-8000-000000000002");
        capture->setBreadcrumbs("2025-03-01T09:00:00Z info capture.phase {\"seq\":4,\"to\":\"recording\"}\n");
        crash();
        ::_exit(4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A signal gives a positive number and a plain exit a negative one: SIGSEGV returns 11, a
    // failed install -3, a crash function that returned -4. A failed setup thus cannot pass for
    // the expected signal.
    return WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
}

TEST(CrashCapture, FatalSignalsLeaveAReportAndStillEndTheProcess) {
    struct Case {
        const char* name;
        void (*crash)();
        int signal;
        const char* line;
    };
    const Case cases[] = {
        {"segv", [] { std::raise(SIGSEGV); }, SIGSEGV, "Signal: SIGSEGV (11)"},
        {"abort", [] { std::abort(); }, SIGABRT, "Signal: SIGABRT (6)"},
        {"fpe", [] { std::raise(SIGFPE); }, SIGFPE, "Signal: SIGFPE (8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps the count of exactly one report valid.
        test_support::TempDir dir;
        const auto reports = dir.path() / "Reports";
        EXPECT_EQ(crashChild(reports, c.crash), c.signal);
        const auto files = reportsIn(reports);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(files[0].filename().string().starts_with("Vantoril-"));
        EXPECT_EQ(files[0].extension(), ".crash");
        // Compares the whole mode, so a single group or other bit fails the check.
        EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        const std::string text = read(files[0]);
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        EXPECT_NE(text.find("Version: 1.4 (57) beta"), std::string::npos);
        EXPECT_NE(text.find("Support ID: FFFFFFFF-0000-4000-8000-000000000002"), std::string::npos);
        EXPECT_NE(text.find("Backtrace:\n"), std::string::npos);
        EXPECT_NE(text.find("Recent events:\n2025-03-01T09:00:00Z info capture.phase"), std::string::npos);

        // The support bundle picks it up.
        auto collected = DiagnosticExportService::collectCrashReports({"Vantoril"}, reports, 3, ScrubRules{});
        ASSERT_EQ(collected.size(), 1u);
        EXPECT_NE(collected[0].contents.find(c.line), std::string::npos);
    }
}

TEST(CrashCapture, OneCaptureAtATimeAndHandlersRestored) {
    test_support::TempDir dir;
    struct sigaction before {};
    ::sigaction(SIGSEGV, nullptr, &before);
    {
        auto first = CrashCapture::install(dir.path(), identity());
        ASSERT_TRUE(first);
        EXPECT_FALSE(CrashCapture::install(dir.path(), identity()));
        struct sigaction during {};
        ::sigaction(SIGSEGV, nullptr, &during);
        EXPECT_NE(during.sa_sigaction, before.sa_sigaction);
    }
    struct sigaction after {};
    ::sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    // Succeeds only because the first capture ended with the block above. This one is a temporary,
    // gone by the end of the statement, so it does not block the install below.
    EXPECT_TRUE(CrashCapture::install(dir.path(), identity()));

    // A folder that is a link is refused.
    fs::create_symlink(dir.path(), dir.path() / "link");
    EXPECT_FALSE(CrashCapture::install(dir.path() / "link", identity()));
}

}  // namespace
