/*
 * Checks that the finished pieces of a file transcription survive on disk and are handed back only
 * to a request they still fit. The tests build one fixed request and cut plan, store a checkpoint
 * through the store or write its JSON by hand, and load it against the unchanged expectation. A
 * load gives back an equal checkpoint, or gives nothing and deletes the file. Each helper call
 * makes a new store, so saved state passes between steps only through the temporary folder. Folder
 * and file permissions and the exact form of the prompt digest are fixed here as well.
 */
#include "cloud/openai/checkpoint_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "base/json/json.h"
#include "core/catalog/vantoril_models.h"

namespace vantoril::cloud {
namespace {

using Checkpoint = OpenAIFileTranscriptionCheckpoint;
using base::json::Value;

class CheckpointStoreTest : public ::testing::Test {
protected:
    std::filesystem::path folder;
    // Two levels below the temporary folder, and neither level exists at the start, so the store
    // has to create both itself.
    std::filesystem::path root;
    // Written in upper case on purpose: the file name is expected in lower case.
    base::UUID id = base::UUID::fromString("6F9619FF-8B86-D011-B42D-00C04FC964FF").value();

    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable array and
        // not a string literal.
        char pattern[] = "/tmp/cloud-checkpoints-XXXXXX";
        folder = ::mkdtemp(pattern);
        root = folder / "Private" / "OpenAITranscriptionCheckpoints";
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    OpenAIFileTranscriptionCheckpointStore store() const { return OpenAIFileTranscriptionCheckpointStore(root); }

    static core::TranscriptionRequest request(std::vector<core::SpeechLanguage> languages = {
                                                  core::SpeechLanguage::english, core::SpeechLanguage::german}) {
        core::AppContext context;
        context.selectedText = "picked";
        context.keywords = {"Vantoril"};
        return core::TranscriptionRequest("/in.wav", core::VantorilModels::openAITranscribe, std::move(languages),
                                          core::TranscriptionMode::dictation, std::nullopt, context, "prompt");
    }

    Checkpoint::Metadata expected() const {
        // 300 s of audio cut into two pieces that overlap by 1.5 s, from 99.26 to 100.76.
        return store().metadata(request(), 300, 1234, {{"/a", 0, 100.76}, {"/b", 99.26, 300}});
    }

    static Checkpoint::CompletedSegment done(int index, double start, double end, double processing = 1.5) {
        return {index, start, end, {"text " + std::to_string(index)}, processing};
    }

    // One of the two planned pieces is done, with exactly the times the plan gives it. A partly
    // finished checkpoint is thus the normal, loadable case.
    Checkpoint valid() const { return {expected(), {done(0, 0, 100.76)}}; }

    // Saves a changed checkpoint, then loads against the unchanged expectation.
    std::optional<Checkpoint> roundTrip(const Checkpoint& stored) const {
        store().save(stored, id);
        return store().loadValidated(id, expected());
    }
};

TEST_F(CheckpointStoreTest, SavesPrivatelyAndLoadsWhatFits) {
    // Looking for a checkpoint that was never saved gives nothing and, as the next line checks,
    // does not create the folder.
    EXPECT_FALSE(store().loadValidated(id, expected()));
    EXPECT_FALSE(std::filesystem::exists(root));

    store().save(valid(), id);
    const auto file = store().path(id);
    EXPECT_EQ(file.filename(), "6f9619ff-8b86-d011-b42d-00c04fc964ff.json");
    struct stat info {};
    ASSERT_EQ(::stat(root.c_str(), &info), 0);
    // The mask removes the file type bits, leaving only the permissions to compare.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), {}), 1) << "temporary file left behind";

    EXPECT_EQ(store().loadValidated(id, expected()), valid());
    store().remove(id);
    EXPECT_FALSE(std::filesystem::exists(file));
    // Removing a checkpoint that is already gone is not an error, so callers need not check first.
    EXPECT_NO_THROW(store().remove(id));
}

TEST_F(CheckpointStoreTest, UnfittingCheckpointsAreDeleted) {
    // Every comparison with NaN is false, so a check for values below zero would not catch it by
    // itself.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        // Each change starts from a valid checkpoint, so a refusal can be traced to that one
        // change. The duration may differ by 0.0005 s but not by 0.002 s, while a piece's start
        // moved from 99.26 to 99.0 is refused. Negative zero passes, as it is not less than zero.
        std::function<void(Checkpoint&)> change;
        bool fits;
    } cases[] = {
        {"duration within a millisecond", [](Checkpoint& c) { c.metadata.sourceDuration += 0.0005; }, true},
        {"duration off by two milliseconds", [](Checkpoint& c) { c.metadata.sourceDuration += 0.002; }, false},
        {"older schema", [](Checkpoint& c) { c.metadata.schemaVersion = 1; }, false},
        {"other model", [](Checkpoint& c) { c.metadata.modelID = "openai-other"; }, false},
        {"other prompt", [](Checkpoint& c) { c.metadata.promptDigest = std::string(64, '0'); }, false},
        {"languages reordered", [](Checkpoint& c) { std::swap(c.metadata.languages[0], c.metadata.languages[1]); },
         false},
        {"other cut plan", [](Checkpoint& c) { c.metadata.segmentBoundaries[1].sourceStartTime = 99.0; }, false},
        {"other byte count", [](Checkpoint& c) { c.metadata.sourceByteCount = 1; }, false},
        {"more pieces done than planned",
         [](Checkpoint& c) {
             c.completedSegments = {done(0, 0, 100.76), done(1, 99.26, 300), done(2, 99.26, 300)};
         },
         false},
        {"indices with a gap",
         [](Checkpoint& c) {
             c.completedSegments = {done(0, 0, 100.76), done(2, 99.26, 300)};
         },
         false},
        {"negative processing time", [](Checkpoint& c) { c.completedSegments[0].processingTime = -1; }, false},
        {"not-a-number processing time", [&](Checkpoint& c) { c.completedSegments[0].processingTime = nan; }, false},
        {"negative zero processing time", [](Checkpoint& c) { c.completedSegments[0].processingTime = -0.0; }, true},
        {"piece times off", [](Checkpoint& c) { c.completedSegments[0].sourceEndTime = 101; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Checkpoint stored = valid();
        c.change(stored);
        EXPECT_EQ(roundTrip(stored).has_value(), c.fits);
        // The file's fate follows the verdict: a checkpoint that fits stays for later use, one
        // that does not is removed by the load itself.
        EXPECT_EQ(std::filesystem::exists(store().path(id)), c.fits);
    }
}

// Every folder the store makes is the user's alone, whatever the umask, and a
// link where the checkpoint folder should be is never followed.
TEST_F(CheckpointStoreTest, TheFolderTreeIsPrivateAndLinksAreNotFollowed) {
    // 022 is a common mask. 0 removes nothing, so a folder made with default permissions would be
    // open to others. 0277 takes the owner's write bit: creating with 0700 alone would give 0500,
    // so the mode has to be set regardless of the mask.
    for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        // The folders have to be made anew under each mask; existing ones would keep their earlier
        // permissions.
        std::filesystem::remove_all(folder / "Private");
        const mode_t previous = ::umask(mask);
        store().save(valid(), id);
        ::umask(previous);
        for (const auto& made : {folder / "Private", root}) {
            struct stat info {};
            // lstat looks at the entry itself, so a link to a folder would not pass as a folder.
            ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
            EXPECT_TRUE(S_ISDIR(info.st_mode)) << made;
            EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
        }
        EXPECT_EQ(store().loadValidated(id, expected()), valid());
    }

    const auto elsewhere = folder / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // Only the last level is replaced by a link; its parent remains the private folder made by the
    // store.
    std::filesystem::remove_all(root);
    std::filesystem::create_directory_symlink(elsewhere, root);
    EXPECT_THROW(store().save(valid(), id), OpenAIFileTranscriptionCheckpointError);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(CheckpointStoreTest, DamagedFilesAreDeleted) {
    store().save(valid(), id);
    std::ifstream saved(store().path(id));
    Value json = base::json::parse(std::string(std::istreambuf_iterator<char>(saved), {}));
    // The second damaged text is valid JSON that lacks one required field, so both the parsing and
    // the reading of fields are covered.
    json.asObject()["completedSegments"].asArray()[0].asObject().erase("processingTime");
    for (const std::string& text : {std::string("not json"), base::json::encode(json)}) {
        std::filesystem::create_directories(root);
        std::ofstream(store().path(id)) << text;
        EXPECT_FALSE(store().loadValidated(id, expected()));
        EXPECT_FALSE(std::filesystem::exists(store().path(id)));
    }
}

TEST_F(CheckpointStoreTest, PromptIdentityFollowsSanitisedInputsOnly) {
    const auto base = request();
    auto sameAfterSanitising = request();
    // Outer white space, the mode and a keyword in angle brackets do not reach the digest, so
    // changing them must not throw away finished pieces. The selected text does reach it, as the
    // second comparison shows.
    sameAfterSanitising.prompt = "  prompt \n";
    sameAfterSanitising.vocabulary = {};
    sameAfterSanitising.mode = core::TranscriptionMode::notes;
    sameAfterSanitising.context->keywords = {" Vantoril ", "<dropped>"};
    EXPECT_EQ(OpenAIFileTranscriptionCheckpointStore::promptDigest(base),
              OpenAIFileTranscriptionCheckpointStore::promptDigest(sameAfterSanitising));
    auto otherSelection = request();
    otherSelection.context->selectedText = "other";
    EXPECT_NE(OpenAIFileTranscriptionCheckpointStore::promptDigest(base),
              OpenAIFileTranscriptionCheckpointStore::promptDigest(otherSelection));
    EXPECT_EQ(OpenAIFileTranscriptionCheckpointStore::promptDigest(base).size(), 64u);
}

// The digest is the SHA-256 of the compact identity text, so checkpoints
// saved by earlier builds keep resuming: keys in byte order, "/" unescaped.
TEST_F(CheckpointStoreTest, PromptDigestKeepsItsStoredForm) {
    auto slashes = request();
    slashes.prompt = "see a/b";
    // With no selected text the identity has no key for it at all, rather than an empty value. The
    // slashes matter because an encoder that writes them as "\/" would produce another digest.
    slashes.context->selectedText.reset();
    slashes.context->keywords = {"C/C++"};
    // sha256 of {"keywords":["C/C++"],"prompt":"see a/b"}
    EXPECT_EQ(OpenAIFileTranscriptionCheckpointStore::promptDigest(slashes),
              "e3061651c832e8911d25741f08ef1689e409319804683750f0f70a0c639ed8f0");
}

TEST_F(CheckpointStoreTest, LoadsFilesWithFloatingFormsOfWholeNumbers) {
    // Whole seconds may be stored as 300.0 or 300; both read back the same.
    const auto m = expected();
    // The model id, digest and schema version come from the expectation, so the number forms are
    // all that is tested. A start of 0 appears as 0.0 in the finished piece and as 0 in the plan.
    std::string text =
        R"({"completedSegments":[{"index":0,"processingTime":1.5,"response":{"text":"text 0"},)"
        R"("sourceEndTime":100.76,"sourceStartTime":0.0}],"metadata":{"languages":["en","de"],)"
        R"("modelID":")" +
        m.modelID + R"(","promptDigest":")" + m.promptDigest + R"(","schemaVersion":)" +
        std::to_string(m.schemaVersion) +
        R"(,"segmentBoundaries":[{"sourceEndTime":100.76,"sourceStartTime":0},)"
        R"({"sourceEndTime":300.0,"sourceStartTime":99.26}],"sourceByteCount":1234,"sourceDuration":300.0}})";
    // Nothing has been saved in this test, so the folder must be made before the file can be
    // written by hand.
    std::filesystem::create_directories(root);
    std::ofstream(store().path(id)) << text;
    EXPECT_EQ(store().loadValidated(id, expected()), valid());
}

}  // namespace
}  // namespace vantoril::cloud
