/*
 * Exercises the on-disk diagnostics log in temporary directories: one JSONL file per UTC day plus
 * a single snapshot file. Envelopes with chosen timestamps go in through record(), which picks the
 * day file, enforces the size cap and removes expired days; entries() then reads a time range back
 * in order. Other cases prepare files by hand before the log touches them, to cover damaged
 * content, oversized files, links and FIFOs. Size checks depend on exact byte counts, so they are
 * computed from the encoded line and not hard-coded.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/diagnostics/diagnostic_file_log.h"
#include "core/diagnostics/diagnostic_fixtures.h"
#include "core/diagnostics/diagnostic_json.h"
#include "support/common/temp_dir.h"

namespace {

using namespace diagnostics_test;
namespace ev = vantoril::core::diagnostic_events;
namespace fs = std::filesystem;

// Yields an empty string when the file cannot be opened, so lineCount() reports 0 for a missing
// file.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces earlier content. The stream closes on return, so the bytes are in the file before the
// log under test opens it.
void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::size_t lineCount(const fs::path& path) {
    const std::string text = read(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

DiagnosticEnvelope envelopeAt(std::string_view iso, std::int64_t seq = 0) {
    return envelope(ev::HotkeyStatus{DiagnosticHotkeyState::active}, at(iso), seq);
}

// The extra byte is the newline that ends each record in the file.
std::int64_t lineBytes(const DiagnosticEnvelope& e) {
    return static_cast<std::int64_t>(DiagnosticJSON::encode(e).size() + 1);
}

TEST(DiagnosticFileLog, SplitsAtUtcMidnightAndReadsBackInOrder) {
    test_support::TempDir dir;
    DiagnosticFileLog log(dir.path(), 7, 5'000'000);
    log.record(envelopeAt("2025-03-01T23:59:59Z", 0));
    log.record(envelopeAt("2025-03-02T00:00:00Z", 1));
    // Sequence 3 is recorded before 2, so the order check below cannot pass on file order alone.
    log.record(envelopeAt("2025-03-02T00:00:00Z", 3));
    log.record(envelopeAt("2025-03-02T00:00:00Z", 2));
    EXPECT_EQ(lineCount(dir.path() / "diagnostics-2025-03-01.jsonl"), 1u);
    EXPECT_EQ(lineCount(dir.path() / "diagnostics-2025-03-02.jsonl"), 3u);

    auto all = log.entries(at("2025-03-01T23:59:59Z"), at("2025-03-02T00:00:00Z"));
    ASSERT_EQ(all.size(), 4u);
    for (std::int64_t i = 0; i < 4; ++i) EXPECT_EQ(all[i].seq, i);  // equal ts sort by seq
    // Both ends of the range are inclusive: a range of a single instant still finds the three
    // records stamped with it. A range whose end lies before its start is empty.
    EXPECT_EQ(log.entries(at("2025-03-02T00:00:00Z"), at("2025-03-02T00:00:00Z")).size(), 3u);
    EXPECT_TRUE(log.entries(at("2025-03-03T00:00:00Z"), at("2025-03-01T00:00:00Z")).empty());
    EXPECT_TRUE(DiagnosticFileLog(dir.path() / "none", 7, 0)
                    .entries(at("2000-01-01T00:00:00Z"), at("2100-01-01T00:00:00Z"))
                    .empty());
}

TEST(DiagnosticFileLog, CapMarksTheDayAndDropsEveryLaterLine) {
    test_support::TempDir dir;
    const auto first = envelopeAt("2025-03-01T10:00:00Z");
    const std::int64_t bytes = lineBytes(first);
    const auto dayFile = dir.path() / "diagnostics-2025-03-01.jsonl";

    // An existing file that leaves room for exactly one line: it is written.
    write(dayFile, std::string(static_cast<std::size_t>(64'000 - bytes - 1), 'x') + "\n");
    // With its newline the filler takes 64,000 - bytes, so one more record ends exactly at 64,000,
    // which still counts as fitting. The requested 0 days and 1,000 bytes are raised to 1 and
    // 64,000.
    DiagnosticFileLog log(dir.path(), 0, 1'000);
    EXPECT_EQ(log.retentionDays(), 1);
    EXPECT_EQ(log.maximumFileBytes(), 64'000);
    log.record(first);
    EXPECT_EQ(fs::file_size(dayFile), 64'000u);
    EXPECT_FALSE(log.isTruncated(at("2025-03-01T10:00:00Z")));

    // The next line does not fit: it is dropped and marks the day.
    log.record(envelopeAt("2025-03-01T11:00:00Z"));
    EXPECT_EQ(fs::file_size(dayFile), 64'000u);
    // The mark belongs to the whole UTC day, so a time before the dropped record reports it too,
    // while the next day stays unmarked.
    EXPECT_TRUE(log.isTruncated(at("2025-03-01T00:00:01Z")));
    EXPECT_FALSE(log.isTruncated(at("2025-03-02T00:00:01Z")));

    // A relaunch learns the size from disk and starts unmarked.
    fs::resize_file(dayFile, 64'000 - bytes - 11);
    // The file now holds 64,000 - bytes - 11. The first record brings it to 63,989, and the 11
    // bytes left are too few for the second, which sets the mark.
    DiagnosticFileLog relaunched(dir.path(), 7, 64'000);
    relaunched.record(envelopeAt("2025-03-01T12:00:00Z"));
    EXPECT_EQ(fs::file_size(dayFile), static_cast<std::uintmax_t>(64'000 - 11));
    EXPECT_FALSE(relaunched.isTruncated(at("2025-03-01T12:00:00Z")));
    relaunched.record(envelopeAt("2025-03-01T12:00:01Z"));
    EXPECT_TRUE(relaunched.isTruncated(at("2025-03-01T12:00:00Z")));
    // Once marked, even a line small enough to fit is dropped.
    fs::resize_file(dayFile, 10);
    relaunched.record(envelopeAt("2025-03-01T12:00:02Z"));
    EXPECT_EQ(fs::file_size(dayFile), 10u);
}

TEST(DiagnosticFileLog, PrunesOutsideRetentionWhenTheDayChanges) {
    test_support::TempDir dir;
    for (std::string day : {"2025-02-20", "2025-03-02", "2025-03-03", "2025-03-09"})
        write(dir.path() / ("diagnostics-" + day + ".jsonl"), "");
    // Neither name fits the pattern of a day file, so pruning has to leave both alone.
    write(dir.path() / "diagnostics-notes.txt", "");
    write(dir.path() / "other.jsonl", "");
    DiagnosticFileLog log(dir.path(), 7, 5'000'000);
    // The cut-off is counted from the day of this envelope: 10 March minus 7 days is 3 March. That
    // day is still kept and 2 March is the first to go.
    log.record(envelopeAt("2025-03-10T10:00:00Z"));
    EXPECT_FALSE(fs::exists(dir.path() / "diagnostics-2025-02-20.jsonl"));
    EXPECT_FALSE(fs::exists(dir.path() / "diagnostics-2025-03-02.jsonl"));
    EXPECT_TRUE(fs::exists(dir.path() / "diagnostics-2025-03-03.jsonl"));
    EXPECT_TRUE(fs::exists(dir.path() / "diagnostics-2025-03-09.jsonl"));
    EXPECT_TRUE(fs::exists(dir.path() / "diagnostics-notes.txt"));
    EXPECT_TRUE(fs::exists(dir.path() / "other.jsonl"));
}

TEST(DiagnosticFileLog, ReadingSkipsDamagedLinesAndStopsAtTheSizeLimit) {
    test_support::TempDir dir;
    const std::string good = DiagnosticJSON::encode(envelopeAt("2025-03-01T10:00:00Z", 5));
    // A cut-off last line, blank lines, a foreign line and an over-long line.
    write(dir.path() / "diagnostics-2025-03-01.jsonl",
          "\n" + good + "\n\nnot json\n" + std::string(70'000, '{') + "\n" + good.substr(0, good.size() / 2));
    // A huge file someone else wrote: only the cap plus one line is read.
    {
        // The inner scope closes this stream before the log reads the file, so no data is left in
        // its buffer.
        std::ofstream out(dir.path() / "diagnostics-2025-03-02.jsonl", std::ios::binary);
        const std::string second = DiagnosticJSON::encode(envelopeAt("2025-03-02T10:00:00Z", 1)) + "\n";
        for (std::size_t written = 0; written < 3'000'000; written += second.size()) out << second;
    }
    DiagnosticFileLog log(dir.path(), 7, 64'000);
    auto day1 = log.entries(at("2025-03-01T00:00:00Z"), at("2025-03-01T23:59:59Z"));
    ASSERT_EQ(day1.size(), 1u);
    EXPECT_EQ(day1[0].seq, 5);
    auto day2 = log.entries(at("2025-03-02T00:00:00Z"), at("2025-03-02T23:59:59Z"));
    const std::size_t lineSize = DiagnosticJSON::encode(envelopeAt("2025-03-02T10:00:00Z", 1)).size() + 1;
    // Integer division gives the number of whole lines in the cap plus one maximum line. The next
    // check sets the lower bound: at least every whole line within the first 64,000 bytes must
    // come back.
    EXPECT_LE(day2.size(), (64'000 + DiagnosticFileLog::kMaximumLineBytes) / lineSize);
    EXPECT_GT(day2.size(), 64'000 / lineSize - 1);
}

TEST(DiagnosticFileLog, NeverWritesThroughALinkOrIntoAFifo) {
    test_support::TempDir dir;
    const auto target = dir.path() / "victim";
    write(target, "keep");
    fs::create_directory(dir.path() / "logs");
    fs::create_symlink(target, dir.path() / "logs" / "diagnostics-2025-03-01.jsonl");
    ASSERT_EQ(::mkfifo((dir.path() / "logs" / "diagnostics-2025-03-02.jsonl").c_str(), 0600), 0);
    // Appending through the link would change the target file, and opening a FIFO for writing
    // normally waits until a reader appears. Both days must be skipped, on reading as well.
    DiagnosticFileLog log(dir.path() / "logs", 7, 5'000'000);
    log.record(envelopeAt("2025-03-01T10:00:00Z"));
    log.record(envelopeAt("2025-03-02T10:00:00Z"));  // would block forever on the FIFO
    EXPECT_EQ(read(target), "keep");
    EXPECT_TRUE(log.entries(at("2025-03-01T00:00:00Z"), at("2025-03-03T00:00:00Z")).empty());

    fs::create_symlink(target, dir.path() / "logs" / "snapshot.json");
    EXPECT_FALSE(log.readSnapshot());
}

TEST(DiagnosticFileLog, SnapshotRoundTripAndClear) {
    test_support::TempDir dir;
    DiagnosticFileLog log(dir.path() / "Logs", 7, 5'000'000);
    // The Logs directory does not exist yet, so reading must come back empty and clearing must do
    // nothing. The first writeSnapshot() creates it.
    EXPECT_FALSE(log.readSnapshot());
    log.clearSnapshot();

    DiagnosticSnapshot snapshot{kSessionID,
                                57,
                                DiagnosticCapturePhase::recording,
                                at("2025-03-01T10:00:00Z") + std::chrono::milliseconds(400),
                                std::nullopt,
                                std::nullopt,
                                at("2025-03-01T10:00:07Z")};
    log.writeSnapshot(snapshot);
    EXPECT_EQ(read(dir.path() / "Logs" / "snapshot.json"),
              R"({"build":57,"phase":"recording","phaseSince":"2025-03-01T10:00:00Z",)"
              R"("sessionID":"11111111-2222-4333-8444-555555555555","updatedAt":"2025-03-01T10:00:07Z"})");
    // From here on, read names the decoded snapshot and hides the file helper used just above.
    auto read = log.readSnapshot();
    ASSERT_TRUE(read);
    // The 400 ms in phaseSince are cut when written, so the expected value has to lose them before
    // the comparison.
    snapshot.phaseSince = at("2025-03-01T10:00:00Z");
    EXPECT_EQ(*read, snapshot);

    snapshot.waitingOn = DiagnosticStallCause::modelPrepare;
    snapshot.model = SpeechModelID("local.a");
    log.writeSnapshot(snapshot);
    // The second write replaced the first snapshot, which had no model.
    EXPECT_EQ(log.readSnapshot()->model, SpeechModelID("local.a"));
    log.clearSnapshot();
    EXPECT_FALSE(log.readSnapshot());
}

}  // namespace
