/*
 * Checks how Tokenizer loads a JSON vocabulary of id names and pieces, and how it turns ids back
 * into text. Tests that need a file write their own JSON through the fixture and pass its path to
 * the constructor, which reads, checks and parses in one go, so bad input shows up as an exception
 * from construction. Name parsing is tested apart from files through the static parseId.
 */
#include "ossavin/asr/streaming/tokenizer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/fs/file_error.h"
#include "base/json/coding_error.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

// The mark that pieces carry in front of a word, U+2581. Decoding turns it into a space.
const std::string kBoundary = "\u2581";

class TokenizerTest : public ::testing::Test {
protected:
    // The counter gives each file of a test its own name, vocab1.json, then vocab2.json. The
    // stream is a temporary that closes at the end of its statement, so the bytes are on disk
    // before the path is returned.
    std::filesystem::path write(const std::string& json) {
        auto file = dir_.path() / ("vocab" + std::to_string(++count_) + ".json");
        std::ofstream(file, std::ios::binary) << json;
        return file;
    }
    test_support::TempDir dir_;
    int count_ = 0;
};

TEST_F(TokenizerTest, MemberNamesParseAsDecimalIdsOrAreSkipped) {
    struct Case {
        std::string name;
        std::optional<std::int64_t> id;
    };
    // Leading zeros do not mean octal: "0042" is 42, not 34. The 64-bit limits themselves parse,
    // and one past the upper limit gives no id instead of wrapping round.
    const std::vector<Case> cases = {
        {"42", 42},
        {"+42", 42},
        {"0042", 42},
        {"-5", -5},
        {"-0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 4", std::nullopt},
        {"4 ", std::nullopt},
        {"4a", std::nullopt},
        {"0x10", std::nullopt},
        {"+-4", std::nullopt},
        {"\xD9\xA3", std::nullopt},  // an Arabic-Indic digit is not ASCII
    };
    for (const auto& c : cases) EXPECT_EQ(Tokenizer::parseId(c.name), c.id) << "\"" << c.name << "\"";
}

TEST_F(TokenizerTest, SkippedNamesDoNotStopTheOthersFromLoading) {
    // Only "3" and "-4" are valid ids among the six names, hence the size of 2.
    Tokenizer tokenizer(write(R"({" 1":"a","1x":"b","0x2":"c","":"d","3":"e","-4":"f"})"));
    EXPECT_EQ(tokenizer.vocabulary().size(), 2u);
    EXPECT_EQ(tokenizer.piece(3), "e");
    // Pieces are joined in the order of the ids passed in, and a negative id is looked up like any
    // other.
    EXPECT_EQ(tokenizer.decode(std::vector<std::int64_t>{-4, 3}), "fe");
}

TEST_F(TokenizerTest, DecodesPiecesIntoTrimmedText) {
    // The doubled backslashes leave escapes for the JSON parser to resolve, so piece 4 ends in a
    // real line feed and piece 5 starts with a real no-break space.
    Tokenizer tokenizer(write("{\"0\":\"" + kBoundary + "hel\",\"1\":\"lo\",\"2\":\"" + kBoundary + "world\",\"3\":\"" +
                              kBoundary + "\",\"4\":\"end\\n\",\"5\":\"\\u00a0x\\t\",\"6\":\"<unk>\"}"));
    struct Case {
        std::vector<std::int64_t> ids;
        std::string text;
    };
    // Each boundary becomes one space before trimming: ids 0, 3, 3, 2 give " hel", " ", " " and "
    // world", and only the space in front is removed, which leaves three between the words.
    const std::vector<Case> cases = {
        {{}, ""},
        {{99, 100}, ""},                // no piece: nothing, no placeholder
        {{0, 1, 2}, "hello world"},     // one space per word start, none in front
        {{3, 3, 3}, ""},                // only word boundaries
        {{0, 3, 3, 2}, "hel   world"},  // inner runs stay
        {{0, 4}, "helend\n"},           // a line break is not trimmed
        {{5}, "x"},                     // no-break space and tab are trimmed
        {{6, 0, 1}, "<unk> hello"},     // special pieces are copied
        {{0, 99, 1}, "hello"},          // unknown ids in the middle vanish
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.decode(c.ids), c.text);
    // Single-piece lookups keep the boundary mark; only decode replaces it.
    EXPECT_EQ(tokenizer.piece(0), kBoundary + "hel");
    EXPECT_EQ(tokenizer.rawToken(2), kBoundary + "world");
    EXPECT_EQ(tokenizer.piece(77), std::nullopt);
}

TEST_F(TokenizerTest, TheMemberWrittenLastWinsForOneId) {
    // The names sort in a different order than they are written, so a
    // sorted reading would pick the other piece.
    EXPECT_EQ(Tokenizer(write(R"({"7":"first","+7":"second"})")).piece(7), "second");
    EXPECT_EQ(Tokenizer(write(R"({"+7":"first","7":"second"})")).piece(7), "second");
    // Sorted by bytes these names run "+7", "007", "7", so a sorted reading would end on "second".
    EXPECT_EQ(Tokenizer(write(R"({"007":"first","7":"second","+7":"third"})")).piece(7), "third");
    // Escaped names and values decode like any other.
    EXPECT_EQ(Tokenizer(write(R"({"\u0037":"a\"b","x":"y"})")).piece(7), "a\"b");
}

TEST_F(TokenizerTest, FilesOfAnotherShapeAreErrorsNamingTheFile) {
    struct Case {
        std::string json;
        TokenizerError::Kind kind;
    };
    // One value of the wrong type rejects the whole file, even after a good member. A bare string
    // is valid JSON but still no vocabulary.
    const std::vector<Case> cases = {
        {R"(["a","b"])", TokenizerError::Kind::notAnObject},
        {R"("a")", TokenizerError::Kind::notAnObject},
        {R"({"1":"a","2":3})", TokenizerError::Kind::nonStringValue},
        {R"({"1":null})", TokenizerError::Kind::nonStringValue},
        {R"({"1":["a"]})", TokenizerError::Kind::nonStringValue},
    };
    for (const auto& c : cases) {
        auto file = write(c.json);
        try {
            Tokenizer tokenizer(file);
            // Reached only when construction did not throw; the failure is recorded and the loop
            // goes on to the next case.
            ADD_FAILURE() << c.json << " loaded";
        } catch (const TokenizerError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.json;
            EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
        }
    }
}

TEST_F(TokenizerTest, ReadAndParseErrorsPassThrough) {
    // These errors keep their own types and are not wrapped in TokenizerError. An empty file
    // counts as broken JSON, not as an empty vocabulary.
    EXPECT_THROW(Tokenizer(dir_.path() / "missing.json"), base::fs::FileError);
    EXPECT_THROW(Tokenizer(write("{\"1\":")), base::json::DecodingError);
    EXPECT_THROW(Tokenizer(write("")), base::json::DecodingError);
}

TEST_F(TokenizerTest, LimitsAreEnforcedBeforeTheFileIsKept) {
    TokenizerLimits small;
    small.maximumFileBytes = 16;
    // The JSON is 24 bytes long, over the limit of 16.
    EXPECT_THROW(Tokenizer(write(R"({"1":"abcdefghijklmnop"})"), small), TokenizerError);
    TokenizerLimits few;
    few.maximumMembers = 2;
    // "x" is no id and would be skipped, yet it counts towards the member limit. Exactly two
    // members still load, so the limit is inclusive.
    EXPECT_THROW(Tokenizer(write(R"({"1":"a","2":"b","x":"c"})"), few), TokenizerError);
    EXPECT_NO_THROW(Tokenizer(write(R"({"1":"a","2":"b"})"), few));

    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
    // instead of failing it.
    auto fifo = dir_.path() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    try {
        Tokenizer tokenizer(fifo);
        ADD_FAILURE() << "a FIFO was read";
    } catch (const TokenizerError& error) {
        EXPECT_EQ(error.kind(), TokenizerError::Kind::notARegularFile);
    }
}

}  // namespace
}  // namespace ossavin
