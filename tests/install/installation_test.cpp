// A build installed into a temporary prefix with `cmake --install`: the
// executables, Info.json, the licence notices, the desktop entry and icon
// land under the prefix, and an application run from its bin/ folder reads
// that installation's version and notices, or the About pane's fallbacks
// when its files are damaged. The probe standing in for the application is
// placed anew for each run, also while an earlier run still executes it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/fs/files.h"
#include "base/json/json.h"
#include "support/common/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct InstallProgramResult {
    int status = -1;  // exit status; -1 when the program did not exit normally in time
    std::string output;
};

// Runs a program with standard output and error merged, ending it after a
// minute. extraEnvironment is added to the test's own.
InstallProgramResult runInstallProgram(const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& extraEnvironment = {}) {
    std::vector<std::string> environment(extraEnvironment);
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    std::vector<char*> argv, envp;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    InstallProgramResult result;
    if (spawned != 0) {
        ::close(pipeFds[0]);
        result.output = "cannot start " + arguments.front();
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    bool timedOut = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd readable{pipeFds[0], POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeFds[0]);
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!timedOut && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

std::string readInstalledText(const fs::path& file) {
    auto text = base::fs::readRegularFile(file, 16 * 1024 * 1024);
    return text ? *text : std::string();
}

void writeInstalledText(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// "key: value" lines of the probe's output.
std::map<std::string, std::string> probeFacts(const std::string& output) {
    std::map<std::string, std::string> facts;
    std::size_t start = 0;
    while (start < output.size()) {
        const auto end = std::min(output.find('\n', start), output.size());
        const std::string line = output.substr(start, end - start);
        if (const auto colon = line.find(": "); colon != std::string::npos) {
            facts[line.substr(0, colon)] = line.substr(colon + 2);
        }
        start = end + 1;
    }
    return facts;
}

// A string member of an Info.json object; empty when missing or no string.
std::string infoMember(const base::json::Value& info, const char* key) {
    const base::json::Value* member = info.find(key);
    return member && member->isString() ? member->asString() : std::string();
}

std::string expectedVersionLine() {
    const std::string build = VANTORIL_EXPECTED_BUILD;
    return "Version " VANTORIL_PROJECT_VERSION " (" + (build.empty() ? std::string("local") : build) + ")";
}

constexpr const char* kInstalledNoticesTitle = "Vantoril " VANTORIL_PROJECT_VERSION ": third-party notices";
constexpr const char* kNoticesFallback = "The third-party notices ship with packaged builds of Vantoril.";

class InstalledBuildTest : public ::testing::Test {
protected:
    // A space in the prefix makes the desktop entry quote its Exec line.
    InstalledBuildTest() : folder_(fs::temp_directory_path(), "vantoril install"), prefix_(folder_ / "prefix") {}

    void install() {
        const auto result = runInstallProgram(
            {VANTORIL_CMAKE_COMMAND, "--install", VANTORIL_BUILD_FOLDER, "--prefix", prefix_.string()});
        ASSERT_EQ(result.status, 0) << result.output;
    }

    fs::path installedProbe() const { return prefix_ / "bin" / "vantoril-about-probe"; }

    // The probe copied into the installed bin/ folder, as the application
    // itself lies there, and run.
    std::map<std::string, std::string> aboutFromInstalledBin() {
        placeProbe();
        const auto result = runInstallProgram({installedProbe().string()});
        EXPECT_EQ(result.status, 0) << result.output;
        return probeFacts(result.output);
    }

    // A file the kernel runs as a process's program cannot be opened for
    // writing until that process's memory is gone, which may be a moment
    // after the process was reaped. So each placement is a new file, written
    // through a descriptor no child inherits and renamed over the old one;
    // an earlier copy is never rewritten in place.
    void placeProbe() {
        const auto program = base::fs::readFile(VANTORIL_ABOUT_PROBE);
        base::fs::writeAtomically(installedProbe(), program, {.permissions = fs::perms::owner_all, .durable = false});
    }

    fs::path data() const { return prefix_ / "share" / "vantoril"; }

    test_support::TempDir folder_;
    fs::path prefix_;
};

TEST_F(InstalledBuildTest, InstallsTheExecutablesAndTheirData) {
    install();
    for (const char* name : {"vantoril", "vantoril-cli"}) {
        const fs::path executable = prefix_ / "bin" / name;
        ASSERT_TRUE(fs::is_regular_file(executable)) << executable;
        EXPECT_NE(fs::status(executable).permissions() & fs::perms::others_exec, fs::perms::none) << executable;
    }
    // The tool runs from its installed place.
    const auto help = runInstallProgram({(prefix_ / "bin" / "vantoril-cli").string(), "help"});
    EXPECT_EQ(help.status, 0) << help.output;

    const auto info = base::json::parse(readInstalledText(data() / "Info.json"));
    ASSERT_TRUE(info.isObject());
    EXPECT_EQ(infoMember(info, "CFBundleShortVersionString"), VANTORIL_PROJECT_VERSION);
    EXPECT_EQ(infoMember(info, "CFBundleIdentifier"), "app.vantoril.Vantoril");
    if (std::string(VANTORIL_EXPECTED_BUILD).empty()) {
        EXPECT_EQ(info.find("CFBundleVersion"), nullptr);
    } else {
        EXPECT_EQ(infoMember(info, "CFBundleVersion"), VANTORIL_EXPECTED_BUILD);
    }
    // Unset service settings stay out, so diagnostics and updates stay off.
    for (const char* key : {"VantorilDiagnosticsURL", "VantorilDiagnosticsKey", "VantorilCrashReportingURL",
                            "UpdateFeedURL", "UpdatePublicKey"}) {
        EXPECT_EQ(info.find(key), nullptr) << key;
    }

    const std::string notices = readInstalledText(data() / "Licenses" / "ThirdPartyNotices.txt");
    EXPECT_TRUE(notices.starts_with(kInstalledNoticesTitle)) << notices.substr(0, 200);
    for (const char* package : {"==== qt6-base-dev ", "==== libcurl4-openssl-dev ", "==== nlohmann-json3-dev "}) {
        EXPECT_NE(notices.find(package), std::string::npos) << package;
    }

    const std::string entry = readInstalledText(prefix_ / "share" / "applications" / "app.vantoril.Vantoril.desktop");
    EXPECT_NE(entry.find("\nExec=\"" + (prefix_ / "bin" / "vantoril").string() + "\"\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=app.vantoril.Vantoril\n"), std::string::npos) << entry;
    EXPECT_TRUE(fs::is_regular_file(prefix_ / "share/icons/hicolor/scalable/apps/app.vantoril.Vantoril.svg"));
}

TEST_F(InstalledBuildTest, AnApplicationInTheInstalledBinReadsThatInstallation) {
    install();
    const auto about = aboutFromInstalledBin();
    EXPECT_EQ(about.at("info"), (data() / "Info.json").string());
    EXPECT_EQ(about.at("version"), expectedVersionLine());
    EXPECT_EQ(about.at("first notice"), kInstalledNoticesTitle);
    EXPECT_GT(std::stoi(about.at("notices paragraphs")), 20);
    // The speech package's data files come from the installation, not from
    // the build folder, when the build made any.
    const fs::path built = fs::path(VANTORIL_BUILD_FOLDER) / "src/ossavin/shared/Ossavin_Ossavin.bundle";
    if (fs::is_directory(built)) {
        EXPECT_EQ(about.at("speech data"), (data() / "Ossavin_Ossavin.bundle").string());
        for (const auto& file : fs::directory_iterator(built))
            EXPECT_TRUE(fs::is_regular_file(data() / "Ossavin_Ossavin.bundle" / file.path().filename())) << file;
    }
}

TEST_F(InstalledBuildTest, DamagedFilesGiveTheAboutPanesFallbacks) {
    install();
    const fs::path info = data() / "Info.json";
    const fs::path notices = data() / "Licenses" / "ThirdPartyNotices.txt";
    const std::string installedInfo = readInstalledText(info);
    const std::string installedNotices = readInstalledText(notices);
    // A valid object just over the reader's 64 KiB.
    const std::string oversizedInfo = R"({"CFBundleShortVersionString":"9.9","CFBundleVersion":"9","padding":")" +
                                      std::string(64 * 1024, 'x') + "\"}";

    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string version;
        std::string firstNotice;
    };
    const std::vector<Case> cases = {
        {"info not JSON", [&] { writeInstalledText(info, "{\"CFBundleShortVersionString\":"); },
         "Version Development (local)", kInstalledNoticesTitle},
        {"info over the size limit", [&] { writeInstalledText(info, oversizedInfo); }, "Version Development (local)",
         kInstalledNoticesTitle},
        {"info not an object", [&] { writeInstalledText(info, R"(["CFBundleShortVersionString"])"); },
         "Version Development (local)", kInstalledNoticesTitle},
        {"info missing", [&] { fs::remove(info); }, "Version Development (local)", kInstalledNoticesTitle},
        {"members read one by one",
         [&] { writeInstalledText(info, R"({"CFBundleShortVersionString":"2.0","CFBundleVersion":17})"); },
         "Version 2.0 (local)", kInstalledNoticesTitle},
        {"notices missing", [&] { fs::remove(notices); }, expectedVersionLine(), kNoticesFallback},
        {"notices not UTF-8", [&] { writeInstalledText(notices, "Notices\n\n\xff\xfe broken\n"); },
         expectedVersionLine(), kNoticesFallback},
        {"notices over the size limit", [&] { writeInstalledText(notices, std::string(8 * 1024 * 1024 + 1, 'n')); },
         expectedVersionLine(), kNoticesFallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeInstalledText(info, installedInfo);
        writeInstalledText(notices, installedNotices);
        c.damage();
        const auto about = aboutFromInstalledBin();
        EXPECT_EQ(about.at("version"), c.version);
        EXPECT_EQ(about.at("first notice"), c.firstNotice);
    }
}

TEST_F(InstalledBuildTest, TheProbeIsPlacedAgainWhileAnEarlierRunStillExecutesIt) {
    fs::create_directories(prefix_ / "bin");
    placeProbe();
    // An earlier run that has not ended: its output goes into a full pipe,
    // so it blocks writing it, its program still in use.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string filler(4096, 'x');
    while (::write(pipeFds[1], filler.data(), filler.size()) > 0) {}
    ASSERT_EQ(::fcntl(pipeFds[1], F_SETFL, 0), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    const std::string program = installedProbe().string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t earlier = -1;
    const int spawned = ::posix_spawn(&earlier, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    ASSERT_EQ(spawned, 0);

    const auto about = aboutFromInstalledBin();
    EXPECT_EQ(about.at("version"), "Version Development (local)");

    // Drained, the earlier run ends as usual.
    ASSERT_EQ(::fcntl(pipeFds[0], F_SETFL, 0), 0);
    char buffer[4096];
    while (::read(pipeFds[0], buffer, sizeof buffer) > 0) {}
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(earlier, &status, 0), earlier);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(InstalledBuildTest, AStagedInstallNamesItsPrefixNotTheStage) {
    // What a packager does: install under a staging folder for a prefix
    // that does not exist yet.
    const fs::path stage = folder_ / "stage";
    const auto result = runInstallProgram(
        {VANTORIL_CMAKE_COMMAND, "--install", VANTORIL_BUILD_FOLDER, "--prefix", "/opt/vantoril-test"},
        {"DESTDIR=" + stage.string()});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(fs::is_regular_file(stage / "opt/vantoril-test/bin/vantoril"));
    EXPECT_TRUE(fs::is_regular_file(stage / "opt/vantoril-test/share/vantoril/Info.json"));
    const std::string entry =
        readInstalledText(stage / "opt/vantoril-test/share/applications/app.vantoril.Vantoril.desktop");
    EXPECT_NE(entry.find("\nExec=/opt/vantoril-test/bin/vantoril\n"), std::string::npos) << entry;
    EXPECT_FALSE(fs::exists("/opt/vantoril-test"));
}

TEST(BuildTreeExecutableTest, IsNoInstallation) {
    // Run where it was built: no share/vantoril beside it, so the About pane
    // reads as an unpackaged build's.
    const auto result = runInstallProgram({VANTORIL_ABOUT_PROBE});
    ASSERT_EQ(result.status, 0) << result.output;
    const auto about = probeFacts(result.output);
    EXPECT_EQ(about.at("version"), "Version Development (local)");
    EXPECT_EQ(about.at("first notice"), kNoticesFallback);
}

}  // namespace
