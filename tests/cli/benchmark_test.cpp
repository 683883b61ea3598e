// benchmark through the real executable: a manifest of spoken Spanish cases
// run on the tiny Parakeet v3 batch model set (installed from a loopback
// hub on first use) and on the tiny streaming-only Unified set, over every
// vocabulary apply mode, with its printed rows, summary and table; the runs
// the vocabulary companion rewrites; the checks made before any model work;
// failed case runs that do not stop the run.

#include <gtest/gtest.h>

#include <regex>

#include "base/json/json.h"
#include "cli/cli_test_fixture.h"
#include "core/catalog/vantoril_models.h"
#include "ossavin/asr/tdt_fixture.h"
#include "ossavin/custom_vocabulary/ctc_fixture.h"
#include "ossavin/download/repo.h"
#include "ossavin/unified/unified_fixture.h"
#include "platform/audio/audio_file_writer.h"
#include "support/hub_server/hub_server.h"

namespace vantoril::cli {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using core::VantorilModels;

// Blank id shared by the decoder options and the scripted encoder; the two must agree. The word
// tokens 10 and 11 stay clear of it.
constexpr int kBlank = 8192;
const std::string kParakeet = VantorilModels::parakeetTDTSpanishBatch.rawValue;

// Returns only lines ended by a newline: "a\nb\n" gives a and b, but "a\nb" gives just a. The size
// checks below therefore also require that the last line of the output or table is terminated.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        result.push_back(text.substr(start, end - start));
    return result;
}

// Each test gets its own hub, folder and model files, so what one test installs is not there for
// the next. Only the spoken samples are shared by the suite, and the tests just read them.
class BenchmarkTest : public testing::CliTest {
protected:
    static void SetUpTestSuite() {
        spanish_ = new std::vector<float>(ossavin::testing::spokenWords({"hola", "mundo"}, 0.3, 0.0));
    }
    static void TearDownTestSuite() { delete spanish_; }

    test_support::HubServer hub;

    void SetUp() override {
        // An empty sample list stands for missing speech tools. The macro returns from SetUp, so
        // none of the files below are made and the test body does not run.
        if (spanish_->empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
        serveBatchSet("mundo");
        ossavin::testing::writeUnifiedModelSet(dir / "unified", {{ossavin::UnifiedConfig::standard(70, 2, 2)}});
        // Served at the catalog's own revision constant, which keeps the hub in step with what the
        // executable looks up.
        hub.addLocalFolder(ossavin::remotePath(ossavin::Repo::parakeetUnified), VantorilModels::unifiedCoreMLRevision,
                           "", (dir / "unified").string());

        fs::create_directories(dir / "set" / "audio");
        writeWav(dir / "set" / "audio" / "hola.wav", *spanish_);
        // The final newline is not part of the score: runs that write "hola mundo" are expected to
        // reach an error rate of exactly zero.
        writeText("set/hola.txt", "hola mundo\n");
        writeText("set/mondo.txt", "hola mondo\n");
        // The first test compares the SHA-256 of these five bytes with a literal, so changing this
        // text means changing that digest too.
        writeText("set/fixtures.sha256", "lock\n");
    }

    // The batch set the hub serves: it answers "hola <second>" for speech.
    void serveBatchSet(const std::string& second) {
        // Builds the set in dir/tdt and registers it under one fixed repository and revision. A
        // test that wants another second word calls this again, and must do so before its first
        // benchmark run, since that run installs the set.
        ossavin::testing::TdtFixtureOptions options;
        options.tokenIds = {10, 11, kBlank};
        options.blankId = kBlank;
        options.encoderHidden = 1024;
        ossavin::testing::ScriptedEncoder words(options, 188);
        // Token 10 is scripted after the blank and token 11 after token 10, one step later. The
        // companion test relies on this position: it starts its own word at frame 3, where the
        // second word falls here.
        words.set(2, kBlank, 10, 1).set(3, 10, 11, 1);
        // The leading U+2581 marks the start of a word, so the two pieces are read as "hola" and
        // the second word with a space between them.
        ossavin::testing::writeModelSet(dir / "tdt", options, words, {{10, "\u2581hola"}, {11, "\u2581" + second}});
        hub.addLocalFolder(ossavin::remotePath(ossavin::Repo::parakeetV3), VantorilModels::parakeetV3CoreMLRevision, "",
                           (dir / "tdt").string());
    }

    static void writeWav(const fs::path& file, const std::vector<float>& samples,
                         platform::AudioEncoding encoding = platform::AudioEncoding::pcm16) {
        // One channel at 16 kHz, so the sample count passed below is also the frame count.
        platform::AudioFileWriter writer(file, platform::AudioContainer::wav, encoding, 16000, 1);
        writer.writeInterleaved(samples.data(), samples.size());
        // Closed explicitly so that the file is finished before the separate executable opens it.
        writer.close();
    }

    // c1: a vocabulary case whose reference has the term; c2: no reference,
    // no vocabulary. Case paths are relative to the manifest's folder.
    std::string manifest(const std::string& cases, const std::string& normalization = "vantoril-nfkd-word-v1") {
        // The pieces are pasted into the JSON as they are, without escaping, so arguments must not
        // hold quotes or backslashes. The cases string is a comma-separated list of objects. The
        // lock path is relative, which the summary later reports as "manifest-relative".
        return R"({"schemaVersion": 1, "name": "tiny", "normalization": ")" + normalization +
               R"(", "fixtureLockPath": "fixtures.sha256", "evidenceClass": "synthetic-tiny", "cases": [)" + cases +
               "]}";
    }
    static std::string vocabularyCase(const std::string& id, const std::string& audio = "audio/hola.wav",
                                      const std::string& reference = "hola.txt") {
        // The heard form "mondo" is what the recogniser writes in the companion test, while the
        // term "mundo" is what the reference holds.
        return R"({"id": ")" + id + R"(", "audioPath": ")" + audio + R"(", "referencePath": ")" + reference +
               R"(", "languages": ["es"], "kind": "short", "vocabulary": [{"term": "mundo", "heardAs": ["mondo"]}]})";
    }
    static std::string plainCase(const std::string& id, const std::string& audio = "audio/hola.wav") {
        // An empty reference path is allowed and means that there is no reference, so any word
        // heard counts as an error.
        return R"({"id": ")" + id + R"(", "audioPath": ")" + audio +
               R"(", "referencePath": "", "languages": ["es"], "kind": "short"})";
    }

    // Rewrites the manifest on each call and runs the executable with the test's folder as its
    // working directory. Installed models stay in that folder between calls, so only the first
    // call of a test has to download.
    testing::CliResult benchmark(const std::string& manifestText, std::vector<std::string> args) {
        writeText("set/manifest.json", manifestText);
        auto env = environment();
        env["REGISTRY_URL"] = hub.baseUrl();
        // The command and manifest go in front, so callers pass only the options that follow them.
        args.insert(args.begin(), {"benchmark", "--manifest", (dir / "set" / "manifest.json").string()});
        return testing::runCli(args, {env, dir.path()});
    }

    static Value readJSON(const fs::path& file) {
        std::ifstream in(file);
        return base::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    // A file that cannot be opened gives an empty string, so a missing table shows up below as a
    // wrong line count.
    static std::string readFile(const fs::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    bool parakeetInstalled() const {
        // Any entry in the models folder counts, whichever model it belongs to. Existence is
        // tested first because is_empty throws for a path that is not there.
        const fs::path models = dir / "data" / "Vantoril" / "Models";
        return fs::exists(models) && !fs::is_empty(models);
    }

    static inline std::vector<float>* spanish_ = nullptr;
};

TEST_F(BenchmarkTest, EveryApplyModeRunsEachCaseAndWritesItsRowsSummaryAndTable) {
    const std::string text = manifest(vocabularyCase("c1") + "," + plainCase("c2"));
    // Captures the case, run, WER and CER. The speed factors and load time depend on the machine,
    // so only their form is checked.
    const std::regex firstLine(
        R"((c1|c2)\trun=([12])\tWER=(\d\.\d{4})\tCER=(\d\.\d{4})\tmodel_RTF=\d+\.\d{4}\twall_RTF=\d+\.\d{4}\tload=\d+\.\d{3}s)");
    // The two flags are the expected effects of a mode: bias hands the terms to the engine, alias
    // adds the aliased scores to rows and results.
    const struct {
        std::string mode;
        bool bias, alias;
    } modes[] = {{"bias", true, false}, {"alias", false, true}, {"both", true, true}, {"none", false, false}};
    // True only for the first mode, whose run has to download the model. Later modes find it in
    // the same data folder and report "load".
    bool first = true;
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        const fs::path output = dir / ("out-" + m.mode);
        const auto result = benchmark(
            text, {"--model", kParakeet, "--runs", "2", "--vocabulary-apply", m.mode, "--output", output.string()});
        ASSERT_EQ(result.status, 0) << result.err;
        // Progress goes to the error stream; the strict parsing of standard output below would
        // fail on such a line.
        EXPECT_NE(result.err.find("Preparing "), std::string::npos) << result.err;

        // Rows: both runs of c1 before c2; the vocabulary case has its term
        // line and, where aliases apply, the aliased lines.
        std::vector<std::string> expectedOrder = {"c1 1", "c1 2", "c2 1", "c2 2"};
        std::vector<std::string> order;
        std::vector<std::string> printed = lines(result.out);
        ASSERT_FALSE(printed.empty());
        EXPECT_EQ(printed.back(), "Artifacts: " + output.string());
        // The artifacts line is removed so that the loop sees nothing but rows.
        printed.pop_back();
        std::size_t i = 0;
        // Each turn uses up one whole row: a first line, for c1 a term line, and with aliases two
        // more. That makes 6 lines in bias mode and 10 in alias mode. An unexpected extra line is
        // met at the top of the next turn and fails the pattern.
        while (i < printed.size()) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(printed[i], match, firstLine)) << printed[i];
            order.push_back(match[1].str() + " " + match[2].str());
            // c2 has no reference, so its one heard word after another is all error.
            const std::string rate = match[1] == "c1" ? "0.0000" : "1.0000";
            EXPECT_EQ(match[3].str(), rate);
            EXPECT_EQ(match[4].str(), rate);
            ++i;
            // match holds iterators into the printed line, so printed must not be changed inside
            // this loop.
            if (match[1] != "c1") continue;
            ASSERT_LT(i, printed.size());
            EXPECT_EQ(printed[i++], "  term_recall=1.0000\tterm_precision=1.0000\tfalse_fires=0");
            if (!m.alias) continue;
            // Two lines are read below, so the index after the next one must exist as well.
            ASSERT_LT(i + 1, printed.size());
            EXPECT_EQ(printed[i++], "  aliased_WER=0.0000");
            EXPECT_EQ(printed[i++],
                      "  aliased_term_recall=1.0000\taliased_term_precision=1.0000\taliased_false_fires=0");
        }
        EXPECT_EQ(order, expectedOrder);

        // Held by value, because the parsed document is a temporary that ends with this statement.
        // The references taken from summary below stay valid while it lives.
        const auto summary = readJSON(output / "summary.json").asObject();
        const auto& settings = summary.at("settings").asObject();
        // A new setting changes this number and also the 40 in the drift test, which is these 33
        // and seven more.
        EXPECT_EQ(settings.size(), 33u);
        EXPECT_EQ(settings.at("vocabularyApply").asString(), m.mode);
        EXPECT_EQ(settings.at("vocabularyDelivery").asString(),
                  m.bias ? "request-vocabulary+context-keywords" : "none");
        EXPECT_EQ(settings.at("modelPreparationKind").asString(), first ? "download-and-load" : "load");
        EXPECT_EQ(settings.at("iterations").asString(), "2");
        // The companion is named in every mode, even when no terms are delivered. It is not
        // installed because nothing in this test downloads it.
        EXPECT_EQ(settings.at("vocabularyCompanion").asString(), "local.parakeet-ctc-110m-companion");
        EXPECT_EQ(settings.at("vocabularyCompanionState").asString(), "not-installed");
        EXPECT_EQ(settings.at("vocabularyCaseCount").asString(), "1");
        EXPECT_EQ(settings.at("vocabularyTermCount").asString(), "1");
        EXPECT_EQ(settings.at("fixtureLockSource").asString(), "manifest-relative");
        // The digest of "lock\n", the lock file's bytes.
        EXPECT_EQ(settings.at("fixtureLockSHA256").asString(),
                  "d8c9f2728aa278ebcd33ccedf3ad309a866870ad5fb93a03526b4b7655c9e911");
        EXPECT_EQ(settings.at("evidenceClass").asString(), "synthetic-tiny");
        EXPECT_EQ(settings.at("cloudConfigurationApplied").asString(), "false");
        EXPECT_EQ(settings.at("cloudRealtimeDelay").asString(), "low");
        EXPECT_EQ(settings.at("cloudMaximumAudioSeconds").asString(), "7200");
        EXPECT_EQ(settings.at("executableKind").asString(), "development-build");
        EXPECT_FALSE(settings.contains("driftFallback"));
        // Cleared only after the preparation kind has been checked against it.
        first = false;

        const auto& results = summary.at("results").asArray();
        ASSERT_EQ(results.size(), 4u);
        // Results are grouped by case and then by run: indexes 0 and 1 are c1, 2 and 3 are c2, and
        // k % 2 + 1 gives the iterations 1, 2, 1, 2.
        for (std::size_t k = 0; k < results.size(); ++k) {
            const auto& r = results[k].asObject();
            EXPECT_EQ(r.at("caseID").asString(), k < 2 ? "c1" : "c2");
            EXPECT_EQ(r.at("iteration").asDouble(), static_cast<double>(k % 2 + 1));
            EXPECT_EQ(r.at("transcript").asString(), "hola mundo");
            EXPECT_EQ(r.contains("vocabularyScore"), k < 2);
            // Aliased scores need both a vocabulary and an alias mode, so c2 never has them here.
            EXPECT_EQ(r.contains("aliased"), k < 2 && m.alias);
            EXPECT_FALSE(r.contains("error"));
            EXPECT_TRUE(r.contains("wallTime"));
            EXPECT_TRUE(r.contains("productScore"));
        }
        const auto& warnings = summary.at("warnings").asArray();
        // The flags gather over the whole list, so neither the order of the warnings nor
        // additional ones matter.
        bool companionWarning = false, syntheticWarning = false;
        for (const auto& w : warnings) {
            companionWarning |= w.asString().starts_with("Bias terms were delivered, but the Parakeet vocabulary");
            syntheticWarning |= w.asString() ==
                                "Manifest evidence class synthetic-tiny: a synthetic harness check, never release "
                                "evidence.";
        }
        // Terms reached the engine while the companion was missing, so the warning belongs to the
        // bias modes alone.
        EXPECT_EQ(companionWarning, m.bias);
        EXPECT_TRUE(syntheticWarning);
        EXPECT_EQ(summary.at("aggregates").asObject().at("runCount").asDouble(), 4);
        EXPECT_FALSE(summary.contains("costEstimate"));

        const auto table = lines(readFile(output / "results.tsv"));
        // A heading and one line for each of the four case runs.
        ASSERT_EQ(table.size(), 5u);
        EXPECT_TRUE(table[0].starts_with("case\titeration\twer\tproduct_wer\tcer\t"));
        EXPECT_TRUE(table[1].starts_with("c1\t1\t0.00000000\t0.00000000\t0.00000000\t")) << table[1];
        EXPECT_TRUE(table[4].starts_with("c2\t2\t")) << table[4];
    }
}

// The recogniser writes "hola mondo" where the audio says "mundo", a term
// of the vocabulary case: with the vocabulary companion installed, every run
// of that case that the companion rewrites is counted, and only when the
// bias terms reach the engine.
TEST_F(BenchmarkTest, RunsTheVocabularyCompanionRewritesAreCounted) {
    // SetUp has already served "mundo"; this replaces it before anything is installed, so the
    // recogniser's own text is now wrong in one word.
    serveBatchSet("mondo");
    // The companion: letter pieces, and an encoder whose logits for each
    // 1280-sample frame are the frame's first samples.
    constexpr int kClasses = 15;  // "<unk>", "▁", 12 letters and the blank
    const fs::path companion = dir / "companion";
    ossavin::testing::writeCompanionModels(companion, {.classes = kClasses});
    // Names ids 0 to 13 and leaves out the last class, the blank. The letters themselves come from
    // tokenizer.json, whose ids are the class numbers scripted into the audio further down.
    std::map<int, std::string> table;
    for (int id = 0; id < kClasses - 1; ++id) table[id] = "p" + std::to_string(id);
    ossavin::testing::writeTokenTable(companion, table);
    ossavin::testing::writeText(companion / "tokenizer.json", R"({
  "model": {"type": "BPE",
            "vocab": {"<unk>": 0, "▁": 1, "h": 2, "o": 3, "l": 4, "a": 5, "m": 6, "u": 7, "n": 8, "d": 9,
                      "v": 10, "t": 11, "r": 12, "i": 13},
            "merges": []},
  "added_tokens": []
})");
    const auto descriptor = *VantorilModels::companion(VantorilModels::parakeetVocabularyCompanion);
    hub.addFile(descriptor.repository, descriptor.sourceRevision, "README.md", test_support::bytesFile("readme"));
    hub.addLocalFolder(descriptor.repository, descriptor.sourceRevision, "", companion.string());
    auto env = environment();
    env["REGISTRY_URL"] = hub.baseUrl();
    // Installs the companion into the same data folder that the benchmark runs use, which is why
    // they later report it as "ready".
    const auto download = testing::runCli({"download", "--model", VantorilModels::parakeetVocabularyCompanion.rawValue},
                                          {env, dir.path()});
    ASSERT_EQ(download.status, 0) << download.err;

    // 3.2 s (longer than the engine trims) of 40 companion frames: blank
    // throughout, but "▁mundo" clearly from the frame where the recogniser
    // puts its second word. Loud frames are speech to the recogniser too.
    std::vector<float> heard(40 * ossavin::testing::companionFrameSamples, 0.0f);
    // One class stands out at 8 and the rest are 0, so the frame's best class is beyond doubt. The
    // argument must be below kClasses, as it is used as an index.
    const auto logits = [&](int loud) {
        std::vector<float> frame(kClasses, 0.0f);
        frame[static_cast<std::size_t>(loud)] = 8.0f;
        return frame;
    };
    // The blank pass covers all 40 frames and has to come first, because the word is then scripted
    // over some of them.
    for (int frame = 0; frame < 40; ++frame) ossavin::testing::scriptFrame(heard, 0, frame, logits(kClasses - 1));
    int frame = 3;
    // Spells "▁", m, u, n, d, o by vocabulary id, one piece to a frame, on frames 3 to 8.
    for (const int piece : {1, 6, 7, 8, 9, 3}) ossavin::testing::scriptFrame(heard, 0, frame++, logits(piece));
    // Float samples: the logits are larger than 16-bit audio holds.
    writeWav(dir / "set" / "audio" / "heard.wav", heard, platform::AudioEncoding::float32);

    // Both cases use the same audio, so any difference between their transcripts comes from the
    // vocabulary.
    const std::string text =
        manifest(vocabularyCase("c1", "audio/heard.wav") + "," + plainCase("c2", "audio/heard.wav"));
    // Two rescored runs are the two iterations of c1. With "none" the terms never reach the
    // engine, so the installed companion changes nothing and "mondo" stays.
    const struct {
        std::string mode;
        std::string rescoredRuns;
        std::string vocabularyTranscript;
    } modes[] = {{"bias", "2", "hola mundo"}, {"both", "2", "hola mundo"}, {"none", "0", "hola mondo"}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        const fs::path output = dir / ("out-" + m.mode);
        const auto result = benchmark(
            text, {"--model", kParakeet, "--runs", "2", "--vocabulary-apply", m.mode, "--output", output.string()});
        ASSERT_EQ(result.status, 0) << result.err;
        const auto summary = readJSON(output / "summary.json").asObject();
        const auto& settings = summary.at("settings").asObject();
        // The state tells whether the companion could be used, not whether it was, so it is
        // "ready" for "none" too.
        EXPECT_EQ(settings.at("vocabularyCompanionState").asString(), "ready");
        EXPECT_EQ(settings.at("vocabularyRescoredRunCount").asString(), m.rescoredRuns);
        const auto& results = summary.at("results").asArray();
        ASSERT_EQ(results.size(), 4u);
        for (std::size_t k = 0; k < results.size(); ++k) {
            // The case without vocabulary keeps what the recogniser wrote.
            EXPECT_EQ(results[k].asObject().at("transcript").asString(), k < 2 ? m.vocabularyTranscript : "hola mondo")
                << k;
        }
    }
}

TEST_F(BenchmarkTest, ManifestMistakesAreFoundBeforeAnyModelWork) {
    // The first entry puts the fault in the second case, so the whole manifest has to be checked
    // before the first case is run. An empty error means that only the "error: " prefix is fixed.
    const struct {
        std::string name;
        std::string manifest;
        std::string error;
    } cases[] = {
        {"second case's audio missing", manifest(vocabularyCase("c1") + "," + plainCase("c2", "audio/gone.wav")),
         "File does not exist: " + (dir / "set" / "audio" / "gone.wav").string()},
        {"a reference missing", manifest(plainCase("c1") + "," + vocabularyCase("c2", "audio/hola.wav", "none.txt")),
         "File does not exist: " + (dir / "set" / "none.txt").string()},
        {"normalization in other letter case", manifest(plainCase("c1"), "Vantoril-nfkd-word-v1"),
         "Unsupported normalization: Vantoril-nfkd-word-v1"},
        {"not a manifest", "{\"schemaVersion\": 1}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = benchmark(c.manifest, {"--model", kParakeet, "--output", (dir / "never").string()});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        ASSERT_TRUE(result.err.starts_with("error: ")) << result.err;
        if (!c.error.empty()) {
            EXPECT_EQ(result.err, "error: " + c.error + "\n");
        }
        // A refused manifest must not leave an output folder behind either.
        EXPECT_FALSE(fs::exists(dir / "never"));
        // Nothing was downloaded: the model was never prepared.
        EXPECT_FALSE(parakeetInstalled());
    }
}

TEST_F(BenchmarkTest, AFailedCaseRunIsRecordedAndTheRunGoesOn) {
    // The file exists, so it passes the manifest check and fails only when the case is run.
    writeText("set/audio/broken.wav", "not audio at all");
    const fs::path output = dir / "out";
    // The broken case comes first, so a good row for c1 proves that the run went on after the
    // failure.
    const auto result = benchmark(manifest(plainCase("bad", "audio/broken.wav") + "," + vocabularyCase("c1")),
                                  {"--model", kParakeet, "--runs", "1", "--output", output.string()});
    // Failed case runs do not change the exit status; they are reported in the rows and the
    // summary.
    ASSERT_EQ(result.status, 0) << result.err;
    const auto printed = lines(result.out);
    // The error line, c1's row with its term line, and the artifacts line. Without
    // --vocabulary-apply there are no aliased lines.
    ASSERT_EQ(printed.size(), 4u) << result.out;
    EXPECT_TRUE(printed[0].starts_with("bad\trun=1\tERROR=")) << printed[0];
    EXPECT_TRUE(printed[1].starts_with("c1\trun=1\tWER=0.0000")) << printed[1];

    const auto summary = readJSON(output / "summary.json").asObject();
    const auto& failed = summary.at("results").asArray()[0].asObject();
    // A failed run still has a full record, with an empty transcript and zero metrics, so readers
    // find the same keys there.
    EXPECT_EQ(failed.at("transcript").asString(), "");
    EXPECT_EQ(failed.at("metrics").asObject().at("modelLoadTime").asDouble(), 0);
    EXPECT_EQ(failed.at("metrics").asObject().at("audioDuration").asDouble(), 0);
    EXPECT_FALSE(failed.contains("segments"));
    EXPECT_EQ(summary.at("aggregates").asObject().at("failureCount").asDouble(), 1);
    const auto& warnings = summary.at("warnings").asArray();
    EXPECT_EQ(warnings.back().asString(),
              "1 case runs failed; failed speech cases count as empty hypotheses for WER and term recall.");
    const auto table = lines(readFile(output / "results.tsv"));
    ASSERT_EQ(table.size(), 3u);
    // The failed run's last column is filled, so its line does not end in a tab.
    EXPECT_FALSE(table[1].ends_with("\t")) << table[1];

    // An execution the model cannot honour fails every run with the same
    // message, and the summary still holds them all.
    const fs::path streamed = dir / "streamed";
    const auto refused = benchmark(manifest(plainCase("c1")), {"--model", kParakeet, "--runs", "2", "--execution",
                                                               "streaming", "--output", streamed.string()});
    ASSERT_EQ(refused.status, 0) << refused.err;
    EXPECT_EQ(refused.out,
              "c1\trun=1\tERROR=The selected model does not support streaming execution.\n"
              "c1\trun=2\tERROR=The selected model does not support streaming execution.\n"
              "Artifacts: " +
                  streamed.string() + "\n");
    const auto aggregates = readJSON(streamed / "summary.json").asObject().at("aggregates").asObject();
    // Compared with each other, so the check says that every run failed, whatever their number.
    EXPECT_EQ(aggregates.at("failureCount").asDouble(), aggregates.at("runCount").asDouble());
}

TEST_F(BenchmarkTest, AStreamingOnlyModelIsReplayedAndTheDriftTallyIsRecorded) {
    const std::string unified = VantorilModels::parakeetUnifiedEnglish320.rawValue;
    // The default folder under the working directory, named by time and model.
    const auto result = benchmark(manifest(plainCase("c1")), {"--model", unified, "--runs", "1", "--drift-fallback",
                                                              "app", "--vocabulary-apply", "none"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto printed = lines(result.out);
    // One row and the artifacts line: the case has no vocabulary, so no term line follows.
    ASSERT_EQ(printed.size(), 2u) << result.out;
    // The rate is left open, as this test is about the replay and the tally and not about the
    // words recognised.
    EXPECT_TRUE(printed[0].starts_with("c1\trun=1\tWER=")) << printed[0];
    const std::string prefix = "Artifacts: " + (dir / "Benchmarks" / "Results").string() + "/";
    ASSERT_TRUE(printed[1].starts_with(prefix)) << printed[1];
    // The whole rest of the line must match, so the folder sits directly under the prefix: eight
    // digits, six digits and the model id with dashes only.
    EXPECT_TRUE(
        std::regex_match(printed[1].substr(prefix.size()), std::regex(R"(\d{8}_\d{6}_local-parakeet-unified-en-320)")))
        << printed[1];
    const auto summary = readJSON(printed[1].substr(std::string("Artifacts: ").size()) + "/summary.json").asObject();
    const auto& settings = summary.at("settings").asObject();
    // The run's 33 and the tally's seven; no fallback models for a model
    // other than the Spanish batch model.
    EXPECT_EQ(settings.size(), 40u);
    EXPECT_EQ(settings.at("streamingReplay").asString(), "accelerated");
    // Nothing was prepared for the fallback, so the time is a plain zero and can be compared as
    // text.
    EXPECT_EQ(settings.at("driftFallbackPreparationSeconds").asString(), "0.000000");
    EXPECT_EQ(settings.at("driftFallbackSwappedCount").asString(), "0");
    // This model has no companion at all, which is reported differently from one that is merely
    // not installed.
    EXPECT_EQ(settings.at("vocabularyCompanion").asString(), "none");
    EXPECT_EQ(settings.at("vocabularyCompanionState").asString(), "not-applicable");
    EXPECT_EQ(settings.at("fixtureLockSource").asString(), "manifest-relative");
    const auto& metrics = summary.at("results").asArray()[0].asObject().at("metrics").asObject();
    // A failed run would record 0 here, so this shows that the audio was really read and replayed.
    EXPECT_GT(metrics.at("audioDuration").asDouble(), 0.5);
}

TEST_F(BenchmarkTest, OptionsAreCheckedInOrderBeforeAnyWork) {
    // A valid manifest, so the cases that use it get past that check and reach the option under
    // test.
    writeText("set/manifest.json", manifest(plainCase("c1")));
    const std::string m = (dir / "set" / "manifest.json").string();
    // The second entry lacks a model as well, yet the missing manifest is reported, which fixes
    // that order. From the fourth on, each entry has a single bad value. Mode names are
    // case-sensitive: "Batch" and "App" are refused.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"benchmark"}, "benchmark requires --manifest PATH"},
        {{"benchmark", "--manifest", "nowhere.json"}, "File does not exist: " + (dir / "nowhere.json").string()},
        {{"benchmark", "--manifest", m}, "Missing --model ID"},
        {{"benchmark", "--manifest", m, "--model", "bogus"}, "Invalid value for --model: bogus"},
        {{"benchmark", "--manifest", m, "-m", kParakeet, "--runs", "21"}, "Invalid value for --runs: 21"},
        {{"benchmark", "--manifest", m, "-m", kParakeet, "--replay", "fast"}, "Invalid value for --replay: fast"},
        {{"benchmark", "--manifest", m, "-m", kParakeet, "--execution", "Batch"},
         "Invalid value for --execution: Batch"},
        {{"benchmark", "--manifest", m, "-m", kParakeet, "--vocabulary-apply", "all"},
         "Invalid value for --vocabulary-apply: all"},
        {{"benchmark", "--manifest", m, "-m", kParakeet, "--drift-fallback", "App"},
         "Invalid value for --drift-fallback: App"},
        {{"benchmark", "--manifest", m, "-m", kParakeet, "--cloud-limit-minutes", "0"},
         "Invalid value for --cloud-limit-minutes: 0"},
    };
    for (const auto& c : cases) {
        // Called directly, since the benchmark() helper would always add a manifest.
        const auto result = testing::runCli(c.args, {environment(), dir.path()});
        EXPECT_EQ(result.status, 2) << c.error;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "error: " + c.error + "\n");
    }
    // Checked once at the end, which covers all the cases: none of them named an output folder, so
    // a run that got going would have used this default one.
    EXPECT_FALSE(fs::exists(dir / "Benchmarks"));
}

}  // namespace
}  // namespace vantoril::cli
