/*
 * Checks ModelCache against real files in a temporary folder, without any hub. The tests build
 * model folders that are whole, damaged or absent and look at what the cache functions return,
 * throw, delete or log. They cover missing and incomplete models, layout errors, wiping a folder
 * by its revision marker, creating folders over blocking files, and comparing local with published
 * sizes. The fixture points the process's log sinks at a capture, because the functions called
 * here are given no log sink of their own.
 */
#include "ossavin/download/model_cache.h"

#include "hub_fixture.h"

#include "ossavin/download/download_types.h"

#include <unistd.h>

namespace ossavin {
namespace {

namespace fs = std::filesystem;

class ModelCacheTest : public ::testing::Test {
protected:
    fs::path root;
    std::shared_ptr<base::CaptureLogSink> log = std::make_shared<base::CaptureLogSink>();
    std::unique_ptr<base::ScopedLogSinks> sinks;

    void SetUp() override {
        sinks = std::make_unique<base::ScopedLogSinks>(base::LogSinks{log});
        // Process id and test name keep runs that go on at the same time apart; the removal below
        // clears what an earlier process with the same id may have left.
        root = fs::temp_directory_path() / ("ossavin-cache-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    void file(const std::string& relative, const std::string& content = "x") {
        testing::writeAll(root / relative, content);
    }
};

TEST_F(ModelCacheTest, MissingAndIncompleteNames) {
    file("plain.mlmodelc");                            // a regular file where a bundle should be
    fs::create_directories(root / "nocore.mlmodelc");  // a folder without coremldata.bin
    file("partial.mlmodelc/coremldata.bin");
    file("partial.mlmodelc/weights/weight.bin.partial");
    file("good.mlmodelc/coremldata.bin");
    file("good.mlmodelc/weights/weight.bin");
    fs::create_directories(root / "vocab.json");  // a folder counts as present for plain names
    const std::set<std::string> names{"plain.mlmodelc", "nocore.mlmodelc", "partial.mlmodelc", "good.mlmodelc",
                                      "vocab.json",     "absent.json",     "absent.mlmodelc"};

    // Only existence counts here, so plain.mlmodelc passes although it is a regular file. Names
    // come back in the sorted order of the set.
    EXPECT_EQ(ModelCache::missingModels(root, names), (std::vector<std::string>{"absent.json", "absent.mlmodelc"}));
    // Completeness adds three names that do exist: nocore has no coremldata.bin, partial still
    // holds a .partial file, and plain is not a folder. The folder vocab.json passes, since the
    // inner checks concern compiled models.
    EXPECT_EQ(ModelCache::incompleteFiles(root, names),
              (std::vector<std::string>{"absent.json", "absent.mlmodelc", "nocore.mlmodelc", "partial.mlmodelc",
                                        "plain.mlmodelc"}));
    EXPECT_TRUE(log->contains("Missing coremldata.bin in nocore.mlmodelc"));
    try {
        // The error carries one path only, the first missing name in sorted order.
        ModelCache::verifyModelsPresent(root, names);
        ADD_FAILURE();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::modelNotFound);
        EXPECT_EQ(e.path(), "absent.json");
    }
}

// Switches the process to an ordinary user's permissions while it lives, so
// that a folder without read permission cannot be listed even when the tests
// run as root. Nothing changes when the process is not root.
class OrdinaryUserPermissions {
public:
    // Only the effective user id changes, so the real id stays root and the destructor can switch
    // back. If either call fails to apply, switched_ is false and the destructor leaves the
    // process alone.
    OrdinaryUserPermissions() : switched_(::geteuid() == 0 && ::seteuid(65534) == 0) {}
    ~OrdinaryUserPermissions() {
        if (switched_) {
            EXPECT_EQ(::seteuid(0), 0);
        }
    }

private:
    bool switched_;
};

TEST_F(ModelCacheTest, ACompiledModelWhoseFolderCannotBeWalkedIsIncomplete) {
    file("locked.mlmodelc/coremldata.bin");
    file("locked.mlmodelc/weights/weight.bin.partial");
    fs::permissions(root / "locked.mlmodelc/weights", fs::perms::none);
    std::vector<std::string> incomplete;
    bool listable = true;
    {
        OrdinaryUserPermissions user;
        std::error_code ec;
        // The error code overload reports an unreadable folder through ec instead of throwing. The
        // probe tells whether the permissions bind this process at all; if they do not, the result
        // below proves nothing and the test is skipped.
        fs::directory_iterator probe(root / "locked.mlmodelc/weights", ec);
        listable = !ec;
        incomplete = ModelCache::incompleteFiles(root, {"locked.mlmodelc"});
    }
    // Restored only after the block has ended, when the original user is back, and before the skip
    // can leave the test: TearDown has to enter this folder to remove it.
    fs::permissions(root / "locked.mlmodelc/weights", fs::perms::owner_all);
    if (listable) GTEST_SKIP() << "folder permissions do not apply to this process";
    // The walk stops at the folder it cannot open: what lies there is unknown.
    EXPECT_EQ(incomplete, std::vector<std::string>{"locked.mlmodelc"});
}

TEST_F(ModelCacheTest, CompiledModelLayoutErrors) {
    file("file.mlmodelc");
    fs::create_directories(root / "empty.mlmodelc");
    struct Case {
        const char* name;
        int code;
        std::string message;
        fs::path path;
    };
    // For the empty folder the error's path names the absent coremldata.bin, not the model folder;
    // in the other two cases it is the model path itself.
    const Case cases[] = {
        {"none.mlmodelc", 4, "Model file not found: none.mlmodelc", root / "none.mlmodelc"},
        {"file.mlmodelc", 259, "Model path is not a directory: file.mlmodelc", root / "file.mlmodelc"},
        {"empty.mlmodelc", 259, "Missing coremldata.bin in model: empty.mlmodelc",
         root / "empty.mlmodelc/coremldata.bin"},
    };
    for (const auto& c : cases) {
        try {
            ModelCache::validateCompiledModelLayout(root / c.name, c.name);
            ADD_FAILURE() << c.name;
        } catch (const ModelFileError& e) {
            EXPECT_EQ(e.domain(), "NSCocoaErrorDomain");
            EXPECT_EQ(e.code(), c.code) << c.name;
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.path(), c.path);
        }
    }
}

TEST_F(ModelCacheTest, PrepareForDownloadKeepsOrWipesByRevisionMarker) {
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    struct Case {
        const char* name;
        std::optional<std::string> marker;  // marker content before, none: no marker
        std::string revision;
        bool kept;
    };
    // A folder is kept when its marker agrees with the revision asked for. For "main" that means
    // no marker at all, so even an unreadable marker leads to a wipe; for a commit the marker must
    // name that commit, white space after it being ignored.
    const Case cases[] = {
        {"main without marker", std::nullopt, "main", true},
        {"main over a pinned folder", commit + "\n", "main", false},
        {"same commit with spaces", commit + "  \n", commit, true},
        {"commit without marker", std::nullopt, commit, false},
        {"other commit", std::string("ffff\n"), commit, false},
        {"marker that is not UTF-8", std::string("\xff\xfe"), "main", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root / "repo";
        fs::remove_all(folder);
        file("repo/model.bin");
        if (c.marker) file("repo/.ossavin-revision", *c.marker);
        ModelCache::prepareForDownload(folder, c.revision);
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(fs::exists(folder / "model.bin"), c.kept);
        if (c.revision == "main" && !c.kept) {
            EXPECT_FALSE(fs::exists(folder / ".ossavin-revision"));
        }
        // The marker is written while the folder is being prepared, before any file has been
        // fetched into it.
        if (c.revision != "main" && !c.kept) {
            EXPECT_EQ(testing::readAll(folder / ".ossavin-revision"), c.revision + "\n");
        }
    }
}

TEST_F(ModelCacheTest, BlockingFilesAreReplacedOnlyInsideTheRoot) {
    const fs::path models = root / "models";
    file("models/repo/sub");  // a file where a folder must go
    // The second argument is the limit for removals: repo/sub lies below models/repo, so the
    // blocking file may go.
    ModelCache::createDirectoryRobustly(models / "repo/sub/deeper", models / "repo");
    EXPECT_TRUE(fs::is_directory(models / "repo/sub/deeper"));
    EXPECT_TRUE(log->contains("Removing file blocking directory creation: " + (models / "repo/sub").string()));

    // A file at or above the root is never removed: creation fails instead.
    file("outside");
    EXPECT_THROW(ModelCache::createDirectoryRobustly(root / "outside/repo/x", root / "outside/repo"),
                 fs::filesystem_error);
    EXPECT_TRUE(fs::is_regular_file(root / "outside"));

    // When the folder already exists, the call changes nothing and logs nothing.
    log->clear();
    ModelCache::createDirectoryRobustly(models / "repo/sub/deeper", models / "repo");
    EXPECT_TRUE(log->records().empty());
}

TEST_F(ModelCacheTest, PurgeAndUndersizedFiles) {
    ModelCache::purgeCorruptedCache(root / "nothing");
    EXPECT_TRUE(log->records().empty());
    file("repo/a.bin");
    ModelCache::purgeCorruptedCache(root / "repo");
    EXPECT_FALSE(fs::exists(root / "repo"));
    EXPECT_TRUE(log->contains("Successfully deleted corrupted cache at " + (root / "repo").string()));

    file("repo/Encoder.mlmodelc/weights/weight.bin", std::string(1024, 'w'));
    file("repo/big.bin", std::string(10, 'b'));
    // Paths lose the "base" prefix before the local lookup; other/x.bin has no such prefix and
    // keeps its full path. An absent file counts as 0 bytes, so model.bin is reported as 0/4096,
    // while zero.bin is not, 0 being no less than 0. The local big.bin has 10 bytes against 5
    // published and passes, as only smaller files are reported. The result is sorted, not in
    // listing order.
    const std::vector<RemoteFile> remote{{"base/model.bin", 4096},
                                         {"base/Encoder.mlmodelc/weights/weight.bin", 4096},
                                         {"base/big.bin", 5},
                                         {"base/zero.bin", 0},
                                         {"other/x.bin", 7}};
    EXPECT_EQ(ModelCache::undersizedFiles(remote, root / "repo", "base"),
              (std::vector<std::string>{"Encoder.mlmodelc/weights/weight.bin (1024/4096 bytes)",
                                        "model.bin (0/4096 bytes)", "other/x.bin (0/7 bytes)"}));
}

}  // namespace
}  // namespace ossavin
