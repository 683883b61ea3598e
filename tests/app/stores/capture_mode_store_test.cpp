/*
 * Exercises a store that keeps capture mode profiles as one JSON array in modes.json. A test opens
 * a store on a folder below its own scratch directory, saves or removes profiles, and compares the
 * returned list with the text on disk. A second store opened on the same folder shows what a
 * restart would read. The cases cover trimming and order, refusals that leave the file alone,
 * damaged content, failed writes and a folder in the file's place.
 */
#include "app/stores/capture_mode_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/stores/capture_mode_store_error.h"
#include "base/fs/files.h"
#include "support/common/temp_dir.h"

namespace {

using vantoril::app::CaptureModeProfile;
using vantoril::app::CaptureModeStore;
using vantoril::app::CaptureModeStoreError;
using vantoril::capture::AudioCaptureSource;
using vantoril::core::TranscriptionMode;

// Mode and capture source are fixed, so a test varies just the id, the name and the prompt.
CaptureModeProfile profile(std::string id, std::string name, std::string prompt = "") {
    return CaptureModeProfile{std::move(id), std::move(name), TranscriptionMode::notes, AudioCaptureSource::microphone,
                              std::move(prompt)};
}

// Keeps the order of the list, so comparing the names also checks the sorting.
std::vector<std::string> names(const std::vector<CaptureModeProfile>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.name);
    return out;
}

class CaptureModeStoreTest : public ::testing::Test {
protected:
    test_support::TempDir scratch_;
    // Inside the scratch folder and not made yet, as a first run finds it.
    const std::filesystem::path folder_ = scratch_ / "store";
    std::filesystem::path file() const { return folder_ / "modes.json"; }
    // The folder is made first because a test may write the file before a store has made its
    // folder.
    void writeFile(std::string_view text) {
        base::fs::createDirectories(folder_);
        base::fs::writeAtomically(file(), text);
    }
};

TEST_F(CaptureModeStoreTest, MissingFileIsAnEmptyListAndTheFirstSaveWritesSortedPrettyJson) {
    // Two levels are missing here, "store" and "nested". Opening and listing must not create the
    // file, and the first save has to make the whole chain.
    CaptureModeStore store(folder_ / "nested");
    EXPECT_TRUE(store.all().empty());
    EXPECT_FALSE(std::filesystem::exists(store.fileURL()));

    // White space at both ends is trimmed before writing: "  Standup \n" becomes "Standup", while
    // the space inside "Short lines." stays.
    store.save(profile("custom.1", "  Standup \n", "\tShort lines. "));
    // Compared byte for byte, so the key order, the space before each colon and the missing final
    // newline are part of the format.
    EXPECT_EQ(base::fs::readTextFile(store.fileURL()), R"([
  {
    "baseMode" : "notes",
    "captureSource" : "microphone",
    "id" : "custom.1",
    "name" : "Standup",
    "prompt" : "Short lines."
  }
])");
}

TEST_F(CaptureModeStoreTest, SavesReplaceInPlaceAppendNewAndSortByNameStably) {
    CaptureModeStore store(folder_);
    store.save(profile("b", "beta"));
    store.save(profile("A", "Alpha"));
    // The ids "A" and "a" differ in case and count as two profiles. Their names are equal when
    // case is ignored, so the one saved first stays in front.
    store.save(profile("a", "alpha"));
    store.save(profile("m10", "Mode 10"));
    // Digits sort as characters, not as numbers: '1' is less than '2', so "Mode 10" comes before
    // "Mode 2".
    auto list = store.save(profile("m2", "Mode 2"));
    EXPECT_EQ(names(list), (std::vector<std::string>{"Alpha", "alpha", "beta", "Mode 10", "Mode 2"}));

    // Profile "b" was saved first, so it stands first in the file. By name it would now come
    // third, after "Alpha" and "alpha".
    store.save(profile("b", "Beta edited"));
    CaptureModeStore reread(folder_);
    // Decoded straight from the file, because the list that save returns is sorted and would hide
    // the stored order.
    auto stored = base::json::decode<std::vector<CaptureModeProfile>>(base::fs::readTextFile(file()));
    EXPECT_EQ(stored.front().name, "Beta edited") << "a replaced profile keeps its place in the file";
    EXPECT_EQ(reread.all().size(), 5u);
}

TEST_F(CaptureModeStoreTest, RejectsBuiltInIdsAndBlankNamesWithoutTouchingTheFile) {
    CaptureModeStore store(folder_);
    store.save(profile("custom.1", "Kept"));
    // Taken after a valid save, so a refused call has real content that it could damage.
    std::string before = base::fs::readTextFile(file());

    struct Case {
        const char* name;
        std::function<void()> call;
        CaptureModeStoreError::Kind kind;
        const char* text;
    };
    // The blank name goes with an id that is not built in, so the name alone can cause the
    // refusal. Trimming " \n " leaves nothing.
    const Case cases[] = {
        {"save built-in", [&] { store.save(profile("builtin.code", "Code")); },
         CaptureModeStoreError::Kind::protectedMode, "Built-in modes cannot be changed or deleted."},
        {"remove built-in", [&] { store.remove("builtin.meeting"); }, CaptureModeStoreError::Kind::protectedMode,
         "Built-in modes cannot be changed or deleted."},
        {"blank name", [&] { store.save(profile("custom.2", " \n ")); }, CaptureModeStoreError::Kind::emptyName,
         "Give the mode a name before saving."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const CaptureModeStoreError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_STREQ(error.what(), c.text);
        }
        // Compared after every case, so a changed file is reported under the call that changed it.
        EXPECT_EQ(base::fs::readTextFile(file()), before);
    }
}

TEST_F(CaptureModeStoreTest, StoredBuiltInsAreDroppedAndExtraKeysForgotten) {
    writeFile(R"([{"id":"builtin.notes","name":"Notes","baseMode":"notes","captureSource":"microphone","prompt":""},
                 {"id":"c","name":"Mine","baseMode":"code","captureSource":"systemAudio","prompt":"p","extra":1}])");
    CaptureModeStore store(folder_);
    auto list = store.all();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].captureSource, AudioCaptureSource::systemAudio);
    // Removing an unknown id does not throw. The text written above held both the built-in entry
    // and the extra key, so their absence below shows that the file has since been rewritten from
    // the decoded list.
    store.remove("not-stored");
    std::string text = base::fs::readTextFile(file());
    EXPECT_EQ(text.find("builtin.notes"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
}

// A damaged file is kept aside when it is read, so the user can be told
// where before anything is written; the store starts empty.
TEST_F(CaptureModeStoreTest, UndecodableFileIsKeptAsideWhenReadAndNewModesSaved) {
    // The first text lacks the prompt, the second has "Code" where "code" is expected, and the
    // third is not JSON. One bad entry makes the whole file count as damaged.
    const char* bad[] = {
        R"([{"id":"c","name":"Mine","baseMode":"code","captureSource":"microphone"}])",
        R"([{"id":"c","name":"Mine","baseMode":"Code","captureSource":"microphone","prompt":""}])",
        "{not json",
    };
    for (const char* content : bad) {
        SCOPED_TRACE(content);
        // Clears the previous round, so its set-aside file cannot be taken for this one's.
        std::filesystem::remove_all(folder_);
        writeFile(content);
        CaptureModeStore store(folder_);
        EXPECT_TRUE(store.all().empty());
        ASSERT_TRUE(store.setAsideFile());
        const std::filesystem::path aside = *store.setAsideFile();
        EXPECT_EQ(base::fs::readTextFile(aside), content);
        EXPECT_EQ(aside.parent_path(), folder_);
        // The damaged file is moved, not copied, which leaves its name free for the next save.
        EXPECT_FALSE(std::filesystem::exists(file()));

        auto list = store.save(profile("n", "New"));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(store.setAsideFile(), aside);
        EXPECT_EQ(base::fs::readTextFile(aside), content);
        // A new store finds just the saved mode, so the file kept aside is not read back in.
        EXPECT_EQ(CaptureModeStore(folder_).all().size(), 1u);
    }
}

// A write that fails (a file in the place of the folder stops any user)
// leaves the list as the file holds it.
TEST_F(CaptureModeStoreTest, AFailedWriteKeepsTheListAsTheFileHoldsIt) {
    CaptureModeStore store(folder_);
    store.save(profile("a", "Alpha"));
    // Built by adding to the string, which gives a sibling of the folder. The / operator would
    // give a path inside it.
    const std::filesystem::path saved = folder_.string() + ".saved";
    std::filesystem::rename(folder_, saved);
    // The temporary stream closes at the end of the statement, so a regular file is in place
    // before the save. Nothing can be created below a regular file, not even by root.
    std::ofstream(folder_) << "x";
    EXPECT_ANY_THROW(store.save(profile("b", "Beta")));
    EXPECT_ANY_THROW(store.remove("a"));
    ASSERT_EQ(store.all().size(), 1u);
    EXPECT_EQ(store.all()[0].id, "a");
    std::filesystem::remove(folder_);
    std::filesystem::rename(saved, folder_);
    // Two entries are "a" and "c". The failed save of "b" left nothing behind, and the failed
    // removal did not drop "a".
    EXPECT_EQ(store.save(profile("c", "Gamma")).size(), 2u);
}

// A folder that takes the file's place while the application runs is kept
// aside whole by the next save, which writes the whole list.
TEST_F(CaptureModeStoreTest, AFolderInTheFilesPlaceIsKeptAsideByTheNextSave) {
    CaptureModeStore store(folder_);
    store.save(profile("a", "Alpha"));
    std::filesystem::remove(file());
    std::filesystem::create_directory(file());
    // Gives the folder some content, so the test can tell that it was moved whole and not emptied
    // or replaced.
    std::ofstream(file() / "x") << "x";
    // "Alpha" has to come from memory, since the file that held it was deleted above.
    EXPECT_EQ(store.save(profile("b", "Beta")).size(), 2u);
    const auto aside = store.takeKeptAsideAtSave();
    ASSERT_TRUE(aside);
    EXPECT_EQ(base::fs::readTextFile(*aside / "x"), "x");
    EXPECT_FALSE(store.takeKeptAsideAtSave()) << "told once";
    EXPECT_EQ(CaptureModeStore(folder_).all().size(), 2u);
}

}  // namespace
