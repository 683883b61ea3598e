/*
 * Logging is checked through a real pipe in place of standard error: records are written to the
 * pipe's write end and the bytes read back are compared as text. Records reach the sink either
 * through a Logger while a ScopedLogSinks is in scope or by a direct call to write. A reader sees
 * end of file only after the write end is closed, so logging has to finish before that close.
 */
#include "base/log/stderr_log_sink.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "base/log/log_sink.h"
#include "base/log/logger.h"

namespace {

using base::LogLevel;
using base::LogRecord;

// A pipe whose read end is drained after the writes.
class Pipe {
public:
    Pipe() {
        int fds[2];
        // A fatal ASSERT cannot be used in a constructor, because it expands to a return with a
        // value.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_ = fds[0];
        write_ = fds[1];
    }
    ~Pipe() {
        if (read_ >= 0) ::close(read_);
        closeWriteEnd();
    }
    int writeEnd() const { return write_; }
    // Resetting the descriptor to -1 makes a second call do nothing, so the destructor can run
    // after drain without closing a number the system may have reused.
    void closeWriteEnd() {
        if (write_ >= 0) ::close(write_);
        write_ = -1;
    }
    // Closing our own write end first is what lets the read loop finish; with it open, read would
    // block forever once the pipe was empty. Suits output that fits in the pipe buffer, since
    // nothing reads while the test writes.
    std::string drain() {
        closeWriteEnd();
        return readUntilEndOfFile();
    }
    // Leaves the write end alone, so it can run on another thread while writers are busy. The loop
    // ends on 0, which is end of file, and also on a read error.
    std::string readUntilEndOfFile() {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(read_, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

private:
    int read_ = -1;
    int write_ = -1;
};

TEST(StderrLogSinkTest, DefaultLineAndMinimumLevel) {
    Pipe pipe;
    auto sink = std::make_shared<base::StderrLogSink>(LogLevel::warning, base::StderrLogSink::defaultFormatter(),
                                                      pipe.writeEnd());
    {
        base::ScopedLogSinks scoped({sink});
        base::Logger log("com.example", "AudioConverter");
        log.notice("not mirrored");
        log.warning("first");
        log.fault("second");
    }
    EXPECT_THAT(pipe.drain(),
                ::testing::MatchesRegex(
                    R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] \[WARN\] \[com\.example\.AudioConverter\] first)"
                    "\n"
                    R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] \[FAULT\] \[com\.example\.AudioConverter\] second)"
                    "\n"));
}

TEST(StderrLogSinkTest, CustomFormatterAndTimeOfDay) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    using namespace std::chrono;
    // The instant is built in UTC, which is why TZ is set to UTC beforehand: the expected clock
    // text would otherwise shift with the machine's zone.
    auto time = system_clock::time_point{sys_days{year{2025} / 3 / 1} + hours{14} + minutes{3} + seconds{7} +
                                         milliseconds{250}};
    EXPECT_EQ(base::StderrLogSink::timeOfDay(time), "14:03:07.250");

    Pipe pipe;
    base::StderrLogSink sink(
        LogLevel::debug,
        [](const LogRecord& r) {
            return "[" + std::string(base::consoleLabel(r.level)) + "] [Pkg." + r.category + "] " + r.message + "\n";
        },
        pipe.writeEnd());
    sink.write(LogRecord{LogLevel::error, "s", "ITN", "bad", time});
    EXPECT_EQ(pipe.drain(), "[ERROR] [Pkg.ITN] bad\n");
    ::unsetenv("TZ");
    ::tzset();
}

TEST(StderrLogSinkTest, WriteFailureIsReportedAndTheCallerContinues) {
    // Opening and closing a pipe yields a descriptor number that was valid a moment ago, so the
    // write fails with EBADF.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);  // fds[1] is now a closed descriptor
    int reported = 0;
    base::StderrLogSink sink(LogLevel::debug, base::StderrLogSink::defaultFormatter(), fds[1],
                             [&](int error) { reported = error; });
    sink.write(LogRecord{LogLevel::warning, "s", "c", "lost", {}});
    EXPECT_EQ(reported, EBADF);
}

TEST(StderrLogSinkTest, ConcurrentLinesNeverInterleave) {
    Pipe pipe;
    std::string output;
    // More than a pipe buffer is written, so read while the writers run.
    std::thread reader([&] { output = pipe.readUntilEndOfFile(); });
    {
        auto sink = std::make_shared<base::StderrLogSink>(LogLevel::debug, base::StderrLogSink::defaultFormatter(),
                                                          pipe.writeEnd());
        base::ScopedLogSinks scoped({sink});
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t] {
                base::Logger log("s", "c");
                // Four threads log 100 lines of 200 equal letters, one letter per thread, so a
                // mixed line shows up as a second letter or a wrong length.
                for (int i = 0; i < 100; ++i) log.warning("{}", std::string(200, static_cast<char>('a' + t)));
            });
        }
        for (auto& thread : threads) thread.join();
    }
    // The order matters: the writers are joined first, then the close gives the reader its end of
    // file, and only then can the join return.
    pipe.closeWriteEnd();
    reader.join();
    std::istringstream lines(output);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        auto at = line.find("[s.c] ");
        ASSERT_NE(at, std::string::npos) << line;
        // The marker "[s.c] " is 6 characters long, so the message starts 6 after its position.
        auto message = line.substr(at + 6);
        ASSERT_EQ(message.size(), 200u) << line;
        EXPECT_EQ(message.find_first_not_of(message[0]), std::string::npos) << line;
    }
    EXPECT_EQ(count, 400);
}

}  // namespace
