/*
 * Checks the path of a log call from Logger through the installed sinks to the stored record.
 * Tests install a capturing sink with ScopedLogSinks, log through a Logger and read back what
 * arrived. The scope object must stay alive while logging goes on, because its end puts the
 * previous sinks back.
 */
#include "base/log/logger.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"

namespace {

using base::LogLevel;

TEST(LoggerTest, SendsEveryLevelWithSubsystemAndCategoryToTheSinks) {
    auto capture = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks scoped({capture});
    base::Logger log("com.example", "capture");
    log.debug("d");
    log.info("i {}", 1);
    log.notice("n");
    // 2.25 lies exactly halfway between 2.2 and 2.3, and formatting rounds such a tie to the even
    // digit, giving 2.2.
    log.warning("w {:.1f}", 2.25);
    log.error("e");
    log.fault("f {}", std::string("x"));
    // Without arguments the text is not treated as a format string, so the braces survive.
    log.info("literal {braces} stay");

    auto records = capture->records();
    ASSERT_EQ(records.size(), 7u);
    const LogLevel levels[] = {LogLevel::debug, LogLevel::info,  LogLevel::notice, LogLevel::warning,
                               LogLevel::error, LogLevel::fault, LogLevel::info};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].level, levels[i]);
        EXPECT_EQ(records[i].subsystem, "com.example");
        EXPECT_EQ(records[i].category, "capture");
    }
    EXPECT_EQ(capture->messages(),
              (std::vector<std::string>{"d", "i 1", "n", "w 2.2", "e", "f x", "literal {braces} stay"}));
    // The filter matches this level alone; the more serious error and fault messages are not
    // returned.
    EXPECT_EQ(capture->messages(LogLevel::warning), std::vector<std::string>{"w 2.2"});
    EXPECT_TRUE(capture->contains("braces"));
    capture->clear();
    EXPECT_TRUE(capture->records().empty());
}

TEST(LoggerTest, ScopedSinksRestoreThePreviousOnes) {
    auto outer = std::make_shared<base::CaptureLogSink>();
    auto inner = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks outerScope({outer});
    base::Logger log("s", "c");
    {
        // The inner set replaces the outer one and does not add to it, so the outer sink misses
        // "inside". The logger was made before this scope and still follows it, so sinks are not
        // fixed at its construction.
        base::ScopedLogSinks innerScope({inner});
        log.info("inside");
    }
    log.info("outside");
    EXPECT_EQ(inner->messages(), std::vector<std::string>{"inside"});
    EXPECT_EQ(outer->messages(), std::vector<std::string>{"outside"});
}

struct WarningsOnly : base::CaptureLogSink {
    bool accepts(LogLevel level) const override { return level >= LogLevel::warning; }
};

struct Counted {
    // A pointer, because the formatter receives a const object and still has to count.
    int* formats;
};

}  // namespace

// The specialisation cannot sit inside the unnamed namespace, so that namespace is closed above
// and opened again below.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
    auto format(const Counted& c, fmt::format_context& ctx) const {
        ++*c.formats;
        return fmt::formatter<int>::format(*c.formats, ctx);
    }
};

namespace {

TEST(LoggerTest, LevelsNoSinkWantsAreNeitherFormattedNorSent) {
    auto sink = std::make_shared<WarningsOnly>();
    base::ScopedLogSinks scoped({sink});
    base::Logger log("s", "c");
    int formats = 0;
    log.debug("value {}", Counted{&formats});
    log.info("value {}", Counted{&formats});
    // The formatter raises the counter when it runs, so zero shows that the unwanted calls did not
    // even build their text.
    EXPECT_EQ(formats, 0);
    EXPECT_FALSE(log.isEnabled(LogLevel::notice));
    EXPECT_TRUE(log.isEnabled(LogLevel::warning));
    log.warning("value {}", Counted{&formats});
    EXPECT_EQ(formats, 1);
    // The printed number is the counter after its first increase.
    EXPECT_EQ(sink->messages(), std::vector<std::string>{"value 1"});
}

TEST(LoggerTest, ConcurrentLoggingKeepsEveryRecord) {
    auto capture = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks scoped({capture});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // Every thread has its own Logger, so what they share is the installed sinks.
            base::Logger log("s", "thread" + std::to_string(t));
            for (int i = 0; i < 200; ++i) log.info("{}:{}", t, i);
        });
    }
    // Joining first means that all 4 times 200 records are in before they are counted, and that no
    // thread outlives the sinks' scope.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(capture->records().size(), 800u);
}

TEST(LogLevelTest, RawValuesAndLabels) {
    // Raw values 0 to 5 convert to a level and back unchanged; the neighbours on both sides, -1
    // and 6, give nullopt.
    for (int raw = 0; raw <= 5; ++raw) EXPECT_EQ(static_cast<int>(*base::logLevelFromRaw(raw)), raw);
    EXPECT_EQ(base::logLevelFromRaw(6), std::nullopt);
    EXPECT_EQ(base::logLevelFromRaw(-1), std::nullopt);
    EXPECT_EQ(base::consoleLabel(LogLevel::warning), "WARN");
    EXPECT_EQ(base::consoleLabel(LogLevel::notice), "NOTICE");
    EXPECT_EQ(base::toString(LogLevel::fault), "fault");
}

}  // namespace
