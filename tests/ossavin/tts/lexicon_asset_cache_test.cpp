// The English lexicon cache over files the tests write: filtering to the
// allowed tokens, the failures and what they leave, loading once, and the
// limits on the file.

#include "ossavin/tts/shared/lexicon_asset_cache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/tts/tts_error.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

// "A", "?" and "!" are left out on purpose, as the filtering test needs tokens that are dropped.
const std::unordered_set<std::string> kAllowed = {"h", "ə", "l", "O", "k", "æ", "t", "ˈ"};

// Gives each test its own folder and a captured log, so that loads can be counted by the messages
// they leave.
class LexiconAssetCacheTest : public ::testing::Test {
protected:
    // Replaces any earlier file. The stream is a temporary, so it is flushed and closed at the end
    // of the statement, before a cache can read the file.
    void write(const std::string& json) const { std::ofstream(dir_.path() / LexiconAssetCache::kFileName) << json; }
    // Turns the outcome of a load into a string: the error's text, or "loaded" when nothing was
    // thrown. It also checks the kind of every TTSError, so the tests compare only the text; other
    // exceptions escape to the test.
    static std::string errorOf(LexiconAssetCache& cache, const std::filesystem::path& folder,
                               const std::unordered_set<std::string>& allowed = kAllowed) {
        try {
            cache.ensureLoaded(folder, allowed);
        } catch (const TTSError& error) {
            EXPECT_EQ(error.kind(), TTSError::Kind::processingFailed);
            return error.what();
        }
        return "loaded";
    }

    test_support::TempDir dir_;
    std::shared_ptr<base::CaptureLogSink> sink_ = std::make_shared<base::CaptureLogSink>();
    // Declared after sink_, from which it is initialized. Members are destroyed in reverse order,
    // so the registration ends before the fixture lets go of its sink.
    base::ScopedLogSinks sinks_{{sink_}};
};

TEST_F(LexiconAssetCacheTest, TokensOutsideTheAllowedSetGoAndEntriesStay) {
    write(R"({"lower": {"hello": ["h", "ə", "l", "O"], "cat": ["k", "æ", "t"], "xyz": ["?", "!"]},
              "caseSensitive": {"A": ["ˈ", "A"]}, "version": {"nested": [[1]]}})");
    LexiconAssetCache cache;
    // Before any load the pointers can already be dereferenced and lead to empty maps.
    EXPECT_TRUE(cache.lexicons().word->empty());
    cache.ensureLoaded(dir_.path(), kAllowed);
    const auto lexicons = cache.lexicons();
    // "xyz" loses both of its tokens but keeps its key with an empty list. The "version" member is
    // ignored, although it is neither a string nor a map of tokens.
    EXPECT_EQ(*lexicons.word, (PhonemeLexicon{{"hello", {"h", "ə", "l", "O"}}, {"cat", {"k", "æ", "t"}}, {"xyz", {}}}));
    EXPECT_EQ(*lexicons.caseSensitive, (PhonemeLexicon{{"A", {"ˈ"}}}));
    // The 3 counts the entries of "lower", including the emptied "xyz"; the one case-sensitive
    // entry is not part of it.
    EXPECT_TRUE(sink_->contains("Loaded lexicon cache: 3 entries"));
}

TEST_F(LexiconAssetCacheTest, FailuresNameWhatIsWrongAndLeaveTheCacheEmpty) {
    struct Case {
        const char* name;
        std::string json;
        const char* message;
    };
    // An empty "lower" is an error even though "caseSensitive" has an entry, and its message lacks
    // the "Failed to load" part that the other rows share.
    const std::vector<Case> cases = {
        {"lower empty", R"({"lower": {}, "caseSensitive": {"A": ["ˈ"]}})",
         "Processing failed: us_lexicon_cache.json had no entries within the allowed token set"},
        {"caseSensitive missing", R"({"lower": {"cat": ["k"]}})",
         "Processing failed: Failed to load lexicon cache: \"caseSensitive\" is missing"},
        {"element not a string", R"({"lower": {"cat": ["k", 7]}, "caseSensitive": {}})",
         "Processing failed: Failed to load lexicon cache: an entry of \"lower\" is not an array of strings"},
        {"entry not an array", R"({"lower": {"cat": "k"}, "caseSensitive": {}})",
         "Processing failed: Failed to load lexicon cache: an entry of \"lower\" is not an array of strings"},
        {"member not an object", R"({"lower": [], "caseSensitive": {}})",
         "Processing failed: Failed to load lexicon cache: \"lower\" is not an object"},
        {"top level", R"(["lower"])",
         "Processing failed: Failed to load lexicon cache: the top level is not an object"},
        // The parser's text would quote the bytes after the fault.
        {"not JSON", R"({"lower": {"password-hunter2" ["k"]}})",
         "Processing failed: Failed to load lexicon cache: not valid JSON"},
    };
    for (const auto& c : cases) {
        write(c.json);
        // A new cache for each case, because one that had loaded would return early and hide the
        // next failure.
        LexiconAssetCache cache;
        EXPECT_EQ(errorOf(cache, dir_.path()), c.message) << c.name;
        EXPECT_FALSE(cache.isLoaded()) << c.name;
        EXPECT_TRUE(cache.lexicons().word->empty()) << c.name;
    }
    LexiconAssetCache cache;
    // A missing file has a message of its own, which names the expected file but not the folder
    // searched.
    EXPECT_EQ(errorOf(cache, dir_.path() / "nowhere"),
              "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)");
}

TEST_F(LexiconAssetCacheTest, ALoadedLexiconIsReadOnceAndNeverWiped) {
    // An empty case-sensitive map is a loaded lexicon like any other.
    write(R"({"lower": {"cat": ["k", "æ", "t"]}, "caseSensitive": {}})");
    LexiconAssetCache cache;
    cache.ensureLoaded(dir_.path(), kAllowed);
    const auto before = cache.lexicons();

    // Another file, another allowed set: nothing is read again.
    write(R"({"lower": {"dog": ["d"]}, "caseSensitive": {}})");
    cache.ensureLoaded(dir_.path(), {"d"});
    // This compares the pointers, not the maps, so even a reload with equal contents would be
    // noticed.
    EXPECT_EQ(cache.lexicons().word, before.word);

    // A file that has become unreadable does not take the lexicon away.
    write("{ broken");
    // The broken text would fail in a fresh cache; "loaded" here means that ensureLoaded returned
    // without parsing it.
    EXPECT_EQ(errorOf(cache, dir_.path()), "loaded");
    std::filesystem::remove(dir_.path() / LexiconAssetCache::kFileName);
    EXPECT_EQ(errorOf(cache, dir_.path()), "loaded");
    EXPECT_TRUE(cache.isLoaded());
    EXPECT_EQ(*cache.lexicons().word, (PhonemeLexicon{{"cat", {"k", "æ", "t"}}}));
}

TEST_F(LexiconAssetCacheTest, ConcurrentCallersReadTheFileOnce) {
    write(R"({"lower": {"cat": ["k", "æ", "t"]}, "caseSensitive": {"A": ["ˈ"]}})");
    LexiconAssetCache cache;
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { cache.ensureLoaded(dir_.path(), kAllowed); });
    // All threads must have finished before the messages are counted, and before the cache they
    // refer to goes out of scope.
    for (auto& caller : callers) caller.join();
    // A load logs one info message, so a single message from four callers means that three of them
    // used the first one's result.
    EXPECT_EQ(sink_->messages(base::LogLevel::info).size(), 1u);
}

TEST_F(LexiconAssetCacheTest, TheFileIsReadWithinLimits) {
    struct Case {
        const char* name;
        std::string json;
        LexiconLimits limits;
        const char* message;
    };
    const std::string fine = R"({"lower": {"cat": ["k", "æ", "t"], "hat": ["h"]}, "caseSensitive": {}})";
    // Each row lowers one limit and leaves the others at their defaults. The text has two entries
    // against a limit of 1, and "cat" has three tokens against 2. In the depth row the eight
    // arrays lie inside the top-level object, making nine levels, so the limit also holds for a
    // member the cache does not use.
    const std::vector<Case> cases = {
        {"size", fine, {.maximumFileBytes = 20}, "larger than 20 bytes"},
        {"entries", fine, {.maximumEntries = 1}, "more than 1 entries"},
        {"tokens", fine, {.maximumTokensPerEntry = 2}, "an entry has more than 2 tokens"},
        {"depth",
         R"({"lower": {"cat": ["k"]}, "caseSensitive": {}, "other": [[[[[[[[1]]]]]]]]})",
         {},
         "nested deeper than 8 levels"},
    };
    for (const auto& c : cases) {
        write(c.json);
        LexiconAssetCache cache(c.limits);
        EXPECT_EQ(errorOf(cache, dir_.path()),
                  std::string("Processing failed: Failed to load lexicon cache: ") + c.message)
            << c.name;
    }
}

TEST_F(LexiconAssetCacheTest, ALinkAtTheFilesPlaceIsNotFollowed) {
    test_support::TempDir elsewhere;
    // The target holds a valid lexicon, so the load can fail only because it is reached through a
    // link.
    std::ofstream(elsewhere.path() / "real.json") << R"({"lower": {"cat": ["k"]}, "caseSensitive": {}})";
    std::filesystem::create_symlink(elsewhere.path() / "real.json", dir_.path() / LexiconAssetCache::kFileName);
    LexiconAssetCache cache;
    // Only the common prefix is compared, leaving the rest of the message open.
    EXPECT_NE(errorOf(cache, dir_.path()).find("Failed to load lexicon cache: "), std::string::npos);
    EXPECT_FALSE(cache.isLoaded());
}

}  // namespace
}  // namespace ossavin
