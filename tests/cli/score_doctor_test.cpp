// score on text files and doctor: counts without words, the report without
// the key or an overriding model path.

#include <gtest/gtest.h>

#include <regex>

#include "base/json/json.h"
#include "cli/cli_test_fixture.h"

namespace vantoril::cli {
namespace {

// Runs the built tool's score and doctor commands through the fixture's run() and compares exit
// status, standard output and standard error, mostly to the exact byte. The score tests write
// small text files into the test's own folder and pass their paths; the doctor tests pass
// environment variables instead. Both commands handle private material, so the checks cover what
// must stay out of the output, transcript words, the key and an overriding path, as well as what
// must be in it. Refusals share one shape: status 2, nothing on standard output, and one line
// starting with "error: " on standard error.
class ScoreCommandTest : public testing::CliTest {};

// The two texts hold one of each kind of error: "fox" heard as "fax" is the substitution, the
// second "the" is the deletion, "today" and "again" are the insertions. That makes 4 errors over 9
// reference words, 0.4444, and 9 - 1 + 2 = 10 hypothesis words. The capital T and the full stop
// count for nothing, or there would be more substitutions.
TEST_F(ScoreCommandTest, PrintsCountsAndTheRateButNoWords) {
    const auto reference = writeText("ref.txt", "The quick brown fox jumps over the lazy dog.\n");
    const auto hypothesis = writeText("hyp.txt", "the quick brown fax jumps over lazy dog today again");
    const auto text = run({"score", reference.string(), hypothesis.string()});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out,
              "WER 0.4444; reference 9 words; hypothesis 10 words; substitutions 1; deletions 1; insertions 2\n");
    // Words from both files are looked for, so neither the reference nor the hypothesis may leak
    // into the report.
    for (const char* word : {"quick", "fox", "fax", "dog", "today", "again"})
        EXPECT_EQ(text.out.find(word), std::string::npos);

    const auto json = run({"score", reference.string(), hypothesis.string(), "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // The JSON form keeps the full precision of 4/9 where the text form rounds to four places, and
    // it alone gives the error total. The keys come in alphabetical order, so the output can be
    // compared as one string.
    EXPECT_EQ(json.out,
              "{\n"
              "  \"deletions\" : 1,\n"
              "  \"hypothesisWordCount\" : 10,\n"
              "  \"insertions\" : 2,\n"
              "  \"referenceWordCount\" : 9,\n"
              "  \"substitutions\" : 1,\n"
              "  \"wordErrorRate\" : 0.4444444444444444,\n"
              "  \"wordErrors\" : 4\n"
              "}\n");
}

TEST_F(ScoreCommandTest, EmptyReferencesAndUncappedRates) {
    const auto empty = writeText("empty.txt", "");
    const auto punctuation = writeText("punct.txt", " ... !\n");
    const auto three = writeText("three.txt", "one two three");
    const auto one = writeText("one.txt", "uno");
    // Punctuation alone normalizes to no words, so both sides are empty here. The rate is then 0
    // and not the undefined 0/0.
    EXPECT_EQ(run({"score", empty.string(), punctuation.string()}).out,
              "WER 0.0000; reference 0 words; hypothesis 0 words; substitutions 0; deletions 0; insertions 0\n");
    // With no reference words there is nothing to divide by, so any insertion makes the rate 1.0,
    // while the count still tells the true number, 3.
    EXPECT_EQ(run({"score", empty.string(), three.string()}).out,
              "WER 1.0000; reference 0 words; hypothesis 3 words; substitutions 0; deletions 0; insertions 3\n");
    const auto json = base::json::parse(run({"score", empty.string(), three.string(), "--json"}).out).asObject();
    EXPECT_EQ(json.at("wordErrors").asDouble(), 3);
    EXPECT_EQ(json.at("wordErrorRate").asDouble(), 1.0);
    // A rate may pass 1: one substitution and two insertions over a single reference word give 3/1
    // = 3.0.
    EXPECT_EQ(run({"score", one.string(), three.string()}).out,
              "WER 3.0000; reference 1 words; hypothesis 3 words; substitutions 1; deletions 0; insertions 2\n");
}

TEST_F(ScoreCommandTest, RefusesMissingUnreadableAndOversizedInput) {
    const auto good = writeText("good.txt", "hello");
    // The last byte opens a two-byte UTF-8 sequence that never gets its second byte, which makes
    // the file invalid.
    const auto bad = writeText("bad.txt", std::string("caf\xc3", 4));
    // 5 << 20 is 5242880 bytes, above the limit of 4 MiB, 4194304 bytes.
    const auto big = writeText("big.txt", std::string(5u << 20, 'a'));
    // When both files are missing the reference is the one reported, so the arguments are checked
    // in order. The oversized file stands first in its case and the undecodable one second, which
    // covers a refusal in either position.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"score", good.string()}, "Usage: vantoril score REFERENCE.txt HYPOTHESIS.txt [--json]"},
        {{"score", good.string(), good.string(), good.string()},
         "Usage: vantoril score REFERENCE.txt HYPOTHESIS.txt [--json]"},
        {{"score", (dir / "r.txt").string(), (dir / "h.txt").string()},
         "File does not exist: " + (dir / "r.txt").string()},
        {{"score", good.string(), (dir / "h.txt").string()}, "File does not exist: " + (dir / "h.txt").string()},
        {{"score", good.string(), bad.string()}, "The file is not UTF-8 text: " + bad.string()},
        {{"score", big.string(), good.string()},
         "The file is larger than 4 MiB; score reads transcripts up to 4 MiB: " + big.string()},
        {{"score", dir.path().string(), good.string()}, "Not a regular file: " + dir.path().string()},
    };
    for (const auto& c : cases) {
        const auto result = run(c.args);
        EXPECT_EQ(result.status, 2) << c.error;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "error: " + c.error + "\n");
    }
}

// Two transcripts of a long meeting each score; only a pair far beyond any
// recording is refused, before any alignment.
TEST_F(ScoreCommandTest, LongTranscriptsScoreAndOnlyAHugePairIsRefused) {
    // Each word is followed by a space, so the text has exactly count words. Even 40000 words of
    // three letters take just 160000 bytes, far below the file size limit, so that limit can't be
    // what refuses the pair.
    const auto words = [](std::size_t count, const std::string& word) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += word + " ";
        return text;
    };
    // The limit is on the product of the two counts. 15000 by 15000 is 225 million pairs and
    // passes; 40000 by 30000 is 1.2 billion and is over the 1000000000 allowed. As "uno" never
    // equals "dos", every word of the first pair is a substitution and the rate is 1.
    const struct {
        std::size_t referenceWords;
        std::size_t hypothesisWords;
        std::string output;
        std::string error;
    } cases[] = {
        {15'000, 15'000,
         "WER 1.0000; reference 15000 words; hypothesis 15000 words; substitutions 15000; deletions 0; insertions 0\n",
         ""},
        {40'000, 30'000, "",
         "error: The transcripts are too long to score: 40000 by 30000 words exceeds 1000000000 word pairs\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.referenceWords);
        const auto reference = writeText("long-ref.txt", words(c.referenceWords, "uno"));
        const auto hypothesis = writeText("long-hyp.txt", words(c.hypothesisWords, "dos"));
        const auto result = run({"score", reference.string(), hypothesis.string()});
        EXPECT_EQ(result.status, c.error.empty() ? 0 : 2);
        EXPECT_EQ(result.out, c.output);
        EXPECT_EQ(result.err, c.error);
    }
}

class DoctorCommandTest : public testing::CliTest {};

// The stray arguments "extra" and "--flag" don't make doctor fail, unlike score, which answers a
// wrong number of arguments with its usage line.
TEST_F(DoctorCommandTest, PrintsFiveLinesAndNeverTheKeyOrTheOverridingModelPath) {
    const std::string key = "sk-test-0123456789-secret";
    const std::string root = (dir / "private-models").string();
    const auto text = run({"doctor", "extra", "--flag"}, {{"OPENAI_API_KEY", key}, {"VANTORIL_MODEL_ROOT", root}});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.find(key), std::string::npos);
    // The tail of the key is looked for by itself, so a shortened or masked form that still shows
    // the end fails too.
    EXPECT_EQ(text.out.find("secret"), std::string::npos);
    EXPECT_EQ(text.out.find(root), std::string::npos);
    EXPECT_EQ(text.err, "");
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.out.size();) {
        const auto end = text.out.find('\n', start);
        lines.push_back(text.out.substr(start, end - start));
        start = end + 1;
    }
    // The checks below index lines[0] to lines[4], so a wrong count has to stop the test here.
    ASSERT_EQ(lines.size(), 5u) << text.out;
    EXPECT_TRUE(lines[0].starts_with("Hardware: "));
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("Hardware: .+; .+; [0-9]+ GB"))) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("OS: "));
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("Ossavin revision: [0-9a-f]{40}"))) << lines[2];
    // An override is reported only as being there. Its path may be private, whereas the default
    // path further down is printed in full.
    EXPECT_EQ(lines[3], "Model root: environment override");
    EXPECT_EQ(lines[4], "OpenAI key: present in OPENAI_API_KEY; not validated");

    // Without an override the root is the default folder in the XDG data
    // folder, by its path.
    const auto plain = run({"doctor"}, {{"OPENAI_API_KEY", " \n\t "}});
    // A key made only of white space counts as not present.
    EXPECT_TRUE(plain.out.ends_with("Model root: " + (dir / "data" / "Vantoril" / "Models").string() +
                                    "\nOpenAI key: not present\n"))
        << plain.out;
    // A variable that is set but empty is still an override; it doesn't fall back to the default
    // folder.
    const auto emptyRoot = run({"doctor"}, {{"VANTORIL_MODEL_ROOT", ""}});
    EXPECT_NE(emptyRoot.out.find("Model root: environment override\n"), std::string::npos);

    const auto json = run({"doctor", "--json"}, {{"OPENAI_API_KEY", key}});
    ASSERT_EQ(json.status, 0);
    EXPECT_EQ(json.out.find(key), std::string::npos);
    const auto object = base::json::parse(json.out).asObject();
    std::vector<std::string> keys;
    for (const auto& [name, value] : object) keys.push_back(name);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"hardware", "modelRoot", "openAIKey", "operatingSystem", "ossavinRevision"}));
    EXPECT_EQ(object.at("openAIKey").asString(), "present in OPENAI_API_KEY; not validated");
    // This looks at the raw text, because the order in a parsed object says nothing sure about the
    // order in which the keys were printed.
    EXPECT_LT(json.out.find("\"hardware\""), json.out.find("\"modelRoot\""));
}

}  // namespace
}  // namespace vantoril::cli
