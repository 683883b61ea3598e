// The benchmark files of the command-line runners: where manifest paths
// point, reading manifests and summaries within limits, writing JSON
// evidence, digests and fixture locks.

#include "cli/runners/benchmark_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "cli/support/cli_error.h"
#include "support/common/temp_dir.h"

namespace vantoril::cli {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// line can read the file. Binary mode keeps the bytes exact, which the digest and size checks
// need.
void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(BenchmarkFilesTest, ManifestPathsResolveAgainstTheManifestFolder) {
    // HOME is tested first because a std::string must not be built from a null pointer.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/";
    const fs::path folder = "/data/bench";
    // Covers relative paths joined to the folder, absolute paths that ignore it, and a leading
    // tilde that stands for a home folder. Dots are resolved in the text alone, so none of these
    // files has to exist.
    const struct {
        const char* path;
        fs::path expected;
    } cases[] = {
        {"a.wav", "/data/bench/a.wav"},
        {"sub/../b.wav", "/data/bench/b.wav"},
        {"../other/./c.wav", "/data/other/c.wav"},
        {"/abs/d.wav", "/abs/d.wav"},
        {"/abs/x/../e.wav", "/abs/e.wav"},
        {"", "/data/bench/"},
        {"~/f.wav", fs::path(home) / "f.wav"},
        {"~root/g.wav", "/root/g.wav"},
        {"dir/", "/data/bench/dir/"},
    };
    // The expected path is normalised too, so a HOME value with extra dots or slashes still
    // compares equal.
    for (const auto& c : cases) EXPECT_EQ(resolveManifestPath(c.path, folder), c.expected.lexically_normal()) << c.path;
}

// One case with one term and two heard spellings: just enough to go over the limits of 0 cases, 0
// terms and 1 spelling used below.
const char* kManifest = R"({"schemaVersion":1,"name":"m","normalization":"vantoril-nfkd-word-v1","cases":[)"
                        R"({"id":"a","audioPath":"a.wav","referencePath":"a.txt","languages":["en"],"kind":"short",)"
                        R"("vocabulary":[{"term":"Tahoe","heardAs":["ta ho","tajo"]}]}]})";

TEST(BenchmarkFilesTest, ReadsAManifestWithinItsLimitsAndRefusesWhatIsOutside) {
    test_support::TempDir dir;
    write(dir / "m.json", kManifest);
    // With the default limits the same manifest is accepted, so the refusals below come from the
    // lowered limit and not from the content.
    EXPECT_EQ(readManifest(dir / "m.json").cases.at(0).vocabulary->at(0).heardAs.size(), 2u);

    // Each row lowers a single limit and leaves the others at their defaults, so the reported kind
    // can be traced to that limit.
    const struct {
        const char* name;
        BenchmarkFileLimits limits;
        BenchmarkFileError::Kind kind;
    } cases[] = {
        {"bytes", {.maximumManifestBytes = 64}, BenchmarkFileError::Kind::tooLarge},
        {"cases", {.maximumCases = 0}, BenchmarkFileError::Kind::tooManyEntries},
        {"terms", {.maximumTermsPerCase = 0}, BenchmarkFileError::Kind::tooManyEntries},
        {"heard-as", {.maximumHeardAsPerTerm = 1}, BenchmarkFileError::Kind::tooManyEntries},
    };
    for (const auto& c : cases) {
        try {
            readManifest(dir / "m.json", c.limits);
            // Reached only when nothing was thrown. It records the failure and lets the loop go on
            // to the remaining limits.
            ADD_FAILURE() << c.name;
        } catch (const BenchmarkFileError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.what();
        }
    }

    // A pipe would block the reader: only regular files are read.
    ASSERT_EQ(mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    // Nothing has the pipe open for writing, so an ordinary open for reading would hang the test
    // here instead of failing it.
    EXPECT_THROW(readManifest(dir / "pipe.json"), BenchmarkFileError);
    // The digest reports an unreadable file by returning no value, where the manifest reader
    // throws.
    EXPECT_FALSE(fileDigestText(dir / "pipe.json"));
    EXPECT_THROW(readManifest(dir.path()), BenchmarkFileError);
    EXPECT_ANY_THROW(readManifest(dir / "missing.json"));
}

TEST(BenchmarkFilesTest, AReferenceTranscriptIsReadWithinItsLimit) {
    test_support::TempDir dir;
    write(dir / "ref.txt", "hello world");
    EXPECT_EQ(readReference(dir / "ref.txt"), "hello world");
    try {
        // The text is 11 bytes long, so a limit of 5 must refuse it instead of returning the first
        // 5 bytes.
        readReference(dir / "ref.txt", {.maximumReferenceBytes = 5});
        ADD_FAILURE() << "a reference over the limit was read";
    } catch (const BenchmarkFileError& error) {
        EXPECT_EQ(error.kind(), BenchmarkFileError::Kind::tooLarge) << error.what();
    }
}

// A missing file is named by its whole path: a bare file name could be in
// any of the manifest's folders.
TEST(BenchmarkFilesTest, AMissingFileIsNamedByItsPath) {
    test_support::TempDir dir;
    // The folders in between do not exist either, and the message must still give the full path.
    const fs::path missing = dir / "refs" / "es" / "gone.txt";
    // Wrapping the calls as functions without a result lets three readers with different return
    // types share one loop and one expected message.
    const std::function<void()> readers[] = {
        [&] { readReference(missing); },
        [&] { readManifest(missing); },
        [&] { readSummary(missing); },
    };
    for (const auto& read : readers) {
        try {
            read();
            ADD_FAILURE() << "a missing file was read";
        } catch (const CLIError& error) {
            // A missing file is a CLIError with this exact text in all three readers, while a file
            // over its limit is a BenchmarkFileError.
            EXPECT_EQ(std::string(error.what()), "File does not exist: " + missing.string());
        }
    }
}

TEST(BenchmarkFilesTest, SummariesAreWrittenPrettyAndAtomicallyAndReadBack) {
    test_support::TempDir dir;
    const core::BenchmarkSummary summary(4, *base::parseISO8601("2026-12-14T05:00:00Z"), "uncommitted", "hw", "os",
                                         core::SpeechModelID("local.x"), std::nullopt, std::string(40, '0'),
                                         {{"manifest", "m/n"}}, {}, std::nullopt, {});
    // A link planted where the summary goes is replaced, not written through.
    write(dir / "target", "keep");
    // Writing through the link would change target. Writing a new file and moving it into place
    // replaces the link itself.
    fs::create_symlink(dir / "target", dir / "summary.json");
    writePrettyJSONFile(dir / "summary.json", summary);
    EXPECT_FALSE(fs::is_symlink(dir / "summary.json"));
    EXPECT_EQ(read(dir / "target"), "keep");

    const std::string text = read(dir / "summary.json");
    // Pins the layout: a space on both sides of the colon, and in the next check a slash that is
    // not escaped.
    EXPECT_NE(text.find("\"createdAt\" : \"2026-12-14T05:00:00Z\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"manifest\" : \"m/n\""), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    // Keys come out in alphabetical order. If "aggregates" were absent, find would return the
    // largest possible value and this would fail as well.
    EXPECT_LT(text.find("\"aggregates\""), text.find("\"createdAt\""));
    // The round trip must give back an equal summary, so a field that is written but not read, or
    // the reverse, would show here.
    EXPECT_EQ(readSummary(dir / "summary.json"), summary);
    EXPECT_THROW(readSummary(dir / "summary.json", {.maximumSummaryBytes = 32}), BenchmarkFileError);
}

TEST(BenchmarkFilesTest, ANonFiniteFigureFailsBeforeAnythingIsWritten) {
    test_support::TempDir dir;
    core::BenchmarkCaseResult result;
    // JSON has no way to write NaN, so encoding must fail, and it must do so before the file is
    // created.
    result.characterErrorRate = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(writePrettyJSONFile(dir / "r.json", result), base::json::EncodingError);
    EXPECT_FALSE(fs::exists(dir / "r.json"));
}

TEST(BenchmarkFilesTest, DigestsAndFixtureLocks) {
    const std::string abc = "abc";
    // The SHA-256 of the three bytes "abc" in lower-case hex. The file digest below must be equal,
    // since write adds no line feed.
    EXPECT_EQ(digestText({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    test_support::TempDir dir;
    write(dir / "a.txt", "abc");
    EXPECT_EQ(fileDigestText(dir / "a.txt"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(fileDigestText(dir / "none"));

    const std::string d1(64, '1');
    const std::string d2(64, '2');
    // The entries are given out of order on purpose. Each becomes a line of digest, two spaces and
    // path, and audio/a.wav comes out first although it went in last.
    const std::string lock = fixtureLockText({{d2, "references/b.txt"}, {d1, "audio/z.wav"}, {d1, "audio/a.wav"}});
    EXPECT_EQ(lock, d1 + "  audio/a.wav\n" + d1 + "  audio/z.wav\n" + d2 + "  references/b.txt\n");
    // The same entries in another order give the same text, so two lock files can be compared byte
    // for byte.
    EXPECT_EQ(fixtureLockText({{d1, "audio/a.wav"}, {d2, "references/b.txt"}, {d1, "audio/z.wav"}}), lock);
    EXPECT_EQ(fixtureLockText({}), "");
}

}  // namespace
}  // namespace vantoril::cli
