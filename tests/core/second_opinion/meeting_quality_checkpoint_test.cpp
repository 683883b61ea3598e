// Checkpoint files on a real folder: private permissions, atomic replacement,
// links refused, and every kind of misfit deleted instead of trusted.

#include "core/second_opinion/meeting_quality_checkpoint.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/catalog/vantoril_models.h"
#include "support/common/temp_dir.h"

namespace vantoril::core {
namespace {

namespace fs = std::filesystem;
using Checkpoint = MeetingQualityCheckpoint;
using Kind = MeetingQualityCheckpointError::Kind;

// The digits are in upper case here while the expected file name is in lower case, so the path
// check also covers how the store spells the ID.
const base::UUID kID = *base::UUID::fromString("0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3");

// lstat describes a link itself instead of its target. The mask 07777 drops the file type but
// keeps the setuid, setgid and sticky bits, so a comparison with 0700 also fails when one of those
// is set. If lstat fails, the zeroed struct makes the result 0 and the test carries on with a
// recorded failure.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next line runs. It replaces old content but makes no folders, which is why callers create
// the parent first.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Three units of a minute whose decode windows reach 2 s further on both sides: unit 1 covers 60
// to 120 and decodes 58 to 122. Unit 0 has nothing before it, so its window opens at 0 instead of
// -2. Every call builds a fresh value, so a test can change one copy and compare it with another.
Checkpoint sample() {
    Checkpoint c;
    c.policyVersion = 2;
    c.identity = {.byteCount = 1920044, .modifiedSeconds = 1765700000};
    c.primaryModelID = VantorilModels::parakeetTDTSpanishBatch;
    c.secondaryModelID = VantorilModels::nemotronLatin2240;
    for (int i = 0; i < 3; ++i) {
        c.units.push_back({.index = i,
                           .startTime = 60.0 * i,
                           .endTime = 60.0 * i + 60,
                           .decodeStartTime = i ? 60.0 * i - 2 : 0,
                           .decodeEndTime = 60.0 * i + 62});
    }
    const TranscriptWord hola{.text = "hola", .startTime = 3, .endTime = 3.4, .sourceModelID = c.secondaryModelID};
    // The single stored review belongs to unit 1, not unit 0.
    c.completedReviews.push_back({.unit = c.units[1],
                                  .decisions = {{.startTime = 62,
                                                 .endTime = 63,
                                                 .action = MeetingQualityAction::languageRepair,
                                                 .originalWordCount = 2,
                                                 .replacementWords = {hola}}},
                                  .unstable = false,
                                  .processingTime = 4.25});
    return c;
}

class MeetingQualityCheckpointTest : public ::testing::Test {
protected:
    test_support::TempDir dir;
    // Members are built in the order they are declared: root needs dir, and store needs root.
    // Neither folder level is created here, so tests that place files by hand must make root
    // themselves.
    fs::path root = dir / "Vantoril" / "MeetingQuality";
    MeetingQualityCheckpointStore store{root};
};

TEST_F(MeetingQualityCheckpointTest, SaveMakesPrivateFoldersAndFilesAndLoadGivesTheReviewsBack) {
    EXPECT_FALSE(fs::exists(dir / "Vantoril"));  // nothing until the first save
    store.save(sample(), kID);
    EXPECT_EQ(store.path(kID), root / "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3.json");
    EXPECT_EQ(modeOf(dir / "Vantoril"), 0700u);
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(store.path(kID)), 0600u);
    // Only the checkpoint is left: no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);

    auto expected = sample();
    expected.completedReviews.clear();  // the caller's own reviews play no part in matching
    const auto loaded = store.load(kID, expected);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->completedReviews, sample().completedReviews);
    EXPECT_EQ(loaded->units, sample().units);

    // A folder widened by someone else is narrowed again by the next save.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    auto two = sample();
    two.completedReviews.push_back({.unit = two.units[0], .decisions = {}, .unstable = false, .processingTime = 1});
    // This save meets an existing file. Finding two reviews afterwards, with unit 1's among them
    // once, shows that the file was replaced and not added to.
    store.save(two, kID);
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(store.load(kID, expected)->completedReviews.size(), 2u);
}

// Each case bends one detail of the stored copy, while load is asked for the unchanged sample. The
// files are well formed, so what is tested is the comparison with the caller's plan, not the
// parsing.
TEST_F(MeetingQualityCheckpointTest, MisfitsAreDeletedAndNeverTrusted) {
    struct Case {
        const char* name;
        std::function<void(Checkpoint&)> change;
    };
    const Case cases[] = {
        {"older policy version", [](Checkpoint& c) { c.policyVersion = 1; }},
        {"recording rewritten", [](Checkpoint& c) { c.identity.byteCount += 1; }},
        {"recording touched", [](Checkpoint& c) { c.identity.modifiedSeconds += 1; }},
        {"another primary", [](Checkpoint& c) { c.primaryModelID = SpeechModelID{"local.parakeet-tdt-v3"}; }},
        {"another secondary", [](Checkpoint& c) { c.secondaryModelID = VantorilModels::nemotronFull1120; }},
        {"decode end moved by an ulp",
         [](Checkpoint& c) { c.units[2].decodeEndTime = std::nextafter(c.units[2].decodeEndTime, 1e9); }},
        {"one unit fewer", [](Checkpoint& c) { c.units.pop_back(); }},
        // Reviews that do not belong to the plan, though the plan matches.
        {"review of an unplanned unit", [](Checkpoint& c) { c.completedReviews[0].unit.index = 7; }},
        {"review of a different unit", [](Checkpoint& c) { c.completedReviews[0].unit.endTime += 1; }},
        {"same unit reviewed twice", [](Checkpoint& c) { c.completedReviews.push_back(c.completedReviews[0]); }},
    };
    // The ulp case starts from unit 2's decode end, 60 * 2 + 62 = 182, and stores the next double
    // above it. It can be told apart only if times survive the file exactly and are compared
    // without a tolerance.
    for (const auto& c : cases) {
        auto stored = sample();
        c.change(stored);
        // Saving has to accept these values, even the doubled review, because an exception here
        // would end the test. The refusal is expected from load.
        store.save(stored, kID);
        EXPECT_FALSE(store.load(kID, sample())) << c.name;
        EXPECT_FALSE(fs::exists(store.path(kID))) << c.name;
    }
}

TEST_F(MeetingQualityCheckpointTest, BrokenOversizedAndLinkedFilesAreRefusedWithAClearError) {
    fs::create_directories(root);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        Kind kind;
        const char* text;
    };
    const fs::path outside = dir / "outside.json";
    const Case cases[] = {
        {"truncated", [](const fs::path& p) { writeText(p, "{"); }, Kind::malformed,
         "Meeting review checkpoint is malformed"},
        {"missing key", [](const fs::path& p) { writeText(p, R"({"policyVersion":2})"); }, Kind::malformed,
         "Meeting review checkpoint is malformed"},
        {"over 64 MiB",
         [](const fs::path& p) {
             writeText(p, "{");
             // One byte over the limit, and the content would not parse either. Expecting tooLarge
             // instead of malformed fixes the order: size is judged before content.
             fs::resize_file(p, MeetingQualityCheckpointStore::maximumFileBytes + 1);
         },
         Kind::tooLarge, "Meeting review checkpoint is larger than 64 MiB"},
        {"link to a file elsewhere",
         [&](const fs::path& p) {
             writeText(outside, "{}");
             fs::create_symlink(outside, p);
         },
         Kind::notARegularFile, "Meeting review checkpoint is not a regular file"},
        {"folder in its place", [](const fs::path& p) { fs::create_directory(p); }, Kind::notARegularFile,
         "Meeting review checkpoint is not a regular file"},
    };
    for (const auto& c : cases) {
        const fs::path file = store.path(kID);
        c.make(file);
        try {
            store.read(kID);
            ADD_FAILURE() << c.name << " was read";
        } catch (const MeetingQualityCheckpointError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name;
            // rfind with position 0 returns 0 only when the message begins with this prefix, so
            // the error may add details after the path.
            EXPECT_EQ(std::string(error.what()).rfind(std::string(c.text) + ": " + file.string(), 0), 0u)
                << c.name << ": " << error.what();
        }
        // symlink_status does not follow links, so the link case goes on to load below and just
        // the real folder takes this branch. It must be removed here, or the loop would leave it
        // behind.
        if (c.kind == Kind::notARegularFile && fs::is_directory(fs::symlink_status(file))) {
            fs::remove(file);  // a folder cannot be unlinked as a file; nothing is trusted either way
            continue;
        }
        EXPECT_FALSE(store.load(kID, sample())) << c.name;
        // Asked about the link itself: its target still exists, so a check that followed the link
        // would say nothing useful about the deletion.
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << c.name;
    }
    // The link's target was never touched.
    EXPECT_EQ(fs::file_size(outside), 2u);

    // A plan with more units than any recording can have is refused on reading too.
    auto overfull = sample();
    overfull.units.resize(MeetingQualityCheckpointStore::maximumUnitCount + 1);
    // The exception comes from save, so a plan one unit over the limit does not reach the folder.
    EXPECT_THROW(store.save(overfull, kID), MeetingQualityCheckpointError);
}

TEST_F(MeetingQualityCheckpointTest, NoFileMeansNothingToLoadOrRemove) {
    fs::create_directories(root);
    writeText(root / "other.json", "{}");
    EXPECT_FALSE(store.load(kID, sample()));
    store.remove(kID);
    EXPECT_TRUE(fs::exists(root / "other.json"));
    // A missing file is an ordinary empty answer for load but an error for read, which callers can
    // tell from damaged content by its kind.
    try {
        store.read(kID);
        ADD_FAILURE();
    } catch (const MeetingQualityCheckpointError& error) {
        EXPECT_EQ(error.kind(), Kind::unreadable);
    }
}

TEST_F(MeetingQualityCheckpointTest, ALinkedFolderIsNotWrittenThrough) {
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(root.parent_path());
    // The link takes the place of the last folder level, and its parent must exist before it can
    // be created.
    fs::create_directory_symlink(elsewhere, root);
    EXPECT_THROW(store.save(sample(), kID), MeetingQualityCheckpointError);
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // A failed save leaves the previous checkpoint as it was.
    fs::remove(root);
    store.save(sample(), kID);
    auto overfull = sample();
    // Here the plan keeps its three units and the list of reviews is too long, so the limit holds
    // for both lists.
    overfull.completedReviews.resize(MeetingQualityCheckpointStore::maximumUnitCount + 1);
    EXPECT_THROW(store.save(overfull, kID), MeetingQualityCheckpointError);
    EXPECT_EQ(store.read(kID).completedReviews, sample().completedReviews);
}

TEST_F(MeetingQualityCheckpointTest, SourceIdentityFollowsSizeAndModificationSecond) {
    const fs::path recording = dir / "meeting.wav";
    writeText(recording, "0123456789");
    // Sets access and modification time alike. ASSERT returns from this lambda only, so a failed
    // call is reported but the test goes on.
    const auto at = [&](std::int64_t seconds, long nanoseconds) {
        const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, recording.c_str(), times, 0), 0);
    };
    at(1765700000, 100);
    const auto first = Checkpoint::SourceIdentity::of(recording);
    EXPECT_EQ(first, (Checkpoint::SourceIdentity{10, 1765700000}));
    at(1765700000, 900000000);  // same second, same size
    EXPECT_EQ(Checkpoint::SourceIdentity::of(recording), first);
    at(1765700001, 0);
    EXPECT_NE(Checkpoint::SourceIdentity::of(recording), first);
    writeText(recording, "01234567890");
    // Writing moved the modification time to now. Setting the old second again leaves the size, 11
    // bytes instead of 10, as the one difference.
    at(1765700000, 100);
    EXPECT_NE(Checkpoint::SourceIdentity::of(recording), first);
    // The time is -1 + 0.5 = -0.5 s. Rounding down would give -1, so the expected 0 pins
    // truncation towards zero.
    at(-1, 500000000);  // half a second before 1970 truncates to 0
    EXPECT_EQ(Checkpoint::SourceIdentity::of(recording).modifiedSeconds, 0);
    // Unknown attributes are 0, so such recordings still match each other.
    EXPECT_EQ(Checkpoint::SourceIdentity::of(dir / "missing.wav"), (Checkpoint::SourceIdentity{0, 0}));
}

}  // namespace
}  // namespace vantoril::core
