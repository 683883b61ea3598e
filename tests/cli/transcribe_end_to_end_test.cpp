// transcribe end to end: espeak-ng speech in a WAV file, the tool run as a
// process, the model installed on demand from the loopback hub. The batch
// Parakeet v3 model set answers "hola mundo" for speech; the tiny Unified
// set hears each spoken word as one "word" token, through a streaming-only
// model replayed in 100 ms chunks.

#include <gtest/gtest.h>
#include <signal.h>

#include "base/json/json.h"
#include "cli/cli_test_fixture.h"
#include "core/catalog/vantoril_models.h"
#include "ossavin/asr/tdt_fixture.h"
#include "ossavin/download/repo.h"
#include "ossavin/unified/unified_fixture.h"
#include "platform/audio/audio_file_writer.h"
#include "support/common/poll.h"
#include "support/hub_server/hub_server.h"

namespace vantoril::cli {
namespace {

namespace fs = std::filesystem;
using core::VantorilModels;

// Runs the tool's transcribe command as a real process on synthesized speech, from the download of
// the model to the printed result. The suite makes the speech once; each test then builds two
// small model sets, offers them on its own hub and writes the WAV files, and the command installs
// the model it needs from there. The model sets give known words, so the text can be checked
// without real models. The last test stops a run midway and looks at what it leaves behind.
constexpr int kBlank = 8192;

// Counts places where "word" occurs, also inside longer words. The text can't overlap itself, so
// moving on by one character never counts a place twice.
std::size_t wordCount(const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = text.find("word"); at != std::string::npos; at = text.find("word", at + 1)) ++n;
    return n;
}

class TranscribeEndToEndTest : public testing::CliTest {
protected:
    // Speech synthesis starts outside programs, so it is done once for the suite. The samples are
    // only read afterwards, which lets the tests share them.
    static void SetUpTestSuite() {
        speech_ = new std::vector<float>(ossavin::testing::spokenWords({"hello", "there", "general", "speech"}));
        // Speech from the first instant: the batch set's script sits in its first frames.
        spanish_ = new std::vector<float>(ossavin::testing::spokenWords({"hola", "mundo"}, 0.3, 0.0));
    }
    static void TearDownTestSuite() {
        delete speech_;
        delete spanish_;
    }

    test_support::HubServer hub;
    fs::path audio;
    fs::path spanishAudio;

    void SetUp() override {
        // An empty vector is the sign that synthesis wasn't possible. Skipping in SetUp keeps the
        // test body from running without its hub and files.
        if (speech_->empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
        ossavin::testing::TdtFixtureOptions options;
        options.tokenIds = {10, 11, kBlank};
        options.blankId = kBlank;
        options.encoderHidden = 1024;
        ossavin::testing::ScriptedEncoder words(options, 188);
        // The two steps yield the tokens 10 and 11, which the vocabulary below turns into words.
        // U+2581 marks the start of a word in that vocabulary and shows up as a space, and the one
        // at the very front is dropped: "hola mundo".
        words.set(2, kBlank, 10, 1).set(3, 10, 11, 1);
        ossavin::testing::writeModelSet(dir / "tdt", options, words, {{10, "\u2581hola"}, {11, "\u2581mundo"}});
        // The path and revision come from the same constants the program has, not from literals,
        // so the hub follows when they change.
        hub.addLocalFolder(ossavin::remotePath(ossavin::Repo::parakeetV3), VantorilModels::parakeetV3CoreMLRevision, "",
                           (dir / "tdt").string());
        ossavin::testing::writeUnifiedModelSet(dir / "unified", {{ossavin::UnifiedConfig::standard(70, 2, 2)}});
        hub.addLocalFolder(ossavin::remotePath(ossavin::Repo::parakeetUnified), VantorilModels::unifiedCoreMLRevision,
                           "", (dir / "unified").string());

        audio = dir / "speech.wav";
        writeWav(audio, *speech_);
        spanishAudio = dir / "spanish.wav";
        writeWav(spanishAudio, *spanish_);
    }

    // The samples go out as one channel at 16000 Hz, so the length in seconds is the sample count
    // divided by 16000; the duration check relies on that.
    static void writeWav(const fs::path& file, const std::vector<float>& samples) {
        platform::AudioFileWriter writer(file, platform::AudioContainer::wav, platform::AudioEncoding::pcm16, 16000, 1);
        writer.writeInterleaved(samples.data(), samples.size());
        // Closing finishes the file before the tool opens it.
        writer.close();
    }

    testing::CliResult transcribe(std::vector<std::string> args, const fs::path& file) const {
        auto env = environment();
        // Points the download at the loopback hub, so no run needs the public one.
        env["REGISTRY_URL"] = hub.baseUrl();
        // The command and the file go in front, so a test passes only its options.
        args.insert(args.begin(), {"transcribe", file.string()});
        return testing::runCli(args, {env});
    }

    static inline std::vector<float>* speech_ = nullptr;
    static inline std::vector<float>* spanish_ = nullptr;
};

// The first run shows the plain text form, with the words and one line feed on standard output.
// The second asks for JSON and gives the model by the short option.
TEST_F(TranscribeEndToEndTest, ABatchModelTranscribesTheWholeFileAsTextOrJSON) {
    const std::string model = VantorilModels::parakeetTDTSpanishBatch.rawValue;
    const auto text = transcribe({"--model", model, "--language", "es"}, spanishAudio);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "hola mundo\n");

    const auto json = transcribe({"-m", model, "--json", "--drift-fallback", "off", "--prompt", "a/b"}, spanishAudio);
    ASSERT_EQ(json.status, 0) << json.err;
    // With --json nothing at all goes to standard error on success, so progress lines must not
    // appear there.
    EXPECT_EQ(json.err, "");
    const auto object = base::json::parse(json.out).asObject();
    std::vector<std::string> keys;
    for (const auto& [key, value] : object) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"detectedLanguages", "metrics", "modelID", "rawText", "segments", "text",
                                              "words"}));
    EXPECT_EQ(object.at("text").asString(), "hola mundo");
    EXPECT_EQ(object.at("modelID").asString(), model);
    // The tolerance of 0.01 s is 160 samples at 16000 Hz.
    EXPECT_NEAR(object.at("metrics").asObject().at("audioDuration").asDouble(),
                static_cast<double>(spanish_->size()) / 16000, 0.01);
    // The parsed object can't show the layout, so the raw text is checked for its indentation and
    // first key.
    EXPECT_TRUE(json.out.starts_with("{\n  \"detectedLanguages\" : ")) << json.out;
}

TEST_F(TranscribeEndToEndTest, AStreamingOnlyModelHearsTheFileReplayedInChunks) {
    const auto result = transcribe(
        {"--model", VantorilModels::parakeetUnifiedEnglish320.rawValue, "--replay", "accelerated", "--language", "en"},
        audio);
    ASSERT_EQ(result.status, 0) << result.err;
    // Four words were spoken and each is heard as one "word", so a lost or doubled chunk at a word
    // would show in the count.
    EXPECT_EQ(wordCount(result.out), 4u) << result.out;
    EXPECT_TRUE(result.out.ends_with("\n"));

    // The result record of the session, with the languages left to the model.
    const auto json = transcribe(
        {"--model", VantorilModels::parakeetUnifiedEnglish320.rawValue, "--replay", "accelerated", "--json"}, audio);
    ASSERT_EQ(json.status, 0) << json.err;
    const auto object = base::json::parse(json.out).asObject();
    EXPECT_EQ(wordCount(object.at("text").asString()), 4u);
    EXPECT_EQ(object.at("modelID").asString(), VantorilModels::parakeetUnifiedEnglish320.rawValue);
}

TEST_F(TranscribeEndToEndTest, InterruptStopsARealtimeReplayAndLeavesNoTemporaryFile) {
    // The transcribe helper returns only after the process has ended, so this test starts the
    // process itself to be able to signal it.
    auto env = environment();
    env["REGISTRY_URL"] = hub.baseUrl();
    const std::string model = VantorilModels::parakeetUnifiedEnglish320.rawValue;
    // Realtime replay waits 100 ms after every chunk, so the run lasts at
    // least as long as the speech; the interrupt comes once the model is in.
    testing::CliProcess process({"transcribe", audio.string(), "--model", model}, {env});
    const fs::path receipts = dir / "data" / "Vantoril" / "Models" / "parakeet-unified-en-0.6b" / ".vantoril-receipts";
    // A receipt in this folder is the sign that the model has been fetched. The folder can exist
    // before it holds one, so both are checked, and in this order, because is_empty throws for a
    // missing path.
    ASSERT_TRUE(test_support::pollUntil([&] { return fs::exists(receipts) && !fs::is_empty(receipts); },
                                        std::chrono::seconds(60)));
    process.signal(SIGINT);
    const auto result = process.wait();
    // The tool has to catch the signal and exit by itself with its ordinary error status, with no
    // partial transcript on standard output.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    ASSERT_TRUE(result.err.ends_with("\n"));
    // The search starts before the final line feed, or it would find that one. For "a\nerror:
    // x\n", 11 characters, it starts at 9, finds the line feed at 1 and takes the text from 2.
    // With a single line nothing is found, and npos + 1 is 0, the start of the text.
    const auto lastLine = result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1);
    EXPECT_TRUE(lastLine.starts_with("error: ")) << result.err;
    std::vector<fs::path> left;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "tmp")) left.push_back(entry.path());
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace vantoril::cli
