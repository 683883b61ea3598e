/*
 * Covers the text helpers, the resource bundle lookup and the logger. Several tests redirect a
 * standard descriptor into a file and compare what was written, while a capture sink records the
 * same log calls, so console output and sink delivery are checked separately. Some tests change
 * state that belongs to the whole process, such as the time zone, the default subsystem and
 * standard error, so the order of saving and restoring matters.
 */
#include <gtest/gtest.h>

#include <regex>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/resource_bundle.h"
#include "ossavin/shared/string_utils.h"
#include "ossavin/shared/text_normalizer.h"
#include "test_support.h"

namespace ossavin {
namespace {

TEST(StringUtils, LevenshteinOverCharacters) {
    struct Case {
        const char* a;
        const char* b;
        int distance;
    };
    // Distances count whole characters as a reader sees them, not bytes or code points. The two
    // spellings of "café" are therefore equal, one precomposed and one with a combining accent.
    // Swapping neighbours costs 2, since a transposition is not a single edit.
    const Case cases[] = {
        {"", "abc", 3},
        {"abc", "", 3},
        {"kitten", "sitting", 3},
        {"ab", "ba", 2},
        {"caf\u00E9", "cafe\u0301", 0},
        {"\U0001F44D\U0001F3FD", "\U0001F44D", 1},  // one emoji with a skin tone is one character
        {"same", "same", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    // The same distance works over any element list given as vectors: deleting the 2 turns {1, 2,
    // 3} into {1, 3}.
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
}

TEST(TextNormalizer, PassesTextThroughAndWarnsOnRules) {
    TextNormalizer& itn = TextNormalizer::shared();
    EXPECT_EQ(itn.normalize("twenty five dollars"), "twenty five dollars");
    EXPECT_EQ(itn.normalizeSentence("one two", 3), "one two");
    EXPECT_FALSE(itn.isNativeAvailable());
    EXPECT_FALSE(itn.removeRule("x"));
    EXPECT_FALSE(itn.version());
    // Capture starts right before addRule(), because the match below must cover the entire
    // captured text, which is a single warning line.
    testing::CaptureFd err(STDERR_FILENO);
    itn.addRule("gee pee tee", "GPT");
    const std::string logged = err.text();
    // The rule was refused, not stored: the count stays at zero after the warning.
    EXPECT_EQ(itn.ruleCount(), 0);
    EXPECT_TRUE(
        std::regex_match(logged, std::regex("\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[WARN\\] \\[Ossavin\\.ITN\\] "
                                            "addRule ignored: NemoTextProcessing engine not linked\n")))
        << logged;
}

TEST(ResourceBundle, FirstExistingLocationOrAClearError) {
    // Both folders exist but neither holds the bundle, so the error has to name both candidates,
    // the main one first.
    testing::TempDir main;
    testing::TempDir build;
    try {
        ResourceBundle::locate(main.path(), build.path());
        FAIL();
    } catch (const ResourceBundleError& error) {
        EXPECT_EQ(std::string(error.what()), "could not load resource bundle: from " +
                                                 (main / "Ossavin_Ossavin.bundle").string() + " or " +
                                                 (build / "Ossavin_Ossavin.bundle").string());
    }
    // The build folder gets its bundle first, which proves the fallback; adding one to the main
    // folder afterwards proves that the main folder has priority.
    std::filesystem::create_directory(build / "Ossavin_Ossavin.bundle");
    EXPECT_EQ(ResourceBundle::locate(main.path(), build.path()), build / "Ossavin_Ossavin.bundle");
    std::filesystem::create_directory(main / "Ossavin_Ossavin.bundle");
    EXPECT_EQ(ResourceBundle::locate(main.path(), build.path()), main / "Ossavin_Ossavin.bundle");
}

// Six levels are logged: debug, info and notice stay off the console, while the sink receives all
// six in order.
TEST(AppLogger, OnlyWarningsAndWorseReachStandardError) {
    AppLogger logger("AudioConverter");
    auto sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks({sink});
    testing::CaptureFd err(STDERR_FILENO);
    logger.debug("d");
    logger.info("i");
    logger.notice("n");
    logger.warning("careful");
    logger.error("broken");
    logger.fault("very broken");
    const std::string text = err.text();
    const std::regex line(
        "\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[(WARN|ERROR|FAULT)\\] \\[Ossavin\\.AudioConverter\\] "
        "(careful|broken|very broken)\n");
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Each piece keeps its newline, because the expression above requires one at the end. Text
    // after the last newline would not be collected.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start + 1));
    ASSERT_EQ(lines.size(), 3u) << text;
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_NE(lines[0].find("[WARN] [Ossavin.AudioConverter] careful"), std::string::npos);
    EXPECT_NE(lines[2].find("[FAULT]"), std::string::npos);
    // Every level reaches the process's log sinks with its subsystem and category.
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[0].message, "d");
    EXPECT_EQ(records[0].level, AppLogger::Level::debug);
    EXPECT_EQ(records[5].subsystem, "com.corvenel");
    EXPECT_EQ(records[5].category, "AudioConverter");
}

TEST(AppLogger, LineFormatLevelsAndSubsystem) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 14:03:07.250 UTC
    const long long millis = (14 * 3600 + 3 * 60 + 7) * 1000LL + 250;
    // The time is 50587250 ms after the epoch, which is 14:03:07.250 on the first day. The line
    // shows local time, so the zone is set to UTC above; it stays so for the rest of the process.
    const base::LogRecord record{AppLogger::Level::warning, "com.corvenel", "AudioConverter", "message",
                                 std::chrono::system_clock::time_point(std::chrono::milliseconds(millis))};
    EXPECT_EQ(AppLogger::consoleLine(record), "[14:03:07.250] [WARN] [Ossavin.AudioConverter] message\n");

    const std::pair<int, const char*> labels[] = {{0, "DEBUG"}, {1, "INFO"},  {2, "NOTICE"},
                                                  {3, "WARN"},  {4, "ERROR"}, {5, "FAULT"}};
    for (const auto& [raw, label] : labels)
        EXPECT_EQ(AppLogger::consoleLabel(*AppLogger::levelFromRawValue(raw)), label);
    // Raw levels run from 0 to 5; values on either side give no level instead of being clamped.
    EXPECT_FALSE(AppLogger::levelFromRawValue(6));
    EXPECT_FALSE(AppLogger::levelFromRawValue(-1));

    // The default subsystem is shared by the whole process, so it is saved here and put back
    // before the checks; other tests expect the original value.
    const std::string original = AppLogger::defaultSubsystem();
    EXPECT_EQ(original, "com.corvenel");
    AppLogger before("A");
    AppLogger::setDefaultSubsystem("org.example.test");
    AppLogger after("B");
    AppLogger::setDefaultSubsystem(original);
    // A logger takes the default when it is constructed, so later changes do not affect it. A
    // subsystem passed to the constructor overrides the default.
    EXPECT_EQ(before.subsystem(), "com.corvenel");
    EXPECT_EQ(after.subsystem(), "org.example.test");
    EXPECT_EQ(AppLogger("x.y", "C").subsystem(), "x.y");
}

TEST(AppLogger, ClosedStandardErrorIsReportedOnStandardOutput) {
    // Standard output is captured because the logger reports there when its write to standard
    // error fails.
    testing::CaptureFd out(STDOUT_FILENO);
    // Keeps the real standard error open under another number, so it can be put back once the
    // warning has been logged.
    const int saved = ::dup(STDERR_FILENO);
    // Standard error that cannot be written (a read-only descriptor keeps
    // the number taken, so nothing else opened meanwhile lands on it).
    const int readOnly = ::open("/dev/null", O_RDONLY);
    ::dup2(readOnly, STDERR_FILENO);
    ::close(readOnly);
    // Writing to a descriptor opened for reading fails with EBADF, whose text is "Bad file
    // descriptor". The report carries that reason but not the lost message.
    AppLogger("Test").warning("lost");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_EQ(out.text(), "Failed to write to stderr: Bad file descriptor\n");
}

}  // namespace
}  // namespace ossavin
