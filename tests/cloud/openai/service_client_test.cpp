/*
 * Drives OpenAIServiceClient through real HTTP exchanges with an in-process CloudServer and checks
 * both ends: what the client returns or throws, and what the server received. The usual path is to
 * install a responder, call upload or validateCredentials on a newly built client, then inspect
 * the result and the recorded requests. The responder has to be in place before the call, and
 * since recorded requests pile up, loops that count them clear them for each case. Tables of cases
 * cover form fields, error texts, redirects and time limits, while the remaining tests take on
 * size caps, cancellation and plain HTTP.
 */
#include "cloud/openai/service_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <limits>

#include "base/concurrency/task.h"
#include "base/json/coding_error.h"
#include "cloud/openai/speech_error.h"
#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "support/cloud_server/cloud_server.h"
#include "support/common/poll.h"

namespace vantoril::cloud {
namespace {

using core::SpeechLanguage;
using core::VantorilModels;
using test_support::CloudReply;
using test_support::CloudRequest;
using test_support::CloudServer;

// Tests look for this value, or just its "sk-" prefix, in error texts, so it has to be distinctive
// enough not to turn up there by chance.
const std::string kServiceKey = "sk-test-abcdefghijklmnop";

// GoogleTest builds a new fixture for each test, so responders, recorded requests and files never
// carry over from one test to the next. Within a test they do persist.
class ServiceClientTest : public ::testing::Test {
protected:
    CloudServer server;
    std::filesystem::path folder;

    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the pattern has to be a writable array rather
        // than a pointer to a literal.
        char pattern[] = "/tmp/cloud-client-XXXXXX";
        folder = ::mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Builds a new client on each call, aimed at this fixture's server. The "/v1" belongs to the
    // base URL, which is why the recorded paths read "/v1/audio/transcriptions" and "/v1/models".
    // No test here uses the realtime URL.
    OpenAIServiceClient client() const {
        OpenAIConfigurationInput input;
        input.apiBaseURL = server.baseUrl() + "/v1";
        input.realtimeURL = "ws://127.0.0.1:1/v1/realtime";
        input.credentialValidationTimeout = 5;
        return OpenAIServiceClient(OpenAIConfiguration(input), {});
    }

    std::filesystem::path piece(const std::string& name, const std::string& bytes) const {
        const auto path = folder / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed to an upload. Reusing a name replaces the earlier
        // contents.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    static core::TranscriptionRequest request(core::SpeechModelID model, std::vector<SpeechLanguage> languages,
                                              std::optional<core::AppContext> context = std::nullopt) {
        // The source path is only a label and need not exist, because the uploaded bytes come from
        // the separate piece. Its recognisable name lets a test check that it stays out of the
        // request body.
        return core::TranscriptionRequest("/source/My Meeting.m4a", std::move(model), std::move(languages),
                                          core::TranscriptionMode::dictation, std::nullopt, std::move(context));
    }

    // name=value lines of the recorded upload's text parts, and "file" details.
    static std::vector<std::string> fields(const CloudRequest& recorded) {
        std::vector<std::string> out;
        // Parts keep the order in which they were sent, so comparing the whole vector also pins
        // order and repeats. A file part shows its size instead of its bytes: "RIFFdata" becomes
        // "file:audio.wav:audio/wav:8".
        for (const auto& part : test_support::parseMultipart(recorded.body, recorded.header("content-type"))) {
            if (!part.filename.empty()) {
                out.push_back(part.name + ":" + part.filename + ":" + part.contentType + ":" +
                              std::to_string(part.value.size()));
            } else {
                out.push_back(part.name + "=" + part.value);
            }
        }
        return out;
    }
};

TEST_F(ServiceClientTest, UploadSendsTheTranscriptionForm) {
    server.setResponder([](const CloudRequest&) { return CloudReply::json(R"({"text":"hello"})"); });
    core::AppContext context;
    // Three outcomes in one list: the padded keyword is sent trimmed as "Vantoril", the one with
    // angle brackets is left out, and "Ossa" goes through unchanged.
    context.keywords = {" Vantoril ", "bad<tag>", "Ossa"};
    const auto result = client().upload(piece("segment-000.WAV", "RIFFdata"),
                                        request(VantorilModels::openAITranscribe,
                                                {SpeechLanguage::automatic, SpeechLanguage::english,
                                                 SpeechLanguage::chineseSimplified, SpeechLanguage::english},
                                                context),
                                        "a prompt", kServiceKey);
    EXPECT_EQ(result.response.text, "hello");
    // Only a lower bound is checked, since the duration of a local exchange varies from run to
    // run.
    EXPECT_GE(result.processingTime, 0);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, "/v1/audio/transcriptions");
    EXPECT_EQ(sent.header("authorization"), "Bearer " + kServiceKey);
    EXPECT_TRUE(sent.header("content-type").starts_with("multipart/form-data; boundary=Vantoril-"));
    // The piece's own name, "segment-000.WAV", is replaced by a neutral "audio.wav". The automatic
    // language adds no field, while English, given twice, is sent twice: repeats are not merged.
    EXPECT_EQ(fields(sent), (std::vector<std::string>{"model=gpt-transcribe", "file:audio.wav:audio/wav:8",
                                                      "prompt=a prompt", "keywords[]=Vantoril", "keywords[]=Ossa",
                                                      "languages[]=en", "languages[]=zh-cn", "languages[]=en"}));
    EXPECT_EQ(sent.body.find("My Meeting"), std::string::npos);
}

TEST_F(ServiceClientTest, FormFieldsFollowTheModel) {
    server.setResponder([](const CloudRequest&) { return CloudReply::json(R"({"text":""})"); });
    // With the transcription model, an empty prompt adds no field at all. With the diarization
    // model the prompt is dropped, and a language is sent only when exactly one remains after
    // automatic is set aside: automatic plus traditional Chinese gives "language=zh", English plus
    // German gives none. The file names show the extension rule: "p.M4A" is matched regardless of
    // case, and "p" without an extension is sent as WAV.
    const struct {
        const char* name;
        core::SpeechModelID model;
        std::vector<SpeechLanguage> languages;
        std::optional<std::string> prompt;
        const char* file;
        std::vector<std::string> expected;
    } cases[] = {
        {"automatic only, empty prompt",
         VantorilModels::openAITranscribe,
         {SpeechLanguage::automatic},
         "",
         "p.M4A",
         {"model=gpt-transcribe", "file:audio.m4a:audio/mp4:1"}},
        {"diarization with one language",
         VantorilModels::openAIDiarize,
         {SpeechLanguage::automatic, SpeechLanguage::chineseTraditional},
         "ignored",
         "p",
         {"model=gpt-4o-transcribe-diarize", "file:audio.wav:audio/wav:1", "response_format=diarized_json",
          "chunking_strategy=auto", "language=zh"}},
        {"diarization with two languages",
         VantorilModels::openAIDiarize,
         {SpeechLanguage::english, SpeechLanguage::german},
         std::nullopt,
         "p.mp3",
         {"model=gpt-4o-transcribe-diarize", "file:audio.mp3:audio/mpeg:1", "response_format=diarized_json",
          "chunking_strategy=auto"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the second case would see two recorded requests and fail the count below.
        server.clearRequests();
        client().upload(piece(c.file, "x"), request(c.model, c.languages), c.prompt, kServiceKey);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(fields(server.requests()[0]), c.expected);
    }
}

TEST_F(ServiceClientTest, PiecesAreCappedAt25MB) {
    server.setResponder([](const CloudRequest&) { return CloudReply::json(R"({"text":"ok"})"); });
    const auto exact = folder / "exact.wav";
    const auto over = folder / "over.wav";
    // resize_file works only on a file that already exists, so both are created empty first.
    // Growing them fills them with zero bytes, which spares the test from writing 25 MB twice.
    std::ofstream(exact).close();
    std::ofstream(over).close();
    // The cap is decimal and inclusive: 25,000,000 bytes pass and one more is refused. Reading it
    // as 25 MiB (26,214,400) would let the second file through.
    std::filesystem::resize_file(exact, 25'000'000);
    std::filesystem::resize_file(over, 25'000'001);
    const auto req = request(VantorilModels::openAITranscribe, {});

    EXPECT_EQ(client().upload(exact, req, std::nullopt, kServiceKey).response.text, "ok");
    try {
        client().upload(over, req, std::nullopt, kServiceKey);
        FAIL() << "an oversized piece was accepted";
    } catch (const core::SpeechEngineError& error) {
        EXPECT_STREQ(error.what(), "Invalid audio: OpenAI file transcription accepts upload segments up to 25 MB");
    }
    // The one request is the accepted piece, so the oversized one was turned down before anything
    // reached the server.
    EXPECT_EQ(server.requests().size(), 1u);
}

// Every failure names what went wrong without the key, and no answer is retried.
TEST_F(ServiceClientTest, FailuresAreTypedRedactedAndNotRetried) {
    const struct {
        const char* name;
        CloudReply reply;
        std::string expected;
    } cases[] = {
        {"refused key",
         CloudReply::json(R"({"error":{"message":"Incorrect API key provided: )" + kServiceKey + R"("}})", 401),
         "OpenAI transcription failed (HTTP 401): Incorrect API key provided: [redacted]"},
        {"html gateway page",
         [] {
             // This body is not JSON, so there is no message to extract and the expected text
             // falls back to "Unknown response" instead of quoting the page.
             auto reply = CloudReply::json("<html>bad gateway</html>", 502);
             reply.contentType = "text/html";
             return reply;
         }(),
         "OpenAI transcription failed (HTTP 502): Unknown response"},
        {"rate limited", CloudReply::json(R"({"error":{"message":"Rate limit reached"}})", 429),
         "OpenAI transcription failed (HTTP 429): Rate limit reached"},
        {"server error", CloudReply::json(R"({"error":{"message":"boom"}})", 500),
         "OpenAI transcription failed (HTTP 500): boom"},
    };
    const auto file = piece("a.wav", "abc");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        // The responder refers to the loop's current case, so it must be replaced before any
        // request made after the loop. The dropped-connection part below does that first.
        server.setResponder([&](const CloudRequest&) { return c.reply; });
        // The upload and the credential check share one error format, so the same expected text
        // serves for both, including the word "transcription".
        for (int operation = 0; operation < 2; ++operation) {
            try {
                if (operation == 0) {
                    client().upload(file, request(VantorilModels::openAITranscribe, {}), std::nullopt, kServiceKey);
                } else {
                    client().validateCredentials(kServiceKey);
                }
                FAIL() << "no error";
            } catch (const OpenAISpeechError& error) {
                EXPECT_EQ(error.kind(), OpenAISpeechError::Kind::http);
                EXPECT_EQ(error.what(), c.expected);
            }
        }
        // One request from the upload and one from the check. A retry of either would raise the
        // count to three or more.
        EXPECT_EQ(server.requests().size(), 2u);
    }

    // A dropped connection yields no HTTP status, so the error is of the transport kind. Only the
    // start of its text is fixed here; the rest is checked just for the key.
    server.setResponder([](const CloudRequest&) { return CloudReply::drop(); });
    try {
        client().upload(file, request(VantorilModels::openAITranscribe, {}), std::nullopt, kServiceKey);
        FAIL() << "no error";
    } catch (const OpenAISpeechError& error) {
        EXPECT_EQ(error.kind(), OpenAISpeechError::Kind::transport);
        EXPECT_TRUE(std::string(error.what()).starts_with("OpenAI file transcription transport failed: "))
            << error.what();
        EXPECT_EQ(std::string(error.what()).find(kServiceKey), std::string::npos);
    }
}

// Every text of an error and of the errors it wraps, one after the other.
std::string chainText(std::exception_ptr error) {
    std::string text;
    // The depth limit ends the walk even if a chain of causes loops back on itself. A null cause
    // ends it earlier.
    for (int depth = 0; error && depth < 16; ++depth) {
        try {
            std::rethrow_exception(error);
        } catch (const base::Error& e) {
            text += std::string(e.what()) + "\n";
            // The handled exception stays alive until this handler ends, so the pointer that led
            // to it can be overwritten while e is still in use. Only base::Error offers a cause;
            // any other standard exception is the last link.
            error = e.cause();
        } catch (const std::exception& e) {
            text += std::string(e.what()) + "\n";
            error = nullptr;
        }
    }
    return text;
}

// An answer that is not the JSON we expect may echo the key (a proxy's debug
// page, a broken server): no error text quotes it.
TEST_F(ServiceClientTest, BrokenAnswersAreNeverQuoted) {
    // Each body makes decoding fail at a different point with the key close by: inside an open
    // string, as a bare token, after a complete object, or past a bad escape. The last one is
    // valid JSON whose "text" is an object instead of a string.
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"unterminated string", R"({"text":")" + kServiceKey},
        {"bare word", R"({"text": )" + kServiceKey + "}"},
        {"plain text", "upstream said: " + kServiceKey},
        {"trailing text", R"({"text":"ok"} )" + kServiceKey},
        {"invalid escape", R"({"text":"\q)" + kServiceKey + R"("})"},
        {"wrong type", R"({"text":{"key":")" + kServiceKey + R"("}})"},
    };
    const auto file = piece("a.wav", "abc");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setResponder([&](const CloudRequest&) { return CloudReply::json(c.body); });
        std::exception_ptr error;
        try {
            client().upload(file, request(VantorilModels::openAITranscribe, {}), std::nullopt, kServiceKey);
        } catch (const base::json::DecodingError&) {
            // Only a decoding error is captured. Any other exception type leaves the test body and
            // fails the test.
            error = std::current_exception();
        }
        ASSERT_TRUE(error) << "no decoding error";
        const std::string text = chainText(error);
        // Searching for the prefix instead of the whole key also catches an excerpt that was cut
        // short. "upstream" does the same for the text around the key in the plain-text case.
        EXPECT_EQ(text.find("sk-"), std::string::npos) << text;
        EXPECT_EQ(text.find("upstream"), std::string::npos) << text;
    }
}

// A redirect would carry the user's audio to whoever the Location names.
TEST_F(ServiceClientTest, UploadsAreNotRedirectedToAnotherOrigin) {
    // A second server listening at the same time has a base URL of its own, which makes it a
    // different origin from the fixture's server.
    CloudServer elsewhere;
    elsewhere.setResponder([](const CloudRequest&) { return CloudReply::json(R"({"text":"from elsewhere"})"); });
    // 307 and 308 tell a client to repeat the POST with its body, whereas many clients follow a
    // 302 with a GET. All three are refused across origins, and the last case shows that a
    // redirect within the origin is still followed.
    const struct {
        const char* name;
        int status;
        bool sameOrigin;
    } cases[] = {
        {"302 to another origin", 302, false},
        {"307 to another origin", 307, false},
        {"308 to another origin", 308, false},
        {"307 on the same origin", 307, true},
    };
    const auto file = piece("a.wav", "secret audio");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        elsewhere.clearRequests();
        const std::string target =
            (c.sameOrigin ? server.baseUrl() + "/v1/moved" : elsewhere.baseUrl() + "/v1/audio/transcriptions");
        server.setResponder([&](const CloudRequest& r) {
            // This check has to come before the redirect: otherwise the followed request would be
            // redirected to the same place again and never get an answer.
            if (r.path == "/v1/moved") return CloudReply::json(R"({"text":"moved here"})");
            CloudReply reply = CloudReply::json("", c.status);
            reply.headers["Location"] = target;
            return reply;
        });
        try {
            const auto result =
                client().upload(file, request(VantorilModels::openAITranscribe, {}), std::nullopt, kServiceKey);
            // Either outcome can be right, so each branch checks that it belongs to the case: a
            // result is valid only on the same origin, an error only across origins.
            EXPECT_TRUE(c.sameOrigin) << "accepted " << result.response.text;
            EXPECT_EQ(result.response.text, "moved here");
        } catch (const OpenAISpeechError& error) {
            EXPECT_FALSE(c.sameOrigin) << error.what();
            EXPECT_EQ(error.kind(), OpenAISpeechError::Kind::transport);
            EXPECT_NE(std::string(error.what()).find("redirected the request to another site"), std::string::npos)
                << error.what();
        }
        EXPECT_TRUE(elsewhere.requests().empty()) << "the audio reached another origin";
    }
}

// However steadily an answer trickles in, one exchange ends within the hour.
TEST_F(ServiceClientTest, EveryExchangeHasAnOverallTimeLimit) {
    // Zero, negative, infinite and larger values all become 3600 seconds, while a shorter limit
    // such as 30 is kept. No request is sent; the test only reads back the session settings the
    // client ended up with.
    const struct {
        double given;
        double used;
    } cases[] = {{0, 3600}, {-1, 3600}, {7200, 3600}, {std::numeric_limits<double>::infinity(), 3600}, {30, 30}};
    for (const auto& c : cases) {
        platform::HttpSessionConfig session;
        session.resourceTimeout = c.given;
        OpenAIConfigurationInput input;
        input.apiBaseURL = server.baseUrl() + "/v1";
        EXPECT_EQ(OpenAIServiceClient(OpenAIConfiguration(input), session).session().resourceTimeout, c.used)
            << c.given;
    }
}

TEST_F(ServiceClientTest, CredentialCheckListsModelsWithTheKey) {
    server.setResponder([](const CloudRequest&) { return CloudReply::json(R"({"data":[]})"); });
    // An empty model list still counts as success: the call passes by not throwing, whatever the
    // list holds.
    client().validateCredentials(kServiceKey);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/v1/models");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + kServiceKey);
}

// A check or an upload stopped while the server has not answered ends as a
// cancellation, never as a failed transport.
TEST_F(ServiceClientTest, AStoppedExchangeIsACancellationNotATransportFailure) {
    // The held replies are let go however the test ends: a failed assertion
    // must not leave the server's threads waiting for ever.
    auto release = std::make_shared<std::atomic<bool>>(false);
    // As a local, this guard is destroyed before the fixture's server, so the waiting replies are
    // released before the server shuts down. The responder holds its own copy of the shared
    // pointer, so the flag outlives this function.
    struct Release {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Release() { *flag = true; }
    } releaseOnExit{release};
    server.setResponder([release](const CloudRequest&) {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return CloudReply::json(R"({"data":[]})");
    });
    const auto file = piece("a.wav", "abc");
    for (int operation = 0; operation < 2; ++operation) {
        SCOPED_TRACE(operation == 0 ? "credential check" : "upload");
        // The first reply is still held when the upload begins, because the flag changes only at
        // the end of the test. The server must therefore handle the second request alongside the
        // first.
        server.clearRequests();
        base::Task<void> task([&] {
            if (operation == 0) {
                client().validateCredentials(kServiceKey);
            } else {
                client().upload(file, request(VantorilModels::openAITranscribe, {}), std::nullopt, kServiceKey);
            }
        });
        // Cancelling only after the request has arrived makes sure the exchange is under way. An
        // earlier cancel could stop the task before it sent anything, which would test something
        // else.
        ASSERT_TRUE(test_support::pollUntil([&] { return server.requests().size() == 1; }));
        task.cancel();
        std::exception_ptr error;
        try {
            // Waiting rethrows whatever ended the task. Everything is caught here so that an
            // unexpected type is reported with its description by the checks below.
            task.wait();
        } catch (...) {
            error = std::current_exception();
        }
        ASSERT_TRUE(error) << "the exchange finished";
        EXPECT_TRUE(base::isCancellation(error)) << base::describe(error);
        EXPECT_EQ(base::describe(error).find("transport failed"), std::string::npos) << base::describe(error);
    }
}

TEST_F(ServiceClientTest, OversizedAnswersAreRefused) {
    server.setResponder([](const CloudRequest&) {
        // The text alone fills the limit exactly, and the JSON around it adds 11 bytes, so the
        // body is just over the maximum.
        return CloudReply::json(R"({"text":")" + std::string(kMaximumTranscriptionResponseBytes, 'a') + R"("})");
    });
    EXPECT_THROW(
        client().upload(piece("a.wav", "x"), request(VantorilModels::openAITranscribe, {}), std::nullopt, kServiceKey),
        OpenAISpeechError);
}

TEST_F(ServiceClientTest, PlainHttpIsRefusedOffLoopback) {
    OpenAIConfigurationInput input;
    input.apiBaseURL = "http://example.invalid/v1";
    // Construction must succeed with a plain HTTP address, since it happens outside the try block;
    // the refusal is expected only when a request is made. The ".invalid" domain is reserved, so
    // the name never belongs to a real host.
    const OpenAIServiceClient remote(OpenAIConfiguration(input), {});
    try {
        remote.validateCredentials(kServiceKey);
        FAIL() << "plain http to a remote host was sent";
    } catch (const OpenAISpeechError& error) {
        EXPECT_EQ(error.kind(), OpenAISpeechError::Kind::transport);
    }
}

}  // namespace
}  // namespace vantoril::cloud
