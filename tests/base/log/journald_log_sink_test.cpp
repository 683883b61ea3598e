/*
 * Checks how a log record becomes journal fields, first by looking at the field list and then by
 * receiving the datagram that is really sent. The second check runs in a forked child with its own
 * mounts, so the machine's journal is neither needed nor touched by it. The child reports through
 * its exit status, which the parent turns into a pass, a skip or a failure.
 */
#include "base/log/journald_log_sink.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using base::LogLevel;
using base::LogRecord;

TEST(JournaldLogSinkTest, FieldsAndPriorities) {
    base::JournaldLogSink sink("vantoril-test");
    auto fields = sink.fields(LogRecord{LogLevel::warning, "com.example", "capture", "hello", {}});
    EXPECT_EQ(fields, (std::vector<std::string>{"MESSAGE=hello", "PRIORITY=4", "SYSLOG_IDENTIFIER=vantoril-test",
                                                "LOG_SUBSYSTEM=com.example", "LOG_CATEGORY=capture"}));
    // The numbers fall as the level gets more serious, from 7 for debug to 2 for fault.
    const std::pair<LogLevel, int> priorities[] = {{LogLevel::debug, 7},   {LogLevel::info, 6},  {LogLevel::notice, 5},
                                                   {LogLevel::warning, 4}, {LogLevel::error, 3}, {LogLevel::fault, 2}};
    for (auto [level, priority] : priorities) EXPECT_EQ(base::JournaldLogSink::syslogPriority(level), priority);
    // Index 2 is the identifier field, so this line depends on the field order checked above.
    EXPECT_FALSE(base::JournaldLogSink().fields({}).at(2).ends_with("="));  // program name by default
}

// Sends through libsystemd to a journal socket of our own: a child process
// gets a private mount namespace with a fresh /run, binds the socket where
// libsystemd looks for it and checks the datagram that arrives.
TEST(JournaldLogSinkTest, RecordsReachTheJournalSocket) {
    pid_t pid = ::fork();
    // The child leaves through _exit, so it does not run on into the parent's checks. Status 77
    // means the setup is not permitted, 10 that the socket failed, 11 that nothing arrived, and 12
    // or 13 that the content was wrong.
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
        // Has to come before the tmpfs mount: with shared propagation, the new /run could spread
        // outside the child's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) ::_exit(77);
        ::mkdir("/run/systemd", 0755);
        ::mkdir("/run/systemd/journal", 0755);
        int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/run/systemd/journal/socket");
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(10);
        // Without a limit on the wait, a record that is not sent would block the child in recv and
        // the parent in waitpid.
        timeval timeout{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

        base::JournaldLogSink sink("vantoril-test");
        // The socket is already bound, so the datagram waits in its queue until this same process
        // receives it.
        sink.write(LogRecord{LogLevel::error, "com.example", "capture", "line one\nline two", {}});

        char buffer[8192];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) ::_exit(11);
        std::string datagram(buffer, static_cast<std::size_t>(n));
        // A value holding a line break is sent as NAME, newline, 64-bit
        // little-endian length, the bytes, newline.
        std::string message = "MESSAGE\n";
        // Eight bytes for each of the two lines and one for the break between them.
        std::uint64_t length = 17;
        message.append(reinterpret_cast<const char*>(&length), 8);
        message += "line one\nline two\n";
        if (datagram.find(message) == std::string::npos) ::_exit(12);
        for (const char* field : {"PRIORITY=3\n", "SYSLOG_IDENTIFIER=vantoril-test\n", "LOG_SUBSYSTEM=com.example\n",
                                  "LOG_CATEGORY=capture\n"})
            if (datagram.find(field) == std::string::npos) ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace available";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(JournaldLogSinkTest, WritingWithoutAJournalIsHarmless) {
    base::JournaldLogSink sink("vantoril-test");
    // Passes once write returns; what becomes of the record is not examined.
    sink.write(LogRecord{LogLevel::info, "s", "c", "nobody listens", {}});
    SUCCEED();
}

}  // namespace
