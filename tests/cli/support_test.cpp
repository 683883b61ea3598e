// The tool's helpers that need no process: the progress line, the terminal
// text filter, system facts and the engine factory's rules.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "cli/support/cli_error.h"
#include "cli/support/engine_factory.h"
#include "cli/support/line_reader.h"
#include "base/concurrency/task.h"
#include "cli/support/progress_line.h"
#include "cli/support/system_facts.h"
#include "cli/support/terminal_text.h"
#include "core/catalog/vantoril_models.h"
#include "support/common/temp_dir.h"

namespace vantoril::cli {
namespace {

namespace fs = std::filesystem;

// Exercises the tool's helpers directly, inside the test process. Pipes stand in for the terminal
// and for standard input, temporary folders for a source checkout, and environments built from
// maps for the user's settings. The helpers share no state with one another, so each test builds
// its own object and checks the text, digest, engine or error that comes back. Where a pipe is
// used, the order of closing its ends matters, since a reader sees the end of input only after
// that.
std::string readAll(int fd) {
    std::string text;
    char buffer[256];
    // read() returns 0 only when every write end of the pipe is closed, so a caller must close its
    // own end first or this waits forever.
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

TEST(ProgressLineTest, PercentRoundsHalvesAwayFromZero) {
    EXPECT_EQ(ProgressLine::percent(0.995), 100);
    EXPECT_EQ(ProgressLine::percent(0.994), 99);
    EXPECT_EQ(ProgressLine::percent(0.005), 1);
    EXPECT_EQ(ProgressLine::percent(0), 0);
    // Converting NaN to an integer is undefined in C++, so it has to be caught before the
    // rounding.
    EXPECT_EQ(ProgressLine::percent(std::nan("")), 0);
}

// On a plain output each change of the whole percent is a line of its own. On a terminal each
// report starts with a carriage return and ends with the erase sequence ESC [ K, so the short
// "Ready" leaves nothing behind of the longer "Loading models". Only finishLine then adds the line
// feed.
TEST(ProgressLineTest, PlainLinesSkipRepeatsAndTerminalLinesRewriteInPlace) {
    const core::SpeechModelID id{"m"};
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        ProgressLine plain(fds[1], false);
        plain.report({id, 0.0, "Downloading"});
        // 0.001 is 0.1 percent, which rounds to the 0 already shown.
        plain.report({id, 0.001, "Downloading"});  // same whole percent: nothing new
        plain.report({id, 0.5, "Downloading"});
        plain.report({id, 1.0, "Ready"});
        plain.finishLine();  // lines are already complete
        ProgressLine terminal(fds[1], true);
        // Without this rule the terminal form would begin with an empty line.
        terminal.finishLine();  // no open line: nothing
        terminal.report({id, 0.25, "Loading models"});
        terminal.report({id, 1.0, "Ready"});
        terminal.finishLine();
    }
    ::close(fds[1]);
    EXPECT_EQ(readAll(fds[0]),
              "0%  Downloading\n50%  Downloading\n100%  Ready\n"
              "\r25%  Loading models\x1b[K\r100%  Ready\x1b[K\n");
    ::close(fds[0]);
}

TEST(SystemFactsTest, HardwareLineAndDigests) {
    // The size is in bytes and is shown in units of 2^30: 17179869184 / 1073741824 = 16.
    EXPECT_EQ(SystemFacts::hardwareLine("M", "B", 17179869184.0), "M; B; 16 GB");
    EXPECT_EQ(SystemFacts::hardwareLine(std::nullopt, std::nullopt, 25769803776.0),
              "unknown-model; unknown-chip; 24 GB");
    EXPECT_TRUE(std::regex_match(SystemFacts::hardware(), std::regex(".+; .+; [0-9]+ GB")));

    test_support::TempDir dir;
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // it is hashed.
    std::ofstream(dir / "abc.txt") << "abc";
    EXPECT_EQ(SystemFacts::fileSHA256(dir / "abc.txt"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(SystemFacts::fileSHA256(dir / "missing"), std::nullopt);
}

TEST(SystemFactsTest, GitRevisionOfARepositoryAndOfAPlainFolder) {
    test_support::TempDir dir;
    // A folder outside any repository and one that doesn't exist give the same word and not an
    // error. This relies on the temporary folder not lying inside a repository itself.
    EXPECT_EQ(SystemFacts::gitRevision(dir.path()), "uncommitted");
    EXPECT_EQ(SystemFacts::gitRevision(dir / "missing"), "uncommitted");
    const std::string quiet = " >/dev/null 2>&1";
    // The name and mail address are passed on the command line, so the commit works on a machine
    // where git has no identity set.
    const std::string git = "git -C '" + dir.path().string() + "' -c user.name=t -c user.email=t@t ";
    ASSERT_EQ(std::system((git + "init -q" + quiet).c_str()), 0);
    std::ofstream(dir / "f") << "x";
    ASSERT_EQ(std::system((git + "add f" + quiet + " && " + git + "commit -qm m" + quiet).c_str()), 0);
    const std::string revision = SystemFacts::gitRevision(dir.path());
    EXPECT_TRUE(std::regex_match(revision, std::regex("[0-9a-f]{40}"))) << revision;
}

// What a terminal would act on goes, text stays; the stream form gives the
// same result however the writes cut the text, within a UTF-8 sequence too.
TEST(TerminalTextTest, DropsControlCharactersKeepsLineFeedsTabsAndText) {
    // Only the control character goes, so after an escape the harmless "[31m" stays as text. Code
    // points U+0080 to U+009F are controls too: C2 9B and C2 85 vanish, while C2 A0, just past
    // that range, stays. A lone 9B byte or an unfinished C3 isn't valid UTF-8 and becomes U+FFFD.
    // Some literals are split because a hex escape would swallow a following digit or letter such
    // as the 2 of "2J".
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text\tand\nlines\n", "plain text\tand\nlines\n"},
        {"red \x1b[31mtext\x1b[0m", "red [31mtext[0m"},
        {"title\x1b]0;owned\x07 bell", "title]0;owned bell"},
        {"over\rwrite\b\x7f", "overwrite"},
        {"csi \xC2\x9B"
         "2J nel \xC2\x85 nbsp \xC2\xA0",
         "csi 2J nel  nbsp \xC2\xA0"},
        {"ma\xC3\xB1"
         "ana \xF0\x9F\x8E\xA4 \xEF\xBF\xBD",
         "ma\xC3\xB1"
         "ana \xF0\x9F\x8E\xA4 \xEF\xBF\xBD"},
        {"bad \x9B byte \xC3 cut", "bad \xEF\xBF\xBD byte \xEF\xBF\xBD cut"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(terminalText(c.in), c.out);
        // Each position is tried, both ends included, so some cuts fall between the bytes of one
        // character.
        for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
            std::ostringstream target;
            {
                TerminalTextBuffer buffer(target.rdbuf());
                std::ostream stream(&buffer);
                // The flush comes while a sequence may be half written. The buffer has to hold
                // those bytes back for the next write and not replace them yet.
                stream << c.in.substr(0, cut) << std::flush;
                // There is no flush after this write; whatever is still held must reach the target
                // by the time the buffer is destroyed.
                stream << c.in.substr(cut);
            }
            EXPECT_EQ(target.str(), c.out) << "cut at " << cut;
        }
    }
    // A sequence cut at the very end comes out as U+FFFD when closed.
    std::ostringstream target;
    TerminalTextBuffer buffer(target.rdbuf());
    std::ostream(&buffer) << "end \xE2\x82";
    // The complete text is passed on without a flush, while E2 82, two bytes of a three-byte
    // sequence, wait for a third.
    EXPECT_EQ(target.str(), "end ");
    buffer.close();
    // The two waiting bytes become one U+FFFD together, not one each.
    EXPECT_EQ(target.str(), "end \xEF\xBF\xBD");
}

TEST(SystemFactsTest, SourceFingerprintFollowsNamesAndContentsOfTheCoveredFiles) {
    test_support::TempDir dir;
    EXPECT_EQ(SystemFacts::sourceFingerprint(dir.path()), "unavailable");
    fs::create_directories(dir / "src" / ".hidden");
    std::ofstream(dir / "src" / ".hidden" / "x.cpp") << "hidden";
    std::ofstream(dir / "src" / ".dot") << "hidden";
    // Hidden files and folders don't count, so the folder still has nothing to hash.
    EXPECT_EQ(SystemFacts::sourceFingerprint(dir.path()), "unavailable");

    fs::create_directories(dir / "Benchmarks");
    std::ofstream(dir / "Benchmarks" / "fixtures.sha256") << "lock";
    // The lock file of the fixtures is enough for a fingerprint, even with no source file that
    // counts.
    const std::string lockOnly = SystemFacts::sourceFingerprint(dir.path());
    EXPECT_TRUE(std::regex_match(lockOnly, std::regex("[0-9a-f]{64}")));

    std::ofstream(dir / "src" / "a.cpp") << "int a;";
    const std::string withSource = SystemFacts::sourceFingerprint(dir.path());
    EXPECT_NE(withSource, lockOnly);
    // Rewriting the same bytes changes nothing; a rename or an edit does.
    std::ofstream(dir / "src" / "a.cpp") << "int a;";
    // The file was written anew, so its modification time can differ; the fingerprint must not
    // depend on it.
    EXPECT_EQ(SystemFacts::sourceFingerprint(dir.path()), withSource);
    fs::rename(dir / "src" / "a.cpp", dir / "src" / "b.cpp");
    const std::string renamed = SystemFacts::sourceFingerprint(dir.path());
    // The bytes are the same and only the name differs, so names have to be part of the hash.
    EXPECT_NE(renamed, withSource);
    std::ofstream(dir / "src" / "b.cpp") << "int b;";
    // The edit keeps the length, so comparing sizes wouldn't notice it.
    EXPECT_NE(SystemFacts::sourceFingerprint(dir.path()), renamed);
}

// Every place the built tool comes from counts: a file added or edited in
// any of them gives another fingerprint; a folder beside them does not, nor
// what a link points at.
TEST(SystemFactsTest, SourceFingerprintCoversTheSourceFoldersAndBuildRules) {
    test_support::TempDir dir;
    fs::create_directories(dir / "src" / "cli" / "commands");
    std::ofstream(dir / "src" / "cli" / "commands" / "score.cpp") << "int score;";
    std::string last = SystemFacts::sourceFingerprint(dir.path());
    ASSERT_NE(last, "unavailable");
    // Paths count from the root: build/src/cli lies under a folder called src, yet it isn't one of
    // the source folders.
    const struct {
        const char* file;
        bool counts;
    } cases[] = {
        {"src/cli/commands/score.cpp", true},  {"src/base/json/node.h", true},    {"CMakeLists.txt", true},
        {"cmake/VantorilTargets.cmake", true}, {"scripts/install-deps.sh", true}, {"docs/notes.md", false},
        {"build/src/cli/vantoril-cli", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        fs::create_directories((dir / c.file).parent_path());
        // Append mode creates a missing file and extends an existing one, so one loop covers both
        // adding and editing.
        std::ofstream(dir / c.file, std::ios::app) << "edited";
        const std::string now = SystemFacts::sourceFingerprint(dir.path());
        EXPECT_EQ(now != last, c.counts);
        // Each case is compared with the state just before it, as the edits pile up in the same
        // folder.
        last = now;
    }
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "src" / "linked");
    std::ofstream(dir / "elsewhere" / "x.cpp") << "outside";
    // Neither the link itself nor the file behind it changes the result.
    EXPECT_EQ(SystemFacts::sourceFingerprint(dir.path()), last);
}

TEST(EngineFactoryTest, ResearchModelsNeedAnIsolatedRootAndTheCallersPermission) {
    using core::VantorilModels;
    test_support::TempDir dir;
    const auto home = base::fs::Environment::fromMap({{"HOME", dir.path().string()}});
    // An empty override still counts as set. It makes the root isolated and resolves to the
    // current folder, as the check of modelRoot below shows.
    const auto isolated = base::fs::Environment::fromMap({{"HOME", dir.path().string()}, {"VANTORIL_MODEL_ROOT", ""}});
    const EngineFactory standard(std::nullopt, home);
    const EngineFactory research(std::nullopt, isolated);
    EXPECT_FALSE(standard.hasIsolatedModelRoot());
    EXPECT_TRUE(research.hasIsolatedModelRoot());
    // No XDG data folder is given, so the path is built from HOME with the usual .local/share.
    EXPECT_EQ(standard.local()->modelRoot(), dir / ".local" / "share" / "Vantoril" / "Models");
    EXPECT_EQ(research.local()->modelRoot(), fs::current_path());

    const auto canary = VantorilModels::canary1bV2Benchmark;
    // Both conditions are needed. Here the permission is given but the root is the user's ordinary
    // one; the next line has the isolated root without the permission; only the third call has
    // both and gets the local engine.
    EXPECT_THROW(standard.engine(canary, std::nullopt, true), CLIError);
    EXPECT_THROW(research.engine(canary, std::nullopt, false), CLIError);
    EXPECT_EQ(research.engine(canary, std::nullopt, true), research.local());

    // A cloud configuration gives a new engine of the caller's own each time.
    const auto cloudID = VantorilModels::openAITranscribe;
    // Without a configuration the caller gets the one cloud engine that the factory shares.
    EXPECT_EQ(standard.engine(cloudID, std::nullopt, false), standard.cloud());
    const auto settings = cloud::OpenAIConfiguration::standard();
    const auto first = standard.engine(cloudID, settings, false);
    const auto second = standard.engine(cloudID, settings, false);
    EXPECT_NE(first, standard.cloud());
    EXPECT_NE(first, second);
    // Cloud settings make no difference to a local model, which still gets the shared local
    // engine.
    EXPECT_EQ(standard.engine(VantorilModels::parakeetTDTSpanishBatch, settings, false), standard.local());
    // A cloud model counts as installed when there is a key. This environment has none, and the
    // keyed one below needs no more than "k".
    EXPECT_FALSE(standard.engine(cloudID, std::nullopt, false)->isInstalled(cloudID));
    const EngineFactory keyed(std::nullopt, base::fs::Environment::fromMap({{"OPENAI_API_KEY", "k"}}));
    EXPECT_TRUE(keyed.engine(cloudID, settings, false)->isInstalled(cloudID));

    EXPECT_EQ(standard.companionEngine(VantorilModels::parakeetVocabularyCompanion), standard.local());
    // An ordinary model is refused as a companion, even though it would run on the same local
    // engine.
    EXPECT_THROW(standard.companionEngine(VantorilModels::parakeetTDTSpanishBatch), CLIError);
}

}  // namespace
}  // namespace vantoril::cli

namespace vantoril::cli {
namespace {

// Standard input as a pipe the test writes into.
struct InputPipe {
    int fds[2] = {-1, -1};
    InputPipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~InputPipe() {
        ::close(fds[0]);
        // A closed end is marked with -1 and skipped, because its number may by now belong to
        // another open descriptor.
        if (fds[1] >= 0) ::close(fds[1]);
    }
    // Nothing reads while this writes, so the text has to fit in the pipe's own buffer or the test
    // would hang. The longest text used here is 20000 bytes.
    void write(const std::string& text) { ASSERT_EQ(::write(fds[1], text.data(), text.size()), ssize_t(text.size())); }
    void close() {
        ::close(fds[1]);
        fds[1] = -1;
    }
};

TEST(LineReaderTest, LinesAreBoundedInLengthAndInWaiting) {
    InputPipe input;
    input.write("LIVE\r\n\nlast");
    input.close();
    LineReader reader(input.fds[0], 8);
    // Only the line feed is taken off; the carriage return stays for the caller.
    EXPECT_EQ(reader.readLine(), "LIVE\r");
    // An empty line is an empty string, while nullopt means the end of input, so callers must tell
    // the two apart.
    EXPECT_EQ(reader.readLine(), "");
    EXPECT_EQ(reader.readLine(), "last");  // the end of input ends a line too
    EXPECT_EQ(reader.readLine(), std::nullopt);

    // A line longer than the limit is refused before it is taken whole,
    // with or without its line feed in sight.
    for (const std::string& text : {std::string("123456789\n"), std::string(20000, 'x')}) {
        InputPipe endless;
        endless.write(text);
        LineReader bounded(endless.fds[0], 8);
        try {
            bounded.readLine();
            ADD_FAILURE() << "accepted";
        } catch (const CLIError& error) {
            EXPECT_STREQ(error.what(), "A line of standard input is longer than 8 bytes.");
        }
    }

    // Nobody answers: the wait ends with its own message; a cancelled task
    // stops waiting at once.
    InputPipe silent;
    // The pipe stays open and silent, so only the time limit can end this wait. 50 ms appears in
    // the message as 0.05 s.
    LineReader patient(silent.fds[0], 8, std::chrono::milliseconds(50));
    try {
        patient.readLine();
        ADD_FAILURE() << "answered";
    } catch (const CLIError& error) {
        EXPECT_STREQ(error.what(), "No answer on standard input within 0.05 s.");
    }
    LineReader waiting(silent.fds[0]);
    // The read runs in a task so that it can be cancelled from here. The cancel may come before
    // the wait has begun or during it, and both must end in CancellationError, which wait() passes
    // on.
    base::Task<std::optional<std::string>> read([&] { return waiting.readLine(); });
    read.cancel();
    EXPECT_THROW(read.wait(), base::CancellationError);
}

}  // namespace
}  // namespace vantoril::cli
