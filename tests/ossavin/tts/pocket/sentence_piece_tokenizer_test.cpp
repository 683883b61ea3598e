/*
 * Tests the reading of a serialized SentencePiece model and the segmentation of text with it.
 * Helpers build model bytes from piece lists, and the resulting tokenizer returns ids that are
 * positions in those lists. Encoding puts a meta symbol before the text and picks the path with
 * the best score sum, with byte pieces as the fallback for unknown characters.
 */
#include <gtest/gtest.h>

#include <span>
#include <stop_token>

#include "base/concurrency/cancellation.h"
#include "ossavin/tts/pocket/sentence_piece_tokenizer.h"
#include "pocket_fixture.h"

namespace ossavin {
namespace {

using Pieces = std::vector<std::pair<std::string, float>>;
const std::string M = "\xe2\x96\x81";  // U+2581, the meta symbol

SentencePieceTokenizer tokenizer(const Pieces& pieces) {
    const std::string model = testing::sentencePieceModel(pieces);
    // The span views a local string that ends with this function, so the helper relies on the
    // constructor keeping no reference to the bytes.
    return SentencePieceTokenizer(std::span(reinterpret_cast<const std::uint8_t*>(model.data()), model.size()));
}

SentencePieceProto::ParseError::Kind parseFailure(const std::string& bytes) {
    try {
        SentencePieceProto::parse(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    } catch (const SentencePieceProto::ParseError& error) {
        return error.kind();
    }
    // The recorded failure makes the test fail even where invalidData is the expected kind; the
    // return value only completes the function.
    ADD_FAILURE() << "parsed";
    return SentencePieceProto::ParseError::Kind::invalidData;
}

TEST(SentencePieceTokenizer, ReadsPiecesInFileOrderSkippingOtherFields) {
    const auto t = tokenizer({{M, -1}, {"<0x41>", 0.5f}, {"", 0}});
    ASSERT_EQ(t.pieces().size(), 3u);
    EXPECT_EQ(t.pieces()[1], (SentencePieceProto::Piece{"<0x41>", 0.5f}));
    EXPECT_EQ(t.maxPieceLength(), 6u);
    // The lowest score is -1, and 10 below it is -11.
    EXPECT_FLOAT_EQ(t.unknownScore(), -11);  // positive scores never lift it above 0 - 10
    EXPECT_TRUE(SentencePieceProto::parse({}).empty());
}

TEST(SentencePieceTokenizer, SegmentsByBestScoreWithEarliestLongestTieBreak) {
    struct Case {
        const char* name;
        Pieces pieces;
        std::string text;
        std::vector<int> ids;
    };
    // In the "ab" case three paths total -3: meta, a, b; meta with a, then b; and meta, ab. The
    // last one wins because its final piece starts earliest. In the case before it, -1.5 beats -1
    // + -1.
    const Case cases[] = {
        {"empty text", {{M, -1}}, "", {}},
        {"a space is two meta symbols", {{M, -1}}, " ", {0, 0}},
        {"a longer piece wins on score", {{M, -1}, {"a", -1}, {M + "a", -1.5f}}, "a", {2}},
        {"equal scores keep the candidate found first",
         {{M, -1}, {"a", -1}, {M + "a", -2}, {"b", -1}, {"ab", -2}},
         "ab",
         {0, 4}},
        {"the later of two equal pieces", {{M, -1}, {"a", -3}, {"a", -1}}, "a", {0, 2}},
        {"a control piece is an ordinary piece", {{M, -1}, {"<s>", -0.5f}}, "<s>", {0, 1}},
        {"other whitespace is kept as it is", {{M, -1}, {"\t", -1}}, "\t", {0, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer(c.pieces).encode(c.text), c.ids) << c.name;
}

TEST(SentencePieceTokenizer, UnknownScalarsFallBackToTheirBytesOrAreDropped) {
    // U+00E9 is C3 A9 in UTF-8.
    const auto both = tokenizer({{M, -1}, {"x", -1}, {"<0xC3>", -1}, {"<0xA9>", -1}});
    EXPECT_EQ(both.encode("\xc3\xa9x"), (std::vector<int>{0, 2, 3, 1}));
    const auto one = tokenizer({{M, -1}, {"x", -1}, {"<0xC3>", -1}});
    // With a piece for just one of the two bytes, the whole character is dropped; emitting id 2
    // alone would leave half a character.
    EXPECT_EQ(one.encode("\xc3\xa9x"), (std::vector<int>{0, 1}));
}

TEST(SentencePieceTokenizer, EncodingStopsWhenItsTaskIsCancelled) {
    const auto t = tokenizer({{M, -1}, {"x", -1}});
    std::stop_source stop;
    stop.request_stop();
    // encode takes no token argument and finds the stop request through this scope, which must
    // stay alive during the call.
    const base::StopTokenScope scope(stop.get_token());
    EXPECT_THROW(t.encode("x"), base::CancellationError);
}

TEST(SentencePieceTokenizer, MalformedModelsFailWithTheirKind) {
    using Kind = SentencePieceProto::ParseError::Kind;
    const std::string valid = testing::sentencePieceModel({{"a", -1}});
    struct Case {
        const char* name;
        std::string bytes;
        Kind kind;
    };
    // Hand-written bytes hold a tag, then its data. 0x0b is field 1 with wire type 3, 0x80
    // announces another varint byte that never comes, and 0x0a 0x05 promises five bytes where one
    // follows. A 64-bit varint takes at most ten bytes, so eleven are invalid data, not an early
    // end.
    const Case cases[] = {
        {"ends inside a score", valid.substr(0, valid.size() - 4), Kind::unexpectedEnd},
        {"wire type 3", std::string("\x0b", 1), Kind::invalidData},
        {"varint of eleven bytes", std::string("\x08") + std::string(10, '\xff') + "\x01", Kind::invalidData},
        {"ends inside a varint", std::string("\x08\x80", 2), Kind::unexpectedEnd},
        {"length past the end", std::string("\x0a\x05\x0a", 3), Kind::unexpectedEnd},
        {"piece text with 0xFF", std::string("\x0a\x03\x0a\x01\xff", 5), Kind::invalidUtf8},
        {"piece text over the limit", testing::sentencePieceModel({{std::string(300, 'a'), 0}}), Kind::limitExceeded},
    };
    for (const auto& c : cases) EXPECT_EQ(parseFailure(c.bytes), c.kind) << c.name;
}

}  // namespace
}  // namespace ossavin
