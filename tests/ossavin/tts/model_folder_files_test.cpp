// Files of a model folder: links may lead only to another place inside it,
// judged on what was opened, also while a link is swapped meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/fs/file_error.h"
#include "base/fs/files.h"
#include "ossavin/tts/shared/model_folder_files.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The errno of the FileError `run` throws, 0 when it throws none.
int fileErrorOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const base::fs::FileError& error) {
        return error.posixError();
    }
    return 0;
}

// model/ holds data/a.bin ("inside"), inner (a link to data), out (a link to
// ../elsewhere, which holds a.bin "outside"), file-link (a link to
// data/a.bin) and gone (a link to a folder that does not exist).
class ModelFolderFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeText(model_ / "data" / "a.bin", "inside");
        writeText(dir_.path() / "elsewhere" / "a.bin", "outside");
        fs::create_directory_symlink("data", model_ / "inner");
        fs::create_directory_symlink("../elsewhere", model_ / "out");
        fs::create_symlink("data/a.bin", model_ / "file-link");
        fs::create_directory_symlink(dir_.path() / "missing", model_ / "gone");
    }
    std::optional<std::string> read(const fs::path& relative) { return readModelFolderFile(model_, relative, 64); }

    test_support::TempDir dir_;
    const fs::path model_ = dir_.path() / "model";
};

TEST_F(ModelFolderFilesTest, LinksMayLeadOnlyInsideTheFolder) {
    const fs::path real = fs::canonical(model_);
    // Folders come back as the real folder that was checked, files as their
    // folder's real path and their own name.
    EXPECT_EQ(insideModelFolder(model_, "inner"), real / "data");
    EXPECT_EQ(insideModelFolder(model_, "inner/a.bin"), real / "data" / "a.bin");
    EXPECT_EQ(insideModelFolder(model_, "inner/new.bin"), real / "data" / "new.bin");
    EXPECT_EQ(insideModelFolder(model_, "file-link"), real / "file-link");
    EXPECT_EQ(insideModelFolder(model_, "none/new.bin"), model_ / "none" / "new.bin");
    EXPECT_EQ(insideModelFolder(dir_.path() / "no-model", "a.bin"), dir_.path() / "no-model" / "a.bin");
    for (const char* outside : {"out", "out/a.bin", "out/new.bin", "../elsewhere/a.bin"})
        EXPECT_EQ(fileErrorOf([&] { insideModelFolder(model_, outside); }), ELOOP) << outside;
    // A link to nothing leads nowhere yet: its reader finds nothing there.
    EXPECT_EQ(insideModelFolder(model_, "gone/a.bin"), model_ / "gone" / "a.bin");

    EXPECT_EQ(read("data/a.bin"), "inside");
    EXPECT_EQ(read("inner/a.bin"), "inside");
    EXPECT_EQ(read("inner/new.bin"), std::nullopt);
    EXPECT_EQ(read("none/new.bin"), std::nullopt);
    // A link at the file's own name is refused, as the reader refuses one.
    EXPECT_EQ(fileErrorOf([&] { read("file-link"); }), ELOOP);
    EXPECT_EQ(fileErrorOf([&] { read("inner"); }), ELOOP);
    EXPECT_EQ(fileErrorOf([&] { read("data"); }), EINVAL);
    EXPECT_EQ(read("gone/a.bin"), std::nullopt);
    for (const char* outside : {"out/a.bin", "out/new.bin", "../elsewhere/a.bin"})
        EXPECT_EQ(fileErrorOf([&] { read(outside); }), ELOOP) << outside;
    EXPECT_THROW(readModelFolderFile(model_, "data/a.bin", 3), base::fs::FileTooLargeError);
}

// A thread swaps model/sub between the inside and the outside folder while
// the file under it is read again and again. Whatever the moment, a read
// gives the inside file or is refused, never the outside one. Bounded by
// a count of reads, not by time; both states must have been seen.
TEST_F(ModelFolderFilesTest, AFolderSwappedWhileReadingNeverLeadsOutside) {
    const struct {
        const char* name;
        bool realFolder;  // the inside state is the folder itself, not a link to it
        std::function<std::optional<std::string>(const fs::path& model)> read;
    } cases[] = {
        {"read once, between links", false,
         [](const fs::path& model) { return readModelFolderFile(model, "sub/a.bin", 64); }},
        {"read once, between a folder and a link", true,
         [](const fs::path& model) { return readModelFolderFile(model, "sub/a.bin", 64); }},
        {"checked path, then read", false,
         [](const fs::path& model) { return base::fs::readRegularFile(insideModelFolder(model, "sub/a.bin"), 64); }},
        {"checked folder, then read in it", false,
         [](const fs::path& model) {
             return base::fs::readRegularFile(insideModelFolder(model, "sub") / "a.bin", 64);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path sub = model_ / "sub";
        const fs::path parked = model_ / "parked";
        const auto swapTo = [&](const fs::path& target) {
            fs::create_directory_symlink(target, model_ / "next");
            fs::rename(model_ / "next", sub);  // replaces the link in one step
        };
        // The swapping starts from a folder there: a path whose folder is
        // missing when it is checked is handed back unchecked.
        if (c.realFolder)
            writeText(parked / "a.bin", "inside");
        else
            swapTo("data");
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop.load()) {
                if (c.realFolder) {
                    fs::rename(parked, sub);
                    fs::rename(sub, parked);
                    swapTo(dir_.path() / "elsewhere");
                    fs::remove(sub);
                } else {
                    swapTo("data");
                    swapTo(dir_.path() / "elsewhere");
                }
            }
        });
        int inside = 0, refused = 0, outside = 0;
        for (int reads = 0; reads < 200'000 && (inside < 200 || refused < 200); ++reads) {
            try {
                const auto text = c.read(model_);
                if (text == "outside") ++outside;
                if (text == "inside") ++inside;
            } catch (const base::fs::FileError&) {
                ++refused;
            }
        }
        stop = true;
        swapper.join();
        EXPECT_EQ(outside, 0);
        EXPECT_GE(inside, 200);
        EXPECT_GE(refused, 200);
        fs::remove_all(sub);
        fs::remove_all(parked);
    }
}

}  // namespace
}  // namespace ossavin
