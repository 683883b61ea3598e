// Supertonic-3 front end: error texts, configuration and voice-style files,
// voices and estimator variants, the chunker, the normaliser and the
// code-point ids, and the cut that keeps every chunk within the text row.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "ossavin/tts/cancel_during_work.h"
#include "ossavin/tts/supertonic/supertonic3_manager.h"
#include "ossavin/tts/supertonic/supertonic3_text.h"
#include "ossavin/tts/supertonic/supertonic3_types.h"
#include "supertonic3_scripted_models.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "support/common/temp_dir.h"

namespace {

using namespace ossavin;
using Kind = Supertonic3Error::Kind;

// The error a call throws, as "<kind>|<what>"; "none" when it returns.
std::string failure(const std::function<void()>& call) {
    // Only Supertonic3Error is turned into text. An exception of another type passes through and
    // fails the test that made the call, so a wrong error class can't be mistaken for "none".
    try {
        call();
    } catch (const Supertonic3Error& error) {
        // The bar follows the number directly, so a test can compare just the front of the string:
        // "7|" matches kind 7 and not 17. A kind of two digits needs three characters, as in
        // "12|".
        return std::to_string(static_cast<int>(error.kind())) + "|" + error.what();
    }
    return "none";
}

// Builds the same form as failure(), so one string comparison checks the kind and the whole
// message together.
std::string expectedFailure(Kind kind, const std::string& text) {
    return std::to_string(static_cast<int>(kind)) + "|" + text;
}

TEST(Supertonic3TypesTest, ErrorTextsCarryTheirPayloads) {
    // The argument order differs between factories: a shape mismatch takes the expected dims
    // before the actual ones, while textTooLong takes the actual count before the limit. Swapped
    // arguments would still compile, and the fixed texts would show it.
    EXPECT_EQ(std::string(Supertonic3Error::voiceStyleShapeMismatch("style_dp", {1, 8, 16}, {1, 16, 8}).what()),
              "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 16, 8]");
    EXPECT_EQ(std::string(Supertonic3Error::textTooLong(130, 128).what()),
              "Supertonic3 input chunk has 130 chars; max chunk length is 128.");
    EXPECT_EQ(std::string(Supertonic3Error::unsupportedLanguage("xx").what()),
              "Supertonic3 unsupported language 'xx'. Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, "
              "hi, hr, hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na");
    EXPECT_EQ(std::string(Supertonic3Error::corruptedModel("Vocoder.mlmodelc", "bad").what()),
              "Supertonic3 model appears corrupted: Vocoder.mlmodelc (bad)");
}

TEST(Supertonic3TypesTest, ConfigurationDecodesWithEveryKeyAndRefusesTheRest) {
    // The input carries "x" and "extra", keys the configuration doesn't hold, to show that unknown
    // keys are ignored rather than refused.
    const auto config = Supertonic3Config::fromJson(
        R"({"ae":{"sample_rate":24000,"base_chunk_size":256,"x":1},"ttl":{"chunk_compress_factor":4,"latent_dim":8},"extra":[1]})");
    EXPECT_EQ(config.ae.sampleRate, 24000);
    EXPECT_EQ(config.ae.baseChunkSize, 256);
    EXPECT_EQ(config.ttl.chunkCompressFactor, 4);
    EXPECT_EQ(config.ttl.latentDim, 8);
    // Writing the configuration out and reading it back must give an equal value, even though the
    // unknown keys of the input are gone by then.
    EXPECT_EQ(Supertonic3Config::fromJson(config.toJson()), config);
    // In order: the ttl section is missing, a rate is fractional where an integer is needed, a
    // rate is zero, a dimension is far too large, and the text is no JSON. All five end in the
    // same kind, so callers see one error for any unusable configuration.
    for (
        const char* bad :
        {R"({"ae":{"sample_rate":44100,"base_chunk_size":512}})",
         R"({"ae":{"sample_rate":44100.5,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
         R"({"ae":{"sample_rate":0,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
         R"({"ae":{"sample_rate":44100,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":99999999}})",
         "not json"}) {
        EXPECT_EQ(failure([&] { Supertonic3Config::fromJson(bad); }).substr(0, 2), "7|") << bad;
    }
}

TEST(Supertonic3TypesTest, VoicesQuantizationsAndEstimatorVariants) {
    // fromName takes a voice name in either case, while fromRawValue wants the exact spelling:
    // "f2" is found by the first and refused by the second. Quantizations have the exact form
    // here, so "INT6" gives no value.
    EXPECT_EQ(Supertonic3Voices::fromName("f2"), Supertonic3Voice::f2);
    EXPECT_EQ(Supertonic3Voices::fromName("M3"), Supertonic3Voice::m3);
    EXPECT_EQ(Supertonic3Voices::fromRawValue("f2"), std::nullopt);
    EXPECT_EQ(Supertonic3Voices::fromName("X9"), std::nullopt);
    EXPECT_EQ(Supertonic3Voices::fileName(Supertonic3Voice::f1), "voice_styles/F1.json");
    EXPECT_EQ(Supertonic3Voices::defaultVoice, Supertonic3Voice::m1);
    EXPECT_EQ(Supertonic3Quantizations::fromRawValue("int6"), Supertonic3Quantization::int6);
    EXPECT_EQ(Supertonic3Quantizations::fromRawValue("INT6"), std::nullopt);

    using Q = Supertonic3Quantization;
    using VE = Supertonic3VectorEstimator;
    EXPECT_EQ(VE::dynamic(Q::int6).downloadVariant(), "dyn-int6");
    EXPECT_EQ(VE::aneBucketed(Q::int8).downloadVariant(), "ane-int8");
    // The fp16 estimator has no variant name, so a caller has to handle an empty optional here
    // rather than a string.
    EXPECT_EQ(VE::fp16Dynamic().downloadVariant(), std::nullopt);
    EXPECT_EQ(VE::defaultOption().downloadVariant(), "ane-int4");
    // Two estimators of one quantization differ when their kinds differ, and two bucketed ones
    // differ by quantization.
    EXPECT_FALSE(VE::dynamic(Q::int8) == VE::aneBucketed(Q::int8));
    EXPECT_FALSE(VE::aneBucketed(Q::int4) == VE::aneBucketed(Q::int6));
    // The quantization means nothing for fp16Dynamic, so equality must leave it out: a value that
    // happens to carry int8 still equals the plain one.
    EXPECT_TRUE((VE{VE::Kind::fp16Dynamic, Q::int8}) == VE::fp16Dynamic());
}

class Supertonic3VoiceStyleTest : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& name, const std::string& text) {
        const auto path = dir_.path() / name;
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the path is returned and loaded.
        std::ofstream(path) << text;
        return path;
    }
    test_support::TempDir dir_;
};

TEST_F(Supertonic3VoiceStyleTest, LoadsAndFlattensInRowMajorOrder) {
    // The style takes its name from the file name without the extension, which is why the file is
    // called M4.json while the data names no voice.
    const auto style = Supertonic3VoiceStyle::load(write("M4.json", supertonic3_testing::styleData(0.5f).toJson()));
    EXPECT_EQ(style.name, "M4");
    ASSERT_EQ(style.ttlValues.size(), 12800u);
    // Row 1, column 3 lies at 1 × 256 + 3 = 259 in row-major order, and styleData gave that cell
    // 259 / 12800. Column-major order would put row 9, column 5 there, with 2309 / 12800.
    EXPECT_FLOAT_EQ(style.ttlValues[1 * 256 + 3], 259.0f / 12800.0f);
    EXPECT_EQ(style.dpValues, std::vector<float>(128, 0.5f));
    EXPECT_EQ(style.ttlDims, (std::vector<std::int64_t>{1, 50, 256}));
}

TEST_F(Supertonic3VoiceStyleTest, RefusesDataThatDoesNotFillItsDims) {
    using Data = Supertonic3VoiceStyleData;
    using Plane = std::vector<std::vector<float>>;
    // The declared dims stay correct in these cases and just the nested data changes, so the dims
    // check passes and the data check has to find the fault. The message gives the shape found,
    // including the length of the offending row. With no plane to measure, the inner sizes are
    // reported as expected: [0, 50, 256]. The last case holds 16 × 8 = 128 values, as many as 8 ×
    // 16, so comparing totals would not catch it.
    const struct {
        const char* name;
        std::function<void(Data&)> change;
        std::string error;
    } cases[] = {
        {"a row one value short", [](Data& d) { d.styleDp.data[0][3].pop_back(); },
         "style_dp data shape mismatch: expected [1, 8, 16], got [1, 8, 15]"},
        {"the last row one value long", [](Data& d) { d.styleTtl.data[0][49].push_back(0); },
         "style_ttl data shape mismatch: expected [1, 50, 256], got [1, 50, 257]"},
        {"a row missing", [](Data& d) { d.styleDp.data[0].pop_back(); },
         "style_dp data shape mismatch: expected [1, 8, 16], got [1, 7, 16]"},
        {"a plane too many", [](Data& d) { d.styleDp.data.push_back(d.styleDp.data[0]); },
         "style_dp data shape mismatch: expected [1, 8, 16], got [2, 8, 16]"},
        {"no data", [](Data& d) { d.styleTtl.data.clear(); },
         "style_ttl data shape mismatch: expected [1, 50, 256], got [0, 50, 256]"},
        {"the right count in the wrong shape",
         [](Data& d) { d.styleDp.data = {Plane(16, std::vector<float>(8, 0.5f))}; },
         "style_dp data shape mismatch: expected [1, 8, 16], got [1, 16, 8]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from fresh data, so one change can't carry over into the next.
        auto data = supertonic3_testing::styleData();
        c.change(data);
        EXPECT_EQ(failure([&] { Supertonic3VoiceStyle::load(write("F1.json", data.toJson())); }),
                  expectedFailure(Kind::voiceStyleShapeMismatch, "Supertonic3 voice style " + c.error));
    }
}

TEST_F(Supertonic3VoiceStyleTest, RefusesWrongDimsBadFilesAndLinks) {
    // Both dims are wrong in this first style and the message names style_ttl, which fixes the
    // order of the checks. The second style has wrong dims in style_dp alone, so its own message
    // can appear.
    auto ttl = supertonic3_testing::styleData();
    ttl.styleTtl.dims = {50, 256};
    ttl.styleDp.dims = {1, 16, 8};
    EXPECT_EQ(
        failure([&] { Supertonic3VoiceStyle::load(write("a.json", ttl.toJson())); }),
        expectedFailure(Kind::voiceStyleShapeMismatch,
                        "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [50, 256]"));
    auto dp = supertonic3_testing::styleData();
    dp.styleDp.dims = {1, 16, 8};
    EXPECT_EQ(failure([&] { Supertonic3VoiceStyle::load(write("b.json", dp.toJson())); }),
              expectedFailure(Kind::voiceStyleShapeMismatch,
                              "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 16, 8]"));

    // Renaming the first "type" key leaves that entry without a required field while the text
    // stays valid JSON. Both keys have six characters with their quotes, so nothing else moves.
    std::string untyped = supertonic3_testing::styleData().toJson();
    untyped.replace(untyped.find("\"type\""), 6, "\"kind\"");
    const auto bad = write("c.json", untyped);
    EXPECT_EQ(failure([&] { Supertonic3VoiceStyle::load(bad); }).substr(0, 2), "4|");
    // A decoding error must name the file by its full path, so that a user with several voices
    // knows which one is bad.
    EXPECT_NE(failure([&] { Supertonic3VoiceStyle::load(bad); }).find(bad.string() + ": decode: "), std::string::npos);

    // Text that is not JSON is not quoted; a value past float is refused
    // by the decoding (a style holds finite values only).
    const auto broken = write("d.json", "{\"secret");
    EXPECT_NE(failure([&] { Supertonic3VoiceStyle::load(broken); }).find(": decode: not valid JSON"),
              std::string::npos);
    std::string huge = supertonic3_testing::styleData(0.5f).toJson();
    // The search finds the opening of the style_ttl data, whose first value is 0, and skips three
    // brackets to replace that digit. With 0.5 in style_dp its data can't match the pattern. 1e39
    // is beyond the largest float, about 3.4e38.
    huge.replace(huge.find("[[[0,") + 3, 1, "1e39");
    EXPECT_NE(failure([&] { Supertonic3VoiceStyle::load(write("e.json", huge)); }).find(": decode: not valid JSON"),
              std::string::npos);

    // A file past the size bound, a missing file and a link are refused.
    const auto big = write("big.json", std::string(Supertonic3Constants::maxVoiceStyleBytes + 1, ' '));
    EXPECT_EQ(failure([&] { Supertonic3VoiceStyle::load(big); }).substr(0, 2), "4|");
    EXPECT_EQ(failure([&] { Supertonic3VoiceStyle::load(dir_.path() / "none.json"); }).substr(0, 2), "4|");
    // The link points to a complete style, so its refusal comes from being a link and not from the
    // content behind it.
    const auto good = write("good.json", supertonic3_testing::styleData().toJson());
    std::filesystem::create_symlink(good, dir_.path() / "link.json");
    EXPECT_EQ(failure([&] { Supertonic3VoiceStyle::load(dir_.path() / "link.json"); }).substr(0, 2), "4|");
}

TEST(Supertonic3ChunkerTest, CutsAlongParagraphsSentencesCommasAndWords) {
    const std::string seventy(70, 'a');
    // Twenty words of four letters and 19 spaces make 99 characters, followed by the long word and
    // a short one. Under a limit of 70, 14 words fit (14 × 4 + 13 = 69) and a 15th would make 74,
    // so the first chunk ends there and the other six words form the second.
    const std::string hundred = [] {
        std::string s;
        for (int i = 0; i < 20; ++i) s += (i ? " " : "") + std::string("word");
        return s + " " + std::string(90 - 4, 'z') + " tail";  // one 86-letter word
    }();
    // The limit holds for groups of words, not for one word: a word longer than maxLen stays whole
    // as its own chunk. "Dr." doesn't end a sentence but "p.m." before a capital does; otherwise
    // "Call at 5 p.m. Then", 19 characters, would have fitted in 20. Comma parts are joined again
    // while they fit, as in "one, two", and the comma at a cut is dropped.
    struct Case {
        std::string text;
        std::size_t maxLen;
        std::vector<std::string> chunks;
    } cases[] = {
        {"  \n\t ", 70, {}},
        {"Hello.\n  \nWorld.", 70, {"Hello.", "World."}},
        {seventy, 70, {seventy}},
        {"Meet Dr. Oak. He is late. " + std::string(50, 'b'),
         20,
         {"Meet Dr. Oak.", "He is late.", std::string(50, 'b')}},
        {"Call at 5 p.m. Then leave now, " + std::string(60, 'c'),
         20,
         {"Call at 5 p.m.", "Then leave now", std::string(60, 'c')}},
        {"one, two, three four five six", 12, {"one, two", "three four", "five six"}},
        {hundred,
         70,
         {"word word word word word word word word word word word word word word", "word word word word word word",
          std::string(86, 'z'), "tail"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Supertonic3TextChunker::chunk(c.text, c.maxLen), c.chunks) << c.text;
    // The space after a sentence stays with that sentence, so the pieces put together give the
    // input back. The chunks above have it trimmed.
    EXPECT_EQ(Supertonic3TextChunker::splitSentences("Meet Dr. Oak. He is late."),
              (std::vector<std::string>{"Meet Dr. Oak. ", "He is late."}));
}

TEST(Supertonic3ChunkerTest, LanguageChoosesTheLimit) {
    std::string sentence = "Aa";
    for (int i = 0; i < 22; ++i) sentence += " aa";
    sentence += ".";                                                           // 69 characters
    // English keeps 69 characters in one chunk and splits 72, while Korean and Japanese already
    // split the 69. The tags add only nine characters, 78 in all, so the row of 128 plays no part
    // and the language's own limit makes the cut.
    EXPECT_EQ(Supertonic3Manager::chunks(sentence + " B.", "en").size(), 2u);  // 72 characters
    EXPECT_EQ(Supertonic3Manager::chunks(sentence, "en").size(), 1u);
    EXPECT_EQ(Supertonic3Manager::chunks(sentence, "ko").size(), 2u);
    EXPECT_EQ(Supertonic3Manager::chunks(sentence, "ja").size(), 2u);
    EXPECT_EQ(failure([&] { Supertonic3Manager::chunks(sentence, "xx"); }).substr(0, 2), "3|");
    // Blank text is refused before the language is looked at: "xx" is unknown here too, yet the
    // kind is 12 and not 3.
    EXPECT_EQ(failure([&] { Supertonic3Manager::chunks(" \n ", "xx"); }).substr(0, 3), "12|");
}

// Half a mebibyte of sentences, of words with no sentence end, of
// abbreviations that end no sentence, of paragraphs, and one word of half a
// mebibyte: cutting it into chunks stops soon after a cancel that comes
// while it runs.
TEST(Supertonic3ChunkerTest, StopsSoonAfterACancelOnALongText) {
    for (const std::string_view piece : {"Hello there. ", "hello there ", "Dr. ", "a, b\n\n", "w"}) {
        std::string text;
        while (text.size() < (1u << 19)) text += piece;
        SCOPED_TRACE(piece);
        // The text is built before the call, so the cancel falls into the chunking itself. The
        // chunks are thrown away, since only the time to stop matters.
        ossavin::testing::expectStopsSoonAfterACancel([&] { (void)Supertonic3Manager::chunks(text, "en"); });
    }
}

TEST(Supertonic3UnicodeProcessorTest, NormalisesAndTags) {
    // A full stop is added when the text has no closing mark, and the ideographic one counts as a
    // mark. Text that normalises to nothing gets no full stop, just the empty tags. Underscores
    // and brackets become spaces, which are then collapsed and trimmed, and the expansion of
    // "e.g.," takes its comma along so that there aren't two.
    const std::pair<std::string, std::string> cases[] = {
        {"Hello world.", "<en>Hello world.</en>"},
        {"Hello world", "<en>Hello world.</en>"},
        {"Really?", "<en>Really?</en>"},
        {"\u3053\u3093\u3002", "<en>\u3053\u3093\u3002</en>"},
        {"a , b", "<en>a, b.</en>"},
        {"it''s", "<en>it's.</en>"},
        {"x @ y", "<en>x at y.</en>"},
        {"\u201CHi\u201D \u2014 ok\u2026", "<en>\"Hi\" - ok...</en>"},
        {"snow\U0001F600man_[x]", "<en>snowman x.</en>"},
        {"e.g., this", "<en>for example, this.</en>"},
        {"\u2665\U0001F600", "<en></en>"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Supertonic3UnicodeProcessor::preprocess(text, "en"), expected) << text;
    }
}

TEST(Supertonic3UnicodeProcessorTest, EncodesCodePointsIntoAFixedRow) {
    std::vector<std::int64_t> indexer(128);
    // Each entry is ten times its code point, so an id shows which character it came from and
    // can't be confused with the raw code point. The table stops at 127.
    for (std::size_t n = 0; n < indexer.size(); ++n) indexer[n] = static_cast<std::int64_t>(n) * 10;
    const Supertonic3UnicodeProcessor processor(indexer);
    // The tagged form "<en>Hello world.</en>" has 4 + 12 + 5 = 21 code points, at positions 0 to
    // 20. Position 21 is the first padding, with id 0 and mask 0.
    const auto encoding = processor.encode({"Hello world.", "\u00E9"}, {"en", "fr"});
    ASSERT_EQ(encoding.ids.size(), 2u);
    EXPECT_EQ(encoding.ids[0][0], '<' * 10);
    EXPECT_EQ(encoding.ids[0][4], 'H' * 10);
    EXPECT_EQ(encoding.ids[0][20], '>' * 10);
    EXPECT_EQ(encoding.ids[0][21], 0);
    EXPECT_EQ(encoding.mask[0][0][20], 1.0f);
    EXPECT_EQ(encoding.mask[0][0][21], 0.0f);
    // NFKD splits é into e and U+0301, which lies beyond the table.
    EXPECT_EQ(encoding.ids[1][4], 'e' * 10);
    // A code point outside the table becomes -1 and keeps its place in the row, so the positions
    // after it don't shift.
    EXPECT_EQ(encoding.ids[1][5], -1);
    // The expected text comes from throwing the same error, so the long list of languages isn't
    // repeated here.
    EXPECT_EQ(failure([&] { processor.encode({"hi"}, {"zz"}); }),
              failure([] { throw Supertonic3Error::unsupportedLanguage("zz"); }));
}

TEST(Supertonic3UnicodeProcessorTest, IndexerFileIsBoundedAndTyped) {
    test_support::TempDir dir;
    // Every call overwrites the same file, so each load must happen before the next write.
    const auto write = [&](const std::string& text) {
        std::ofstream(dir.path() / "i.json") << text;
        return dir.path() / "i.json";
    };
    // A value of -1 is valid inside the table and counts as an entry.
    EXPECT_EQ(Supertonic3UnicodeProcessor::load(write("[5, -1, 7]")).indexerSize(), 3u);
    // An object, a fraction, a string, a number past the signed 64-bit range and a cut-off array:
    // each must fail as kind 6 instead of being converted or partly read.
    for (const char* bad : {"{\"a\": 1}", "[1, 2.5]", "[1, \"x\"]", "[18446744073709551615]", "[1,"}) {
        EXPECT_EQ(failure([&] { Supertonic3UnicodeProcessor::load(write(bad)); }).substr(0, 2), "6|") << bad;
    }
    // The parser's text, which quotes the file, never reaches the message.
    EXPECT_EQ(failure([&] { Supertonic3UnicodeProcessor::load(write("[1, \"secret")); }).find("secret"),
              std::string::npos);
    // The leading 0 and maxIndexerEntries more make one entry over the bound, the smallest table
    // that must be refused.
    std::string huge = "[0";
    for (std::size_t i = 0; i < Supertonic3Constants::maxIndexerEntries; ++i) huge += ",0";
    EXPECT_EQ(failure([&] { Supertonic3UnicodeProcessor::load(write(huge + "]")); }).substr(0, 2), "6|");
}

// No chunk may lose text past the models' row of 128 code points: a chunk
// whose tagged form is longer is cut again, and the pieces put back
// together give the chunk.
TEST(Supertonic3UnicodeProcessorTest, LongChunksAreCutSoNothingIsDropped) {
    std::string japanese;
    for (int i = 0; i < 200; ++i) japanese += "\u3042";
    std::string spelled;  // 64 characters whose "@" each become " at "
    // Its 64 characters pass the chunk limit for English, but "x@" grows to "x at ", so the
    // normalised text has about 32 × 5 = 160 code points. A length check made before normalising
    // would miss this.
    for (int i = 0; i < 32; ++i) spelled += "x@";
    const std::string longWord(150, 'w');
    // Pictographs, which normalising removes, before the word: the part that
    // fits is longer than a first guess at it.
    std::string pictographsThenWord;
    for (int i = 0; i < 300; ++i) pictographsThenWord += "\U0001F600";
    pictographsThenWord += longWord;
    const std::string words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi";
    struct Case {
        std::string text;
        std::string lang;
        std::string joiner;
    } cases[] = {{japanese, "ja", ""},
                 {longWord, "en", ""},
                 {pictographsThenWord, "en", ""},
                 {spelled, "en", ""},
                 {words + " " + words, "en", " "}};
    // The joiner is the text lost at a cut: one space where the cut falls between words, nothing
    // where a word itself is cut. Joining the pieces with it must give the input exactly.
    for (const auto& c : cases) {
        const auto pieces = Supertonic3Manager::chunks(c.text, c.lang);
        std::string joined;
        for (const auto& piece : pieces) {
            // The row counts code points, so the tagged text is measured in scalars. In bytes each
            // Japanese character here would count as three.
            EXPECT_LE(base::text::scalars(Supertonic3UnicodeProcessor::preprocess(piece, c.lang)).size(), 128u)
                << piece;
            joined += (joined.empty() ? "" : c.joiner) + piece;
        }
        EXPECT_GT(pieces.size(), 1u) << c.text;
        EXPECT_EQ(joined, c.text);
    }
    // Cuts fall between words where the part that fits has a space.
    const auto known = base::text::splitDroppingEmpty(words, ' ');
    // Three copies of the 83-character list with two spaces make 251 characters, so more than one
    // cut is needed. A cut inside a word would leave a token that isn't in the list.
    const auto cut = Supertonic3UnicodeProcessor::splitToFit(words + " " + words + " " + words, "en");
    EXPECT_GT(cut.size(), 1u);
    for (const auto& piece : cut) {
        for (const auto token : base::text::splitDroppingEmpty(piece, ' ')) {
            EXPECT_NE(std::find(known.begin(), known.end(), token), known.end()) << piece;
        }
    }
    // One character that alone does not fit cannot be cut.
    std::string zalgo = "e";
    for (int i = 0; i < 130; ++i) zalgo += "\u0301";
    EXPECT_EQ(failure([&] { Supertonic3UnicodeProcessor::splitToFit(zalgo, "en"); }).substr(0, 2), "8|");
}

}  // namespace
