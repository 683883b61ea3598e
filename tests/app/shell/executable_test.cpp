// The vantoril executable as a process on a private desktop (Xvfb and
// openbox, no tray host) with a QA root: it shows its main window, a second
// start hands over and exits, and SIGTERM quits through the normal shutdown
// with the clean mark written. A start with invalid QA variables refuses to
// run.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/fs/files.h"
#include "base/json/json.h"
#include "support/common/poll.h"
#include "support/common/temp_dir.h"
#include "support/desktop/private_desktop.h"

namespace {

namespace fs = std::filesystem;

// One desktop for the whole suite (it joins the process environment); it
// stops its servers when the suite ends.
std::unique_ptr<test_support::PrivateDesktop> sharedDesktop;
test_support::PrivateDesktop& desktop() { return *sharedDesktop; }

class Process {
public:
    Process(const std::vector<std::string>& environment) {
        pid_ = test_support::spawn({VANTORIL_APP_PATH}, -1, environment);
    }
    ~Process() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The exit status once the process ended within the bound.
    std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        int status = 0;
        bool ended = test_support::pollUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit,
                                             std::chrono::milliseconds(10));
        if (!ended) return std::nullopt;
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
};

// A viewable top-level window named `title` (openbox reparents windows, so
// the whole tree is searched).
bool findViewable(Display* display, Window window, const char* title, int depth = 0) {
    char* name = nullptr;
    bool found = false;
    if (XFetchName(display, window, &name) && name) {
        XWindowAttributes attributes;
        found = std::string(name) == title && XGetWindowAttributes(display, window, &attributes) &&
                attributes.map_state == IsViewable;
        XFree(name);
    }
    if (found || depth > 4) return found;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return false;
    for (unsigned int i = 0; i < count && !found; ++i) found = findViewable(display, children[i], title, depth + 1);
    if (children) XFree(children);
    return found;
}

bool mainWindowShown(const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return false;
    const bool shown = findViewable(display, DefaultRootWindow(display), "Vantoril");
    XCloseDisplay(display);
    return shown;
}

std::optional<bool> executableCleanMark(const fs::path& suiteFile) {
    const auto text = base::fs::readRegularFile(suiteFile, 1 << 20);
    if (!text) return std::nullopt;
    const auto document = base::json::parse(*text);
    for (const auto& [name, member] : document.asObject()) {
        if (name == "runtime.cleanShutdown" && member.isBool()) return member.asBool();
    }
    return std::nullopt;
}

class VantorilExecutable : public testing::Test {
protected:
    static void SetUpTestSuite() { sharedDesktop = std::make_unique<test_support::PrivateDesktop>(); }
    static void TearDownTestSuite() { sharedDesktop.reset(); }

    void SetUp() override {
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms::owner_all);
        // Hidden from the task bar: with no tray host it must open anyway.
        fs::create_directories(suiteFile().parent_path());
        base::fs::writeAtomically(suiteFile(), R"({"preferences.hideDockIcon": true})");
    }

    std::vector<std::string> environment(std::map<std::string, std::string> overrides = {}) const {
        std::map<std::string, std::string> values = {
            {"DISPLAY", desktop().display()},
            {"QT_QPA_PLATFORM", "xcb"},
            {"HOME", (scratch.path() / "home").string()},
            {"XDG_CONFIG_HOME", (scratch.path() / "config").string()},
            {"XDG_DATA_HOME", (scratch.path() / "data").string()},
            {"XDG_STATE_HOME", (scratch.path() / "state").string()},
            {"XDG_CACHE_HOME", (scratch.path() / "cache").string()},
            {"XDG_RUNTIME_DIR", runtime().string()},
            {"VANTORIL_RUNTIME_QA_ROOT", (scratch.path() / "qa").string()},
            {"VANTORIL_RUNTIME_QA_DEFAULTS_SUITE", "app.vantoril.qa.process"},
        };
        for (auto& [name, value] : overrides) values[name] = value;
        std::vector<std::string> list;
        for (auto& [name, value] : values) list.push_back(name + "=" + value);
        return list;
    }

    fs::path runtime() const { return scratch.path() / "run"; }
    fs::path suiteFile() const { return scratch.path() / "qa" / "app.vantoril.qa.process.json"; }

    test_support::TempDir scratch;
};

TEST_F(VantorilExecutable, ShowsItsWindowHandsOverASecondStartAndQuitsCleanlyOnSigterm) {
    Process first(environment());
    ASSERT_TRUE(test_support::pollUntil([&] { return mainWindowShown(desktop().display()); }))
        << "the main window did not appear";
    EXPECT_EQ(executableCleanMark(suiteFile()), false);

    Process second(environment());
    EXPECT_EQ(second.waitForExit(), 0);

    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(first.waitForExit(), 0);
    EXPECT_EQ(executableCleanMark(suiteFile()), true);
    EXPECT_TRUE(fs::is_directory(scratch.path() / "qa" / "Diagnostics" / "Logs"));
    EXPECT_FALSE(mainWindowShown(desktop().display()));
}

TEST_F(VantorilExecutable, InvalidIsolationVariablesStopTheStart) {
    for (const auto& overrides : std::vector<std::map<std::string, std::string>>{
             {{"VANTORIL_RUNTIME_QA_ROOT", "relative/root"}},
             {{"VANTORIL_RUNTIME_QA_DEFAULTS_SUITE", "app.vantoril.quality"}},
         }) {
        Process process(environment(overrides));
        EXPECT_EQ(process.waitForExit(), 2);
    }
    // Nothing was written under the root: only the suite file set up here.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path() / "qa"), fs::directory_iterator()), 1);
}

}  // namespace
