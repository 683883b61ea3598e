// The LuxTTS G2P over a small handmade lexicon and auxiliary file: clause
// punctuation, context forms, homograph contexts, phrases, words the lexicon
// lacks, the loader's checks, and the lexicon made from the CMU dictionary.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/fs/file_error.h"
#include "cancel_during_work.h"
#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "luxtts_scripted_models.h"
#include "ossavin/shared/resource_bundle.h"
#include "ossavin/tts/luxtts/luxtts_g2p.h"
#include "ossavin/tts/luxtts/luxtts_types.h"
#include "support/common/temp_dir.h"

namespace {

using namespace ossavin;
using luxtts_testing::deflateRaw;

// Columns: headword, mid, final, unstr, vowel, pause, start, rvar.
const char* const kLexicon =
    "hello\th\u0259l\u02C8o\u028A\n"
    "world\tw\u02C8\u025C\u02D0ld\n"
    "cat\tk\u02C8\u00E6t\n"
    "dog\td\u02C8\u0254\u0261\n"
    "boss\tb\u02C8\u0254s\n"
    "well-known\tw\u02C8\u025Bln\u02C8o\u028An\n"
    "the\t\u00F0\u0259\t\t\t\u00F0i\n"
    "apple\t\u02C8\u00E6p\u0259l\n"
    "go\t\u0261\u02C8o\u028A\t\u0261\u02C8o\u028A\u02D0\n"
    "for\tf\u02C8\u0254\u02D0\u0279\t\tf\u025A\n"
    "say\ts\u02C8e\u026A\t\t\t\ts\u02C8e\u026A\u0294\n"
    "read\t\u0279\u02C8i\u02D0d\n"
    "to\tt\u0259\n"
    "have\th\u02C8\u00E6v\n"
    "not\tn\u02C8\u0251\u02D0t\n"
    "of\t\u028Cv\n"
    "course\tk\u02C8\u0254\u02D0\u0279s\tk\u02C8\u0254\u02D0\u0279s\u02D0\n"
    "nasa\tn\u02C8\u00E6s\u0259\n"
    "decoder\tdik\u02C8o\u028Ad\u025A\n"
    "short\n";

const char* const kAux = R"({
  "phrases": {
    "of course": {"mid": "\u0259vk\u02C8\u0254\u02D0\u0279s"},
    "at all": {"final": "\u00E6t\u02C8\u0254l", "flags": ["$atend"]},
    "bad entry": {"mid": 7}
  },
  "homographs": {"read": {"verb": "\u0279\u02C8i\u02D0v", "past": "\u0279\u02C8\u025Bd", "noun": "\u0279\u02C8i\u02D0n"}},
  "flag_sets": {"pastf": ["have"], "verbf": ["to"], "nounf": ["the"], "verbextend": ["not"],
                "pause": ["and"], "allcaps": ["nasa", "ok"], "abbrev": ["ok"]},
  "letters": {"c": "s\u02C8i\u02D0", "a": "\u02C8e\u026A", "f": "\u02C8\u025Bf", "j": "d\u0292\u02C8e\u026A",
              "s": "\u02C8\u025Bs", "o": "\u02C8o\u028A", "n": "\u02C8\u025Bn", "k": "k\u02C8e\u026A"}
})";

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class LuxTtsG2pTest : public ::testing::Test {
protected:
    LuxTtsG2p make(const std::string& lexicon = kLexicon, const std::string& aux = kAux) {
        writeFile(dir_.path() / "lexicon.tsv.zz", deflateRaw(lexicon));
        writeFile(dir_.path() / "aux.json", aux);
        return LuxTtsG2p(dir_.path() / "lexicon.tsv.zz", dir_.path() / "aux.json");
    }
    test_support::TempDir dir_;
};

struct PhonemeCase {
    const char* text;
    const char* phonemes;
};

void expectAll(const LuxTtsG2p& g2p, std::initializer_list<PhonemeCase> cases) {
    for (const auto& c : cases) EXPECT_EQ(g2p.phonemize(c.text), c.phonemes) << c.text;
}

TEST_F(LuxTtsG2pTest, WritesClauseMarksAndReadsInnerMarks) {
    const auto g2p = make();
    expectAll(g2p,
              {
                  {"", ""},
                  {" \t ", ""},
                  {"Hello, world.", "h\u0259l\u02C8o\u028A, w\u02C8\u025C\u02D0ld."},
                  {"Hello. World.", "h\u0259l\u02C8o\u028A.w\u02C8\u025C\u02D0ld."},
                  {"hello\u2014world", "h\u0259l\u02C8o\u028A; w\u02C8\u025C\u02D0ld"},
                  {"hello \u2013 world", "h\u0259l\u02C8o\u028A; w\u02C8\u025C\u02D0ld"},
                  {"hello.world", "h\u0259l\u02C8o\u028A d\u02C8\u0251\u02D0t w\u02C8\u025C\u02D0ld"},
                  {"hello!world",
                   "h\u0259l\u02C8o\u028A \u02C8\u025Bkskl\u0259m\u02CCe\u026A\u0283\u0259n w\u02C8\u025C\u02D0ld"},
                  {"hello,world", "h\u0259l\u02C8o\u028A w\u02C8\u025C\u02D0ld"},
                  {"hello?world", "h\u0259l\u02C8o\u028Aw\u02C8\u025C\u02D0ld"},
                  {"hello\u2026 (world)", "h\u0259l\u02C8o\u028Aw\u02C8\u025C\u02D0ld"},
              });
}

TEST_F(LuxTtsG2pTest, ChoosesTheFormTheContextAsksFor) {
    const auto g2p = make();
    expectAll(g2p, {
                       // before a vowel, before a consonant
                       {"the apple", "\u00F0i \u02C8\u00E6p\u0259l"},
                       {"the cat", "\u00F0\u0259 k\u02C8\u00E6t"},
                       // the clause-end form
                       {"go", "\u0261\u02C8o\u028A\u02D0"},
                       {"go cat", "\u0261\u02C8o\u028A k\u02C8\u00E6t"},
                       // reduced only when no stress follows
                       {"for the", "f\u025A \u00F0\u0259"},
                       {"for cat", "f\u02C8\u0254\u02D0\u0279 k\u02C8\u00E6t"},
                       // a bracket gives the next word a break: the pause form
                       {"say (hello)", "s\u02C8e\u026A\u0294 h\u0259l\u02C8o\u028A"},
                   });
}

TEST_F(LuxTtsG2pTest, HomographsFollowTheWordsBeforeThem) {
    const auto g2p = make();
    expectAll(g2p, {
                       {"to read", "t\u0259 \u0279\u02C8i\u02D0v"},
                       {"have read", "h\u02C8\u00E6v \u0279\u02C8\u025Bd"},
                       {"have cat read", "h\u02C8\u00E6v k\u02C8\u00E6t \u0279\u02C8\u025Bd"},
                       {"have cat dog read", "h\u02C8\u00E6v k\u02C8\u00E6t d\u02C8\u0254\u0261 \u0279\u02C8i\u02D0d"},
                       {"have not cat read", "h\u02C8\u00E6v n\u02C8\u0251\u02D0t k\u02C8\u00E6t \u0279\u02C8\u025Bd"},
                       {"the read", "\u00F0\u0259 \u0279\u02C8i\u02D0n"},
                       {"read", "\u0279\u02C8i\u02D0d"},
                   });
}

// A quarter of the most text it reads: folding its apostrophes, spelling its
// numbers and reading its words stop soon after a cancel that comes while
// they run. A loop without its check still runs for seconds on it, while the
// passes that cannot be stopped (one pattern search each) stay well inside
// the limit on a loaded machine, as they would not over a whole mebibyte.
TEST_F(LuxTtsG2pTest, StopsSoonAfterACancelOnALongText) {
    const auto g2p = make();
    for (const std::string_view piece : {"\u2019", "12 ", "3.5 ", "hello world, "}) {
        std::string text;
        while (text.size() < LuxTtsG2p::kMaximumTextBytes / 4 - piece.size()) text += piece;
        SCOPED_TRACE(piece);
        ossavin::testing::expectStopsSoonAfterACancel([&] { (void)g2p.phonemize(text); });
    }
}

// The most text it reads, as one clause of one word the lexicon lacks,
// spelled letter by letter: in lower case it is first searched for parts
// in camel case, in capitals it is spelled at once. The clause is read
// after the last element, the word after the clause's last unit, and each
// pass over the word or its megabytes of letter names must be cut short.
TEST_F(LuxTtsG2pTest, StopsSoonAfterACancelInOneLongWord) {
    const auto g2p = make();
    for (const std::string_view piece : {"abcdefgh", "ABCDEFGH"}) {
        std::string text;
        while (text.size() < LuxTtsG2p::kMaximumTextBytes - piece.size()) text += piece;
        SCOPED_TRACE(piece);
        ossavin::testing::expectStopsSoonAfterACancel([&] { (void)g2p.phonemize(text); });
    }
}

TEST_F(LuxTtsG2pTest, PhrasesAndHyphenatedWords) {
    const auto g2p = make();
    EXPECT_EQ(g2p.maxPhraseLength(), 2);
    expectAll(g2p, {
                       {"of course the cat", "\u0259vk\u02C8\u0254\u02D0\u0279s \u00F0\u0259 k\u02C8\u00E6t"},
                       // a phrase with only its ordinary form is read word by word at a clause end
                       {"of course", "\u028Cv k\u02C8\u0254\u02D0\u0279s\u02D0"},
                       {"of (course", "\u028Cv k\u02C8\u0254\u02D0\u0279s\u02D0"},
                       {"well-known", "w\u02C8\u025Bln\u02C8o\u028An"},
                       {"cat-dog", "k\u02C8\u00E6td\u02C8\u0254\u0261"},
                   });
}

TEST_F(LuxTtsG2pTest, ReadsWordsTheLexiconLacksByRule) {
    const auto g2p = make();
    expectAll(
        g2p, {
                 {"cats", "k\u02C8\u00E6ts"},
                 {"dogs", "d\u02C8\u0254\u0261z"},
                 {"dog's", "d\u02C8\u0254\u0261z"},
                 {"dogs'", "d\u02C8\u0254\u0261z"},
                 {"boss's", "b\u02C8\u0254s\u026Az"},
                 {"NASA", "n\u02C8\u00E6s\u0259"},
                 {"JSON", "d\u0292\u02CCe\u026A\u02CC\u025Bs\u02CCo\u028A\u02C8\u025Bn"},
                 {"JSONDecoder", "d\u0292\u02CCe\u026A\u02CC\u025Bs\u02CCo\u028A\u02C8\u025Bn dik\u02C8o\u028Ad\u025A"},
                 {"OK", "\u02CCo\u028Ak\u02C8e\u026A"},
                 {"caf\u00E9", "s\u02CCi\u02D0\u02CCe\u026A\u02C8\u025Bf \u02C8"},
             });
}

TEST_F(LuxTtsG2pTest, ReadsLexiconsWithEitherLineEnd) {
    std::string crlf;
    for (char c : std::string(kLexicon)) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    const auto g2p = make(crlf);
    const auto plain = make();
    EXPECT_EQ(g2p.entries().size(), plain.entries().size());
    ASSERT_NE(g2p.lookup("hello"), nullptr);
    EXPECT_EQ(g2p.lookup("hello")->mid, "h\u0259l\u02C8o\u028A");
    EXPECT_EQ(g2p.phonemize("Hello, world. Go"), plain.phonemize("Hello, world. Go"));
}

TEST_F(LuxTtsG2pTest, LoadsTheTablesOfTheAuxiliaryFile) {
    const auto g2p = make();
    EXPECT_EQ(g2p.lookup("short"), nullptr);  // a line without a tab is skipped
    EXPECT_TRUE(g2p.pauseWords().contains("and"));
    EXPECT_TRUE(g2p.allcapsWords().contains("nasa"));
    EXPECT_FALSE(g2p.allcapsWords().contains("ok"));  // abbreviations are spelled
    ASSERT_TRUE(g2p.phrases().contains("bad entry"));
    EXPECT_FALSE(g2p.phrases().at("bad entry").mid.has_value());
    EXPECT_TRUE(g2p.phrases().at("at all").atEndOnly);
    EXPECT_EQ(g2p.phrases().at("at all").flagWords, (std::vector<std::string>{"at", "all"}));
}

TEST_F(LuxTtsG2pTest, RefusesDamagedFilesWithClearErrors) {
    const auto tokenizerMessage = [&](const std::string& lexiconBytes, const std::string& aux) {
        writeFile(dir_.path() / "l.zz", lexiconBytes);
        writeFile(dir_.path() / "a.json", aux);
        try {
            LuxTtsG2p(dir_.path() / "l.zz", dir_.path() / "a.json");
        } catch (const LuxTtsError& error) {
            EXPECT_EQ(error.kind(), LuxTtsError::Kind::tokenizerFailed);
            return std::string(error.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(tokenizerMessage("not deflate at all \xff\xfe", kAux)
                  .rfind("LuxTTS tokenizer failure: cannot decompress lexicon: ", 0),
              0u);
    EXPECT_EQ(tokenizerMessage(deflateRaw(kLexicon).substr(0, 20), kAux)
                  .rfind("LuxTTS tokenizer failure: cannot decompress lexicon: ", 0),
              0u);
    EXPECT_EQ(tokenizerMessage(deflateRaw("a\tb\xff\n"), kAux), "LuxTTS tokenizer failure: lexicon is not UTF-8");
    const std::string malformed[] = {
        "[]",
        R"({"phrases": {}, "homographs": {}, "flag_sets": {}})",
        R"({"phrases": {"a b": 1}, "homographs": {}, "flag_sets": {}, "letters": {}})",
        R"({"phrases": {}, "homographs": {"x": {"verb": 1}}, "flag_sets": {}, "letters": {}})",
        R"({"phrases": {}, "homographs": {}, "flag_sets": {"verbf": ["a", 2]}, "letters": {}})",
        R"({"phrases": {}, "homographs": {}, "flag_sets": {}, "letters": {"a": []}})",
        // The parser's own text would quote the file.
        R"({"phrases": {"secret)",
    };
    for (const auto& aux : malformed) {
        EXPECT_EQ(tokenizerMessage(deflateRaw(kLexicon), aux), "LuxTTS tokenizer failure: malformed G2P aux JSON")
            << aux;
    }
    EXPECT_THROW(LuxTtsG2p(dir_.path() / "missing.zz", dir_.path() / "a.json"), base::fs::FileError);
}

// A raw DEFLATE stream of `count` copies of `byte`, compressed piece by piece.
std::string deflateRepeated(char byte, std::size_t count) {
    z_stream stream{};
    // Run-length matching only: quick for a run of one byte.
    deflateInit2(&stream, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_RLE);
    const std::string piece(1u << 20, byte);
    std::string out;
    std::string buffer(1u << 16, '\0');
    for (std::size_t left = count;;) {
        const std::size_t n = std::min(left, piece.size());
        left -= n;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        stream.avail_in = static_cast<uInt>(n);
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream.avail_out = static_cast<uInt>(buffer.size());
            status = deflate(&stream, flush);
            out.append(buffer.data(), buffer.size() - stream.avail_out);
        } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
        if (left == 0) break;
    }
    deflateEnd(&stream);
    return out;
}

TEST_F(LuxTtsG2pTest, LexiconFilesAreReadUpToTheirLimitsAndNoFurther) {
    writeFile(dir_.path() / "a.json", kAux);
    const auto messageFor = [&](const std::filesystem::path& lexicon) {
        try {
            LuxTtsG2p(lexicon, dir_.path() / "a.json");
        } catch (const LuxTtsError& error) {
            EXPECT_EQ(error.kind(), LuxTtsError::Kind::tokenizerFailed);
            return std::string(error.what());
        }
        return std::string("no error");
    };
    // The compressed file: its size is checked before it is read, so a sparse
    // file stands for a large one. At the limit it is read (and is no DEFLATE
    // stream); one byte more is refused by size.
    const auto sparse = [&](std::uintmax_t bytes) {
        const auto path = dir_.path() / ("sparse-" + std::to_string(bytes) + ".zz");
        writeFile(path, "");
        std::filesystem::resize_file(path, bytes);
        return path;
    };
    EXPECT_EQ(messageFor(sparse(LuxTtsG2p::kMaximumLexiconFileBytes)),
              "LuxTTS tokenizer failure: cannot decompress lexicon: the stream is damaged");
    EXPECT_EQ(messageFor(sparse(LuxTtsG2p::kMaximumLexiconFileBytes + 1)),
              "LuxTTS tokenizer failure: the lexicon file is larger than 67108864 bytes");
    // The unpacked text: at the limit it is inflated whole (and is no UTF-8);
    // one byte more stops the decompression.
    const auto packed = [&](std::size_t bytes) {
        const auto path = dir_.path() / "packed.zz";
        writeFile(path, deflateRepeated('\xff', bytes));
        return path;
    };
    EXPECT_EQ(messageFor(packed(LuxTtsG2p::kMaximumLexiconBytes)), "LuxTTS tokenizer failure: lexicon is not UTF-8");
    EXPECT_EQ(messageFor(packed(LuxTtsG2p::kMaximumLexiconBytes + 1)),
              "LuxTTS tokenizer failure: cannot decompress lexicon: larger than 268435456 bytes");
    // The line count, blank lines included.
    EXPECT_TRUE(
        LuxTtsG2p::parseLexicon(std::string(LuxTtsG2p::kMaximumLexiconLines - 1, '\n') + "cat\tk").contains("cat"));
    try {
        LuxTtsG2p::parseLexicon(std::string(LuxTtsG2p::kMaximumLexiconLines, '\n') + "cat\tk");
        ADD_FAILURE() << "more lines than the limit were read";
    } catch (const LuxTtsError& error) {
        EXPECT_STREQ(error.what(), "LuxTTS tokenizer failure: lexicon holds more than 2000000 lines");
    }
}

TEST_F(LuxTtsG2pTest, CutsTextOverTheLimitAtAScalarBoundaryWithAWarning) {
    const auto g2p = make();
    const std::size_t limit = LuxTtsG2p::kMaximumTextBytes;
    // "hello", spaces, then a tail placed around the limit.
    const auto padded = [&](std::size_t tailStart, const std::string& tail) {
        std::string text = "hello";
        text.resize(tailStart, ' ');
        return text + tail;
    };
    struct Case {
        const char* name;
        std::string text;
        std::string spokenAs;  // the text the result must equal
        const char* warning;   // nullptr: none
    };
    const Case cases[] = {
        {"exactly the limit", padded(limit - 4, " cat"), "hello cat", nullptr},
        {"one byte over", padded(limit - 4, " cats"), "hello cat",
         "Text longer than 1048576 bytes: only its first 1048576 bytes are phonemized"},
        {"a scalar across the limit", padded(limit - 5, " cat\u00E9 dog"), "hello cat",
         "Text longer than 1048576 bytes: only its first 1048575 bytes are phonemized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sink = std::make_shared<base::CaptureLogSink>();
        std::string phonemes;
        {
            base::ScopedLogSinks sinks{{sink}};
            phonemes = g2p.phonemize(c.text);
        }
        if (c.warning)
            EXPECT_EQ(sink->messages(base::LogLevel::warning), std::vector<std::string>{c.warning});
        else
            EXPECT_TRUE(sink->messages(base::LogLevel::warning).empty());
        EXPECT_EQ(phonemes, g2p.phonemize(c.spokenAs));
    }
}

TEST(LuxTtsBundledG2p, SpeaksFromTheConvertedCmuDictionary) {
    const auto bundle = ResourceBundle::module();
    if (!std::filesystem::exists(bundle / LuxTtsG2p::kLexiconResource)) {
        GTEST_SKIP() << "festlex-cmu was not installed when the package was built";
    }
    const LuxTtsG2p g2p;
    EXPECT_GT(g2p.entries().size(), 100000u);
    EXPECT_EQ(g2p.phonemize("Hello, world."), "h\u0259\u02C8lo\u028A, \u02C8w\u025C\u02D0ld.");
    EXPECT_EQ(g2p.phonemize("I have 2 cats."), g2p.phonemize("I have two cats."));
}

}  // namespace
