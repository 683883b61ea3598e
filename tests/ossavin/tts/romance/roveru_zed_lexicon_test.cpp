// The French and Spanish lexicon read from JSON files the tests write:
// what a valid file becomes, and the files refused (damaged, of the wrong
// shape, over the limits, behind a link) with errors that name the file
// and quote none of its content.

#include "ossavin/tts/kokoro/g2p/roveru_zed_lexicon.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ossavin/tts/kokoro/roveru_zed_error.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

// Writes small JSON files into a temporary directory, loads them with RoveruZedLexicon::load, and
// checks either the tables that come out or the RoveruZedError that is thrown. googletest builds a
// new fixture for each test, so no test sees another's files. Within a test, writing the same name
// again replaces the earlier file, which lets the loops reuse one path. The refusal tests compare
// message text, so the file names used here are part of what they expect.
class RoveruZedLexiconTest : public ::testing::Test {
protected:
    // The stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the path is returned.
    std::filesystem::path write(const std::string& json, const std::string& name = "fr_lexicon_cache.json") {
        const auto file = dir_.path() / name;
        std::ofstream(file) << json;
        return file;
    }

    test_support::TempDir dir_;
};

TEST_F(RoveruZedLexiconTest, PiecesAreJoinedAndKeysKeptAsWritten) {
    const auto lexicon = RoveruZedLexicon::load(write(R"({
        "lower": {"chat": ["ʃ", "a"], "bonjour": ["b", "ɔ̃", "ʒ", "ˈu", "ʁ"], "muet": [], "Paris": ["paʁi"]},
        "caseSensitive": {"CNRS": ["seɛnɛʁˈɛs"]},
        "hAspire": ["héros", "hache", "héros"],
        "comment": {"nested": [[1, 2], {"deep": true}]}
    })"));
    // Pieces are joined with nothing between them: the five of "bonjour" become "bɔ̃ʒˈuʁ". An
    // empty array still makes an entry, so "muet" maps to an empty string instead of being absent.
    const std::unordered_map<std::string, std::string> lower = {
        {"chat", "ʃa"}, {"bonjour", "bɔ̃ʒˈuʁ"}, {"muet", ""}, {"Paris", "paʁi"}};
    EXPECT_EQ(lexicon.lower, lower);
    EXPECT_EQ(lexicon.caseSensitive, (std::unordered_map<std::string, std::string>{{"CNRS", "seɛnɛʁˈɛs"}}));
    EXPECT_EQ(lexicon.hAspireWords, (std::unordered_set<std::string>{"héros", "hache"}));
    // Keys are not folded to lower case on loading, even under "lower": "Paris" was stored, so
    // "paris" finds nothing.
    EXPECT_FALSE(lexicon.lower.contains("paris"));
}

TEST_F(RoveruZedLexiconTest, OptionalMembersMayBeNullOrAbsent) {
    // Only "lower" is required. The other two members give empty tables both when absent and when
    // null, while a null "lower" is refused in the next test.
    for (const char* json : {R"({"lower": {}})", R"({"lower": {}, "caseSensitive": null, "hAspire": null})"}) {
        const auto lexicon = RoveruZedLexicon::load(write(json));
        EXPECT_TRUE(lexicon.lower.empty() && lexicon.caseSensitive.empty() && lexicon.hAspireWords.empty()) << json;
    }
    const auto& empty = RoveruZedLexicon::empty();
    EXPECT_TRUE(empty.lower.empty() && empty.caseSensitive.empty() && empty.hAspireWords.empty());
}

TEST_F(RoveruZedLexiconTest, DamagedAndOversizeFilesAreRefusedWithoutQuotingThem) {
    struct Case {
        const char* name;
        std::string json;
        LexiconLimits limits;
        const char* detail;
    };
    // Sized to pass each limit below: it is longer than 32 bytes, "chien" has three pieces against
    // a limit of 2, and "chat", "chien" and "hache" make three entries against 2, so "hAspire"
    // words count too. Its first 20 bytes end just after the bracket that opens the pieces of
    // "chat".
    const std::string valid = R"({"lower": {"chat": ["ʃ", "a"], "chien": ["ʃ", "j", "ɛ̃"]}, "hAspire": ["hache"]})";
    // Empty braces keep the default limits. In the ignored member, eight arrays inside the
    // top-level object make nine levels, one over the limit of 8. The 600 brackets are reported as
    // invalid JSON instead of as too deep.
    const std::vector<Case> cases = {
        {"not JSON", R"({"lower": {"secret-word" ["a"]}})", {}, "not valid JSON"},
        {"truncated", valid.substr(0, 20), {}, "not valid JSON"},
        {"top level array", "[]", {}, "the top level is not an object"},
        {"lower missing", R"({"caseSensitive": {}})", {}, "\"lower\" is missing"},
        {"lower null", R"({"lower": null})", {}, "\"lower\" is not an object of arrays of strings"},
        {"entry a string", R"({"lower": {"chat": "ʃa"}})", {}, "\"lower\" is not an object of arrays of strings"},
        {"piece a number", R"({"lower": {"chat": ["ʃ", 1]}})", {}, "\"lower\" is not an object of arrays of strings"},
        {"pieces nested", R"({"lower": {"chat": [["ʃ"]]}})", {}, "\"lower\" is not an object of arrays of strings"},
        {"caseSensitive an array",
         R"({"lower": {}, "caseSensitive": []})",
         {},
         "\"caseSensitive\" is not an object of arrays of strings"},
        {"hAspire an object",
         R"({"lower": {}, "hAspire": {"hache": 1}})",
         {},
         "\"hAspire\" is not an array of strings"},
        {"hAspire of numbers", R"({"lower": {}, "hAspire": [1]})", {}, "\"hAspire\" is not an array of strings"},
        {"too large", valid, {.maximumFileBytes = 32}, "larger than 32 bytes"},
        {"too many entries", valid, {.maximumEntries = 2}, "more than 2 entries"},
        {"too many pieces", valid, {.maximumTokensPerEntry = 2}, "an entry has more than 2 pieces"},
        {"too deep in an ignored member",
         R"({"lower": {}, "x": [[[[[[[[1]]]]]]]]})",
         {},
         "nested deeper than 8 levels"},
        {"too deep for the parser", std::string(600, '[') + std::string(600, ']'), {}, "not valid JSON"},
    };
    for (const auto& c : cases) {
        const auto file = write(c.json);
        try {
            RoveruZedLexicon::load(file, c.limits);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const RoveruZedError& error) {
            EXPECT_EQ(error.kind(), RoveruZedError::Kind::inputProcessingFailed) << c.name;
            // The whole message is compared, so it must hold the bare file name without its
            // directory.
            EXPECT_EQ(std::string(error.what()),
                      "RoveruZed input processing failed: Failed to load lexicon cache fr_lexicon_cache.json: " +
                          std::string(c.detail))
                << c.name;
            // The "not JSON" case has this word right beside its syntax error, where a parser
            // message that quotes its input would repeat it.
            EXPECT_EQ(std::string(error.what()).find("secret-word"), std::string::npos) << c.name;
        }
    }
}

TEST_F(RoveruZedLexiconTest, AMissingFileOrALinkIsRefused) {
    // The target is itself a valid lexicon, so the refusal of es_lexicon_cache.json comes from the
    // link and not from the content.
    const auto target = write(R"({"lower": {}})", "real.json");
    std::filesystem::create_symlink(target, dir_.path() / "es_lexicon_cache.json");
    for (const char* name : {"es_lexicon_cache.json", "absent.json"}) {
        try {
            RoveruZedLexicon::load(dir_.path() / name);
            ADD_FAILURE() << name << ": loaded";
        } catch (const RoveruZedError& error) {
            // Only the start is compared, which leaves the reason after the file name open for
            // both cases.
            const std::string prefix =
                std::string("RoveruZed input processing failed: Failed to load lexicon cache ") + name + ": ";
            EXPECT_EQ(std::string(error.what()).substr(0, prefix.size()), prefix) << error.what();
        }
    }
}

}  // namespace
}  // namespace ossavin
