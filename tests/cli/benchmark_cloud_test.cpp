// benchmark of a priced cloud model through the real executable against a
// loopback transcription service: the cost column of each case run, the
// provider usage columns, a failed request costing nothing, and the cloud
// address the environment may name.

#include <gtest/gtest.h>

#include <atomic>

#include "base/json/json.h"
#include "cli/cli_test_fixture.h"
#include "core/catalog/vantoril_models.h"
#include "platform/audio/audio_file_writer.h"
#include "support/cloud_server/cloud_server.h"

namespace vantoril::cli {
namespace {

namespace fs = std::filesystem;
using test_support::CloudReply;
using test_support::CloudRequest;

// Returns one part more than there are separators, so text that ends with a separator yields an
// empty last part: "a\nb\n" gives "a", "b" and "". The part counts asserted below include that
// empty tail.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // end has no initial value because the condition assigns it before anything reads it. The step
    // moves start one past the separator, so two separators in a row give an empty part instead of
    // being merged.
    for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    // The rest after the last separator is added even when it is empty, so the result holds at
    // least one part.
    parts.push_back(text.substr(start));
    return parts;
}

// Gives each test its own server, a one-case benchmark set on disk and a scripted service, so the
// request counts start from zero. The tests run the executable with cloudEnvironment, which points
// it at a chosen base address, then compare its output and files with what the server saw.
class BenchmarkCloudTest : public testing::CliTest {
protected:
    test_support::CloudServer server;
    // Counts the requests the default responder treats as transcriptions. A model list request
    // returns before the increment, so it leaves the count alone.
    std::atomic<int> transcriptions{0};

    BenchmarkCloudTest() {
        // 2 s of a quiet tone; the service, not the audio, decides the text.
        fs::create_directories(dir / "set");
        // The format fixes the length: 32000 samples on one channel at 16000 a second make 2 s.
        platform::AudioFileWriter writer(dir / "set" / "a.wav", platform::AudioContainer::wav,
                                         platform::AudioEncoding::pcm16, 16000, 1);
        std::vector<float> samples(32000);
        // A square wave: i / 20 grows by one each 20 samples, so samples 0 to 19 are 0, samples 20
        // to 39 are 0.1, and so on. One period is 40 samples, which is 400 Hz at this rate.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * static_cast<float>((i / 20) % 2);
        writer.writeInterleaved(samples.data(), samples.size());
        // The writer is closed here, before any test starts the executable that opens the file by
        // its path.
        writer.close();
        writeText("set/a.txt", "hola mundo\n");
        // The case names its files relative to the manifest's own folder. With a single case, the
        // number of runs alone decides how many results a benchmark gives.
        writeText("set/manifest.json",
                  R"({"schemaVersion": 1, "name": "cloud", "normalization": "vantoril-nfkd-word-v1", "cases": [
                      {"id": "c1", "audioPath": "a.wav", "referencePath": "a.txt", "languages": ["es"], "kind": "short"}]})");
        // The first transcription is billed by duration; every later one is refused.
        server.setResponder([this](const CloudRequest& request) {
            // Answered apart from transcriptions, so a model lookup does not use up the one
            // successful reply.
            if (request.path == "/v1/models") return CloudReply::json(R"({"data":[]})");
            // The old value is compared, so the first request sees 0 and succeeds while the second
            // sees 1 and falls through to the refusal. The reply reports 6 seconds although the
            // file lasts 2, which lets the cost show which length was priced: 6 s gives 0.00045
            // USD, 2 s would give 0.00015.
            if (transcriptions++ == 0)
                return CloudReply::json(R"({"text":"hola mundo","usage":{"type":"duration","seconds":6}})");
            return CloudReply::json(R"({"error":{"message":"quota exceeded"}})", 400);
        });
    }

    // Starts from the fixture's environment and adds the key and the base address. The address
    // goes in unchecked, so a test can pass one the executable must refuse.
    std::map<std::string, std::string> cloudEnvironment(const std::string& base) const {
        auto env = environment();
        env["OPENAI_API_KEY"] = "sk-test-0123456789";
        env["VANTORIL_OPENAI_BASE_URL"] = base;
        return env;
    }
    // A file that cannot be opened reads as an empty string, so a missing output shows up as a
    // failed comparison in the caller.
    static std::string readFile(const fs::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(BenchmarkCloudTest, EachCaseRunCarriesItsCostAndAFailedRunCostsNothing) {
    const fs::path output = dir / "out";
    // Two runs of the one case take both branches of the responder in order: run 1 is transcribed
    // and billed, run 2 is refused.
    const auto result = testing::runCli({"benchmark", "--manifest", (dir / "set" / "manifest.json").string(), "--model",
                                         core::VantorilModels::openAITranscribe.rawValue, "--runs", "2", "--output",
                                         output.string(), "--realtime-delay", "high"},
                                        {cloudEnvironment(server.baseUrl() + "/v1"), dir.path()});
    // The refused run does not fail the command: it ends with status 0 and reports the error in
    // that run's row.
    ASSERT_EQ(result.status, 0) << result.err;
    // Two runs, two requests: the refused one is not sent again.
    EXPECT_EQ(transcriptions.load(), 2);
    const auto rows = split(result.out, '\n');
    // The first two parts are the run rows checked below. If the output ends with a line feed,
    // split counts an empty part for it.
    ASSERT_EQ(rows.size(), 4u) << result.out;
    EXPECT_TRUE(rows[0].starts_with("c1\trun=1\tWER=0.0000\tCER=0.0000\t")) << rows[0];
    EXPECT_TRUE(rows[1].starts_with("c1\trun=2\tERROR=")) << rows[1];
    EXPECT_NE(rows[1].find("quota exceeded"), std::string::npos) << rows[1];

    const auto table = split(readFile(output / "results.tsv"), '\n');
    // The header, two result rows and the empty part after the last line feed.
    ASSERT_EQ(table.size(), 4u);
    const auto header = split(table[0], '\t');
    const auto first = split(table[1], '\t');
    const auto second = split(table[2], '\t');
    // All three rows must be 42 wide, the failed one too, or the fixed indexes below would read
    // the wrong column or past the end. The indexes count from 0, so the cost at 13 is the table's
    // 14th column.
    ASSERT_EQ(header.size(), 42u);
    ASSERT_EQ(first.size(), 42u);
    ASSERT_EQ(second.size(), 42u);
    EXPECT_EQ(header[13], "estimated_cost_usd");
    // 6 reported seconds at 0.0045 USD a minute.
    EXPECT_EQ(first[13], "0.00045000");
    // The usage columns repeat what the service reported, so this is 6 seconds and not the 2
    // seconds of the file.
    EXPECT_EQ(first[14], "duration");
    EXPECT_EQ(first[15], "6.000000");
    // A failed run shows a written zero, not an empty field. Its usage type stays empty because
    // the refusal carried no usage.
    EXPECT_EQ(second[13], "0.00000000");
    EXPECT_EQ(second[14], "");

    const auto summary = base::json::parse(readFile(output / "summary.json")).asObject();
    const auto& settings = summary.at("settings").asObject();
    // The settings are stored as text, so even a yes or no value is compared as a string.
    EXPECT_EQ(settings.at("cloudConfigurationApplied").asString(), "true");
    EXPECT_EQ(settings.at("cloudRealtimeDelay").asString(), "high");
    EXPECT_EQ(settings.at("vocabularyCompanionState").asString(), "not-applicable");
    const auto& cost = summary.at("costEstimate").asObject();
    // The total covers both runs: 0.00045 for the first plus 0 for the refused one. The tolerance
    // allows for floating-point rounding.
    EXPECT_NEAR(cost.at("estimatedUSD").asDouble(), 0.00045, 1e-12);
    // Any position in the list will do, and only the start of the sentence is matched, so other
    // warnings or a longer ending do not break the test.
    bool pricingWarning = false;
    for (const auto& warning : summary.at("warnings").asArray())
        pricingWarning |= warning.asString().starts_with("Estimated cost prefers API-reported token or duration usage");
    EXPECT_TRUE(pricingWarning);
}

TEST_F(BenchmarkCloudTest, ACloudAddressMustKeepTheKeyOffTheNetworkInClear) {
    // Three ways to be refused: plain http to another host, a local host with a scheme that is
    // neither http nor https, and text that is no address at all.
    for (const std::string address : {"http://example.com/v1", "ftp://127.0.0.1/v1", "not a url"}) {
        const auto result = testing::runCli({"benchmark", "--manifest", (dir / "set" / "manifest.json").string(),
                                             "--model", core::VantorilModels::openAITranscribe.rawValue},
                                            {cloudEnvironment(address), dir.path()});
        EXPECT_EQ(result.status, 2);
        // The whole error output is compared, so nothing else may be printed, and the refused
        // address must be repeated as it was given.
        EXPECT_EQ(result.err,
                  "error: VANTORIL_OPENAI_BASE_URL must be an https address, or an http address on this machine: " +
                      address + "\n");
    }
    // The counter misses model list requests, so the server's own record is checked too: it must
    // be empty, which shows that no request of either kind was made.
    EXPECT_EQ(transcriptions.load(), 0);
    EXPECT_TRUE(server.requests().empty());
}

// Every place the run would write is checked before the first paid request:
// a path that cannot take the evidence costs nothing and keeps what is there.
TEST_F(BenchmarkCloudTest, AnOutputPathThatCannotTakeTheEvidenceFailsBeforeAnyRequest) {
    // Both obstacles hold known text, so the end of the test can tell whether a refused run
    // changed them.
    fs::create_directories(dir / "earlier");
    writeText("earlier/summary.json", "earlier evidence");
    writeText("plain-file", "a file");
    const struct {
        std::string output;
        std::string error;
    } cases[] = {
        {(dir / "earlier").string(),
         "The output folder already exists and is not empty: " + (dir / "earlier").string()},
        {(dir / "plain-file").string(), "The output path exists and is not a folder: " + (dir / "plain-file").string()},
        {"", "Invalid value for --output: "},
    };
    for (const auto& c : cases) {
        // Names the output path in any failure message, since all cases share the same assertions.
        SCOPED_TRACE(c.output);
        const auto result =
            testing::runCli({"benchmark", "--manifest", (dir / "set" / "manifest.json").string(), "--model",
                             core::VantorilModels::openAITranscribe.rawValue, "--runs", "1", "--output", c.output},
                            {cloudEnvironment(server.baseUrl() + "/v1"), dir.path()});
        // The command stops with status 2 and prints nothing but the one error line, so no result
        // row appears for a run that never began.
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "error: " + c.error + "\n");
    }
    // Checked once after the loop: the count is never reset, so a single request in any case would
    // show here.
    EXPECT_EQ(transcriptions.load(), 0);
    EXPECT_EQ(readFile(dir / "earlier" / "summary.json"), "earlier evidence");
    EXPECT_EQ(readFile(dir / "plain-file"), "a file");
}

// A transcript and a service message are outside text: their control
// characters never reach the terminal, line feeds and tabs do, and --json
// keeps the exact text as escapes.
TEST_F(BenchmarkCloudTest, OutsideTextReachesTheTerminalWithoutControlCharacters) {
    // Mixes an escape, a bell, a carriage return, a delete and a two-byte control character (C2
    // 9B) with a tab and a line feed that must survive. The literal is cut after \x9B because a
    // hex escape takes in all hex digits that follow, so the "31" would become part of it.
    const std::string hostile =
        "hola\x1b]0;owned\x07 mundo\r\x1b[2K\xC2\x9B"
        "31m\x7f\tfin\nlinea";
    std::atomic<bool> refuse{false};
    // Replaces the fixture's responder, so transcriptions is not counted in this test. The flag
    // lets one responder send the same text first as a transcript and later as an error message.
    server.setResponder([&](const CloudRequest& request) {
        if (request.path == "/v1/models") return CloudReply::json(R"({"data":[]})");
        // encode supplies the surrounding quotes as well as the escapes, which is why the literal
        // has none around the message.
        if (refuse) return CloudReply::json(R"({"error":{"message":)" + base::json::encode(hostile) + "}}", 400);
        return CloudReply::json(R"({"text":)" + base::json::encode(hostile) + "}");
    });
    // No control character but line feed and tab, in any output.
    const auto controls = [](const std::string& text) {
        std::string found;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Read as unsigned: where char is signed, bytes from 0x80 up would be negative and
            // pass the test for below 0x20, so each accented letter would count as a control
            // character.
            const auto c = static_cast<unsigned char>(text[i]);
            // In UTF-8 the controls U+0080 to U+009F are C2 followed by 80 to 9F. A second byte
            // above 9F, as in C2 A0, is an ordinary character. The length is tested first so that
            // a final C2 does not read past the end.
            const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
            // Collects decimal byte values, so a failure names what got through: an escape gives
            // "27 " and a bell "7 ".
            if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || c1) found += std::to_string(c) + " ";
        }
        return found;
    };
    const std::vector<std::string> transcribe = {"transcribe", (dir / "set" / "a.wav").string(),
                                                 "--model",    core::VantorilModels::openAITranscribe.rawValue,
                                                 "--mode",     "verbatim"};
    const auto env = cloudEnvironment(server.baseUrl() + "/v1");

    const auto plain = testing::runCli(transcribe, {env});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(controls(plain.out), "") << plain.out;
    // Only the control characters go. The printable part of the escape sequence stays as harmless
    // text, joined to the word that followed the bell.
    EXPECT_NE(plain.out.find("]0;owned mundo"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("\tfin\nlinea"), std::string::npos) << plain.out;

    auto withJSON = transcribe;
    withJSON.push_back("--json");
    const auto json = testing::runCli(withJSON, {env});
    ASSERT_EQ(json.status, 0) << json.err;
    // The same check fits JSON because its escapes are printable characters. The delete and the
    // two-byte control are escaped as well, although JSON itself does not demand it.
    EXPECT_EQ(controls(json.out), "") << json.out;
    EXPECT_NE(json.out.find(R"(\u001b]0;owned\u0007)"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"(\u009b31m\u007f)"), std::string::npos) << json.out;
    // Parsing turns the escapes back into the exact characters, so a program reading the JSON
    // loses nothing.
    EXPECT_NE(base::json::parse(json.out).asObject().at("text").asString().find("\x1b]0;owned\x07"), std::string::npos);

    // From here on the service answers 400 with the same text as its error message.
    refuse = true;
    const auto refused = testing::runCli(transcribe, {env});
    // A refused transcription fails the whole command with status 2, unlike a refused run inside a
    // benchmark.
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(controls(refused.err), "") << refused.err;
    EXPECT_TRUE(refused.err.starts_with("error: ")) << refused.err;
}

}  // namespace
}  // namespace vantoril::cli
