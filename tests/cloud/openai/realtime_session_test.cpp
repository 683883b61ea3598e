/*
 * Runs the realtime transcription session against a local WebSocket server that logs what it
 * receives and answers as the test scripts it. A session goes through connect, any number of
 * append calls and finish: connecting waits for a first server event and sends the session update,
 * appending streams resampled audio, and finishing commits and waits for the completed event. The
 * tests compare the messages on the wire, the partial texts, the result and the close code. Others
 * break the flow with cancellation, timeouts, bad events, limits and refused upgrades, and check
 * the kind and text of the error. The last ones reach the session through OpenAISpeechEngine.
 */
#include "cloud/openai/realtime_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "base/concurrency/task.h"
#include "base/json/parse.h"
#include "cloud/openai/pcm_resampler.h"
#include "cloud/openai/speech_engine.h"
#include "cloud/openai/speech_error.h"
#include "core/catalog/vantoril_models.h"
#include "support/cloud_server/cloud_server.h"
#include "support/common/poll.h"

namespace vantoril::cloud {
namespace {

using core::SpeechLanguage;
using core::VantorilModels;
using test_support::CloudReply;
using test_support::CloudRequest;
using test_support::CloudServer;
using test_support::RealtimeAction;
using Kind = OpenAISpeechError::Kind;

// Several scripted replies contain this key, and the error texts must then show [redacted] or
// leave out the reply altogether.
const std::string kRealtimeKey = "sk-realtime-0123456789abcdef";
const std::string kDelta = "conversation.item.input_audio_transcription.delta";
const std::string kCompleted = "conversation.item.input_audio_transcription.completed";

// Dereferences the field without a check, so it suits just messages that are objects with a string
// type, as the session sends them.
std::string typeOf(const std::string& event) { return base::json::parse(event).find("type")->asString(); }

// The text is pasted in without JSON escaping, so it must not contain quotes, backslashes or
// control characters.
std::string delta(const std::string& text) {
    return R"({"type":")" + kDelta + R"(","item_id":"i1","delta":")" + text + R"("})";
}

std::string decodeBase64(const std::string& text) {
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    // EVP_DecodeBlock counts padding as decoded zero bytes, so its length is always a multiple of
    // three. For "QUI=" it returns 3, and the one padding sign lowers that to the 2 real bytes.
    std::size_t size = static_cast<std::size_t>(n);
    if (text.ends_with("=="))
        size -= 2;
    else if (text.ends_with("="))
        size -= 1;
    out.resize(size);
    return out;
}

// The PCM bytes of every append the server received, in order.
std::string receivedAudio(const std::vector<std::string>& messages) {
    // Each append is decoded by itself before joining, since a message may end in padding, which
    // is not valid in the middle of one long base64 text.
    std::string audio;
    for (const auto& message : messages) {
        const auto event = base::json::parse(message);
        if (event.find("type")->asString() == "input_audio_buffer.append") {
            audio += decodeBase64(event.find("audio")->asString());
        }
    }
    return audio;
}

// A sine, not a straight ramp. A different start gives the chunks different content, so that lost
// or swapped chunks show up in the comparison of the audio.
std::vector<float> ramp(std::size_t count, float start = 0) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = std::sin(start + 0.05f * static_cast<float>(i)) * 0.8f;
    return samples;
}

class RealtimeSessionTest : public ::testing::Test {
protected:
    CloudServer server;
    std::vector<std::string> partials;
    // Taken by the partial callback and by seenPartials(), so a test can read the list while the
    // session may still be reporting.
    std::mutex partialsMutex;

    void SetUp() override {
        // The default replies accept any WebSocket upgrade and the models request. Tests that need
        // a different script for each case start a server of their own.
        server.setResponder([](const CloudRequest& request) {
            if (request.path == "/v1/models") return CloudReply::json(R"({"data":[]})");
            if (request.header("upgrade") == "websocket") return CloudReply::upgrade();
            return CloudReply::json("{}", 404);
        });
    }

    OpenAIConfiguration configuration(double completionTimeout = 60, double realtimeLimit = 7200,
                                      std::string realtimeURL = {}) const {
        // An empty realtimeURL selects the fixture's server; passing one points the session
        // elsewhere, such as at a listener that never answers.
        OpenAIConfigurationInput input;
        input.apiBaseURL = server.baseUrl() + "/v1";
        input.realtimeURL = realtimeURL.empty() ? server.realtimeUrl() : realtimeURL;
        input.realtimeCompletionTimeout = completionTimeout;
        input.maximumRealtimeAudioDuration = realtimeLimit;
        input.safetyIdentifier = "user-hash-1";
        return OpenAIConfiguration(input);
    }

    core::StreamingSessionConfiguration capture(std::vector<SpeechLanguage> languages = {},
                                                std::optional<core::AppContext> context = std::nullopt,
                                                std::optional<std::string> prompt = std::nullopt) const {
        return core::StreamingSessionConfiguration(VantorilModels::openAILiveTranscribe, std::move(languages),
                                                   core::TranscriptionMode{}, std::move(context), std::move(prompt));
    }

    std::unique_ptr<OpenAIRealtimeTranscriptionSession> session(OpenAIConfiguration config,
                                                                platform::WebSocketLimits limits = {}) {
        // The callback captures the fixture, so the session must be gone before the fixture is;
        // the tests hold it in a local variable.
        return std::make_unique<OpenAIRealtimeTranscriptionSession>(
            config, capture(), kRealtimeKey,
            [this](const std::string& text) {
                std::lock_guard lock(partialsMutex);
                partials.push_back(text);
            },
            limits);
    }

    std::vector<std::string> seenPartials() {
        std::lock_guard lock(partialsMutex);
        return partials;
    }

    // Waits until the one realtime connection has ended and returns its log.
    test_support::RealtimeConnectionLog endedConnection() {
        EXPECT_TRUE(test_support::pollUntil([&] {
            // Expects exactly one connection, so a session that quietly connected a second time
            // makes the wait fail.
            const auto logs = server.realtimeConnections();
            return logs.size() == 1 && logs[0].ended;
        }));
        return server.realtimeConnections().at(0);
    }
};

TEST_F(RealtimeSessionTest, SessionUpdateIsExact) {
    core::AppContext context;
    context.selectedText = "the selection";
    // Covers the cleaning on the way to the wire: the first keyword loses its blanks, the second
    // is dropped for its angle brackets and the third for being empty.
    context.keywords = {" Kubernetes ", "bad<tag>", "", "gRPC"};
    const struct {
        const char* name;
        core::StreamingSessionConfiguration capture;
        std::string transcription;  // the expected "transcription" object
    } cases[] = {
        {"languages, keywords and prompt",
         capture({SpeechLanguage::automatic, SpeechLanguage::english, SpeechLanguage::chineseSimplified}, context,
                 "Base"),
         R"({"model":"gpt-live-transcribe","delay":"low","languages":["en","zh-cn"],)"
         R"("keywords":["Kubernetes","gRPC"],"prompt":"Base\n\nRelevant selected text:\nthe selection"})"},
        {"automatic only, nothing else", capture({SpeechLanguage::automatic}),
         R"({"model":"gpt-live-transcribe","delay":"low"})"},
    };
    // Automatic language detection is expressed by leaving it out: with two more languages just
    // those are listed, and alone it yields no languages field. Empty keywords and prompt leave no
    // fields either.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A server for each case keeps its logs separate, so index 0 below is this case's
        // connection and request.
        CloudServer fresh;
        fresh.setResponder([](const CloudRequest&) { return CloudReply::upgrade(); });
        // A query of the configured address is replaced.
        OpenAIRealtimeTranscriptionSession session(configuration(60, 7200, fresh.realtimeUrl() + "?model=other&x=1"),
                                                   c.capture, kRealtimeKey, nullptr);
        session.connect();
        // Polls because connect() may return before the server has logged the session update.
        ASSERT_TRUE(test_support::pollUntil([&] { return fresh.realtimeConnections().at(0).messages.size() == 1; }));
        const auto sent = base::json::parse(fresh.realtimeConnections()[0].messages[0]);
        // Both sides are parsed, so the layout of the JSON text does not matter, but an extra or
        // missing field does.
        const auto expected =
            base::json::parse(R"({"type":"session.update","session":{"type":"transcription","audio":{"input":{)"
                              R"("format":{"type":"audio/pcm","rate":24000},"turn_detection":null,"transcription":)" +
                              c.transcription + "}}}}");
        EXPECT_EQ(sent, expected) << fresh.realtimeConnections()[0].messages[0];
        // Checks the number type separately from the value, so that the rate is not sent as a
        // floating-point number.
        EXPECT_TRUE(sent.find("session")->find("audio")->find("input")->find("format")->find("rate")->isInteger());

        const auto upgrade = fresh.requests().at(0);
        EXPECT_EQ(upgrade.path, "/v1/realtime?intent=transcription");
        EXPECT_EQ(upgrade.header("authorization"), "Bearer " + kRealtimeKey);
        EXPECT_EQ(upgrade.header("openai-safety-identifier"), "user-hash-1");
        session.cancel();
    }
}

// The server answers each append with the next delta and the commit with the
// completed event the case gives; the transcript handed to onPartial grows
// delta by delta and finish() returns the completed text.
TEST_F(RealtimeSessionTest, PartialsAccumulateAndTheCommitEndsTheSession) {
    // The rows separate a missing transcript from an empty one. Without the field the collected
    // deltas are the result; with it the given text replaces them, even if it is "". After the
    // first completed event, neither a second one nor an error changes the outcome.
    const struct {
        const char* name;
        std::vector<std::string> deltas;  // one per append; "" sends an empty delta
        std::vector<std::string> afterCommit;
        std::vector<std::string> expectedPartials;
        std::string expectedText;
    } cases[] = {
        {"completed without transcript keeps the deltas",
         {"", "Hello", " world"},
         {R"({"type":")" + kCompleted + R"("})"},
         {"Hello", "Hello world"},
         "Hello world"},
        {"completed transcript wins",
         {"Hello", " wrld"},
         {R"({"type":")" + kCompleted + R"(","transcript":"Hello, world."})"},
         {"Hello", "Hello wrld"},
         "Hello, world."},
        {"empty completed transcript is the result",
         {"Hello"},
         {R"({"type":")" + kCompleted + R"(","transcript":""})"},
         {"Hello"},
         ""},
        {"later events change nothing",
         {"One"},
         {R"({"type":")" + kCompleted + R"(","transcript":"One."})",
          R"({"type":")" + kCompleted + R"(","transcript":"Two."})", R"({"type":"error","error":{"message":"late"}})"},
         {"One"},
         "One."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudServer fresh;
        fresh.setResponder([](const CloudRequest&) { return CloudReply::upgrade(); });
        // Atomic because the realtime responder counts up while the test thread polls the value.
        std::atomic<std::size_t> appends{0};
        fresh.setRealtimeResponder([&](const std::string& message) {
            std::vector<RealtimeAction> actions;
            const auto type = typeOf(message);
            // Answers as many appends as there are deltas; the size check keeps a further append
            // from reading past the list.
            if (type == "input_audio_buffer.append" && appends < c.deltas.size()) {
                actions.push_back(RealtimeAction::event(delta(c.deltas[appends++])));
            } else if (type == "input_audio_buffer.commit") {
                for (const auto& event : c.afterCommit) actions.push_back(RealtimeAction::event(event));
            }
            return actions;
        });
        partials.clear();
        OpenAIConfigurationInput input;
        input.realtimeURL = fresh.realtimeUrl();
        auto s = session(OpenAIConfiguration(input));
        s->connect();
        std::vector<float> all;
        for (std::size_t i = 0; i < c.deltas.size(); ++i) {
            // Chunks of 1601, 1602 and 1603 samples do not divide evenly in the 2 to 3 resampling,
            // so the state carried between append calls matters for the comparison at the end.
            const auto chunk = ramp(1601 + i, static_cast<float>(i));
            all.insert(all.end(), chunk.begin(), chunk.end());
            s->append(chunk);
            // Each delta is seen before the next chunk goes out.
            ASSERT_TRUE(test_support::pollUntil([&] { return appends == i + 1; }));
        }
        s->append({});  // sends nothing
        const auto result = s->finish();
        EXPECT_EQ(result.text, c.expectedText);
        EXPECT_EQ(result.rawText, c.expectedText);
        EXPECT_EQ(result.modelID, VantorilModels::openAILiveTranscribe);
        // The empty delta in the first row must not reach the callback: three deltas, two
        // partials.
        EXPECT_EQ(seenPartials(), c.expectedPartials);
        // Counts captured samples at 16 kHz, not the 24 kHz ones sent: the first row has 4806
        // samples, or 0.300375 s.
        EXPECT_DOUBLE_EQ(result.metrics.audioDuration, static_cast<double>(all.size()) / 16000);
        EXPECT_TRUE(result.metrics.firstPartialLatency.has_value());
        EXPECT_TRUE(result.metrics.finalizationLatency.has_value());
        EXPECT_FALSE(result.metrics.providerRequestCount.has_value());
        s.reset();

        EXPECT_TRUE(test_support::pollUntil([&] { return fresh.realtimeConnections().at(0).ended; }));
        const auto log = fresh.realtimeConnections().at(0);
        // 1000 is the WebSocket code for a normal end, in contrast to the 1001 expected after
        // cancel().
        EXPECT_EQ(log.closeCode, 1000);
        std::vector<std::string> types;
        for (const auto& message : log.messages) types.push_back(typeOf(message));
        // At least the session update, one append and the commit. With the commit last, the empty
        // append cannot have slipped in after it, nor any other message.
        ASSERT_GE(types.size(), 3u);
        EXPECT_EQ(types.front(), "session.update");
        EXPECT_EQ(types.back(), "input_audio_buffer.commit");
        // The audio on the wire is the whole capture resampled as one signal.
        EXPECT_TRUE(receivedAudio(log.messages) == PCMResampler::resample16kTo24kPCM16(all));
    }
}

TEST_F(RealtimeSessionTest, OnlyEmptyDeltasLeaveNoFirstPartial) {
    server.setRealtimeResponder([](const std::string& message) {
        // Session update and audio get no answer, so the one delta before completion is empty. An
        // empty delta counts neither as a partial nor as the moment of the first one.
        if (typeOf(message) != "input_audio_buffer.commit") return std::vector<RealtimeAction>{};
        return std::vector<RealtimeAction>{RealtimeAction::event(delta("")),
                                           RealtimeAction::event(R"({"type":")" + kCompleted + R"("})")};
    });
    auto s = session(configuration());
    s->connect();
    s->append(ramp(320));
    const auto result = s->finish();
    EXPECT_EQ(result.text, "");
    EXPECT_FALSE(result.metrics.firstPartialLatency.has_value());
    EXPECT_TRUE(seenPartials().empty());
}

TEST_F(RealtimeSessionTest, NoCompletedEventEndsThroughTheTimeout) {
    // One second, the smallest value that the configuration keeps for this timeout, so the test
    // does not wait longer than needed.
    auto s = session(configuration(1));
    s->connect();
    s->append(ramp(1600));
    try {
        s->finish();
        FAIL() << "finished without a completed event";
    } catch (const OpenAISpeechError& error) {
        EXPECT_EQ(error.kind(), Kind::timedOut);
        EXPECT_STREQ(error.what(), "OpenAI realtime transcription did not finalize within 1 seconds");
    }
    // The session object still exists here, so it is finish() that closed the connection before
    // throwing, not the destructor.
    EXPECT_EQ(endedConnection().closeCode, 1000);
}

TEST_F(RealtimeSessionTest, CancelWakesAWaitingFinish) {
    auto s = session(configuration(60));
    s->connect();
    s->append(ramp(1600));
    auto finishing = std::async(std::launch::async, [&] { return s->finish(); });
    // The commit is sent by finish(), so once the server has it the other thread is inside
    // finish() and waiting for a completed event that never comes. Cancelling earlier could miss
    // that wait.
    ASSERT_TRUE(test_support::pollUntil([&] {
        const auto messages = server.realtimeConnections().at(0).messages;
        return !messages.empty() && typeOf(messages.back()) == "input_audio_buffer.commit";
    }));
    s->cancel();
    try {
        finishing.get();
        FAIL() << "finish returned after cancel";
    } catch (const std::exception& error) {
        EXPECT_TRUE(base::isCancellation(error)) << error.what();
    }
    // Again the session is still alive, so cancel() itself closes the connection, with the code
    // for going away.
    EXPECT_EQ(endedConnection().closeCode, 1001);
}

// Failures while streaming end finish() with an error, whatever the server did.
TEST_F(RealtimeSessionTest, StreamingFailuresEndFinishWithAnError) {
    platform::WebSocketLimits small;
    // The size and the time limit are tested apart. This one is 65536 bytes, which the 200 KiB
    // event exceeds; the one below allows 64 MiB, so that an event without end runs into the 300
    // ms first.
    small.maximumMessageBytes = 64 * 1024;
    platform::WebSocketLimits slow;
    slow.maximumMessageBytes = 64 * 1024 * 1024;
    slow.maximumMessageTime = std::chrono::milliseconds(300);
    const struct {
        const char* name;
        RealtimeAction action;
        platform::WebSocketLimits limits;
        Kind kind;
        std::string text;  // a part of the message
    } cases[] = {
        {"error event",
         RealtimeAction::event(R"({"type":"error","error":{"message":"Bad audio for )" + kRealtimeKey + R"("}})"),
         {},
         Kind::server,
         "OpenAI realtime transcription failed: Bad audio for [redacted]"},
        {"error event without details",
         RealtimeAction::event(R"({"type":"error"})"),
         {},
         Kind::server,
         "OpenAI realtime transcription failed: Unknown server error"},
        {"server closes", RealtimeAction::close(1011), {}, Kind::disconnected, "disconnected before completion"},
        {"oversized event", RealtimeAction::oversized(200 * 1024), small, Kind::transport, "larger than 65536 bytes"},
        {"endless event cut by size", RealtimeAction::endless(), small, Kind::transport, "larger than 65536 bytes"},
        {"endless event cut by time", RealtimeAction::endless(), slow, Kind::transport, "did not end within 300 ms"},
        {"broken event echoing the key",
         RealtimeAction::event(R"({"type":")" + kDelta + R"(","delta":")" + kRealtimeKey),
         {},
         Kind::server,
         "OpenAI realtime transcription failed: The service sent a realtime event that could not be read"},
        {"bare word", RealtimeAction::event(R"({"type":)" + kRealtimeKey + "}"), {}, Kind::server, "could not be read"},
        {"type of the wrong kind", RealtimeAction::event(R"({"type":5})"), {}, Kind::server, "could not be read"},
        {"delta of the wrong kind",
         RealtimeAction::event(R"({"type":")" + kDelta + R"(","delta":{"key":")" + kRealtimeKey + R"("}})"),
         {},
         Kind::server,
         "could not be read"},
        {"not an object", RealtimeAction::event("[1]"), {}, Kind::server, "could not be read"},
        {"no type", RealtimeAction::event(R"({"delta":"x"})"), {}, Kind::server, "Realtime event without a type"},
        {"error without a message",
         RealtimeAction::event(R"({"type":"error","error":{}})"),
         {},
         Kind::server,
         "Realtime error event without a message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudServer fresh;
        fresh.setResponder([](const CloudRequest&) { return CloudReply::upgrade(); });
        // The failure is triggered by the first append, so connecting has already succeeded, and
        // the error must be kept until finish() reports it.
        fresh.setRealtimeResponder([&](const std::string& message) {
            if (typeOf(message) != "input_audio_buffer.append") return std::vector<RealtimeAction>{};
            return std::vector<RealtimeAction>{c.action};
        });
        OpenAIConfigurationInput input;
        input.realtimeURL = fresh.realtimeUrl();
        // Every failure here arrives at once; waiting out this limit would be
        // a timeout, which the kind check tells apart.
        input.realtimeCompletionTimeout = 10;
        auto s = session(OpenAIConfiguration(input), c.limits);
        s->connect();
        s->append(ramp(1600));
        try {
            s->finish();
            FAIL() << "finished";
        } catch (const OpenAISpeechError& error) {
            // Events that cannot be read are server errors, a close is a disconnection and a
            // broken limit is a transport error, so callers can tell them apart by kind.
            EXPECT_EQ(error.kind(), c.kind) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
            // Holds for all rows. Where the reply cannot be parsed, the error uses a fixed text
            // instead of quoting the event, since a quote could repeat the key.
            EXPECT_EQ(std::string(error.what()).find(kRealtimeKey), std::string::npos);
        }
    }
}

// Past the bound the capture fails instead of growing without end; the
// bound itself is kept whole.
TEST_F(RealtimeSessionTest, TheTranscriptIsBounded) {
    // Counted in bytes. The first row fills it exactly with bound - 10 and 10 bytes; the second
    // sends 11 and ends one byte above. The completed events there carry no transcript, so the
    // collected deltas are what is measured.
    constexpr std::size_t bound = OpenAIRealtimeTranscriptionSession::kMaximumTranscriptBytes;
    const auto completed = [](const std::string& transcript) {
        return RealtimeAction::event(R"({"type":")" + kCompleted + R"(","transcript":")" + transcript + R"("})");
    };
    const struct {
        const char* name;
        std::vector<RealtimeAction> answer;  // to the commit
        std::optional<std::size_t> kept;     // none: the capture fails
    } cases[] = {
        {"deltas up to the bound",
         {RealtimeAction::event(delta(std::string(bound - 10, 'a'))), RealtimeAction::event(delta("0123456789")),
          RealtimeAction::event(R"({"type":")" + kCompleted + R"("})")},
         bound},
        {"deltas one byte past the bound",
         {RealtimeAction::event(delta(std::string(bound - 10, 'a'))), RealtimeAction::event(delta("0123456789X")),
          RealtimeAction::event(R"({"type":")" + kCompleted + R"("})")},
         std::nullopt},
        {"a completed transcript past the bound", {completed(std::string(bound + 1, 'b'))}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudServer fresh;
        fresh.setResponder([](const CloudRequest&) { return CloudReply::upgrade(); });
        // The answer waits for the commit, so the whole transcript arrives while finish() is
        // running and the error can come from nowhere else.
        fresh.setRealtimeResponder([&](const std::string& message) {
            if (typeOf(message) != "input_audio_buffer.commit") return std::vector<RealtimeAction>{};
            return c.answer;
        });
        OpenAIConfigurationInput input;
        input.realtimeURL = fresh.realtimeUrl();
        input.realtimeCompletionTimeout = 20;
        auto s = session(OpenAIConfiguration(input));
        s->connect();
        s->append(ramp(160));
        try {
            const auto result = s->finish();
            // A row without kept must not get here; the catch branch checks the reverse, that a
            // row with kept did not fail.
            ASSERT_TRUE(c.kept) << "kept " << result.text.size() << " bytes";
            EXPECT_EQ(result.text.size(), *c.kept);
        } catch (const OpenAISpeechError& error) {
            EXPECT_FALSE(c.kept) << error.what();
            EXPECT_EQ(error.kind(), Kind::server);
            EXPECT_STREQ(error.what(), ("OpenAI realtime transcription failed: The realtime transcript grew past " +
                                        std::to_string(bound) + " bytes")
                                           .c_str());
        }
    }
}

// A listening socket that accepts connections and never answers them.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, which lets the system pick a free one; getsockname then reads the
        // number that url() needs. Parallel test runs therefore do not collide.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        socklen_t length = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() {
        // Accepted sockets stay open until now: closing one earlier would end the client's wait
        // with a connection error, not with the cancellation under test.
        for (int fd : accepted_) ::close(fd);
        ::close(fd_);
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/v1/realtime"; }
    // True once a client has connected (within a few seconds).
    bool accepted() {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 5 s, so a client that never connects fails the test instead of hanging it.
        if (::poll(&p, 1, 5000) != 1) return false;
        accepted_.push_back(::accept(fd_, nullptr, nullptr));
        return accepted_.back() >= 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};

// Cancelling while the session connects ends connect() at once, as a
// cancellation: by cancel() from another thread or by a stop request of the
// task that connects, whether the server has not yet answered the upgrade or
// not yet sent its first event.
TEST_F(RealtimeSessionTest, CancellingWhileConnectingEndsItAsCancellation) {
    // Four combinations: two points at which connect() can be stuck, each left by two ways of
    // cancelling.
    for (const bool upgraded : {false, true}) {
        for (const bool byTask : {false, true}) {
            SCOPED_TRACE(std::string(upgraded ? "first event outstanding" : "upgrade unanswered") +
                         (byTask ? ", task stopped" : ", cancel()"));
            // Declared before the session and thus destroyed after it, so neither peer goes away
            // while the session is still using the connection.
            SilentListener listener;
            CloudServer silent;
            silent.setResponder([](const CloudRequest&) { return CloudReply::upgrade(); });
            // With no opening events the upgrade succeeds but connect() keeps waiting for the
            // server's first event.
            silent.setRealtimeOpening({});
            auto s = session(configuration(60, 7200, upgraded ? silent.realtimeUrl() : listener.url()));
            // Returns once the session has reached the chosen waiting point; cancelling before
            // that would test something else.
            const auto connecting = [&] {
                if (!upgraded) return listener.accepted();
                return test_support::pollUntil([&] { return silent.realtimeConnections().size() == 1; });
            };
            std::exception_ptr error;
            const auto started = std::chrono::steady_clock::now();
            if (byTask) {
                // connect() runs inside the task, so stopping the task has to reach the wait
                // without anyone calling cancel() on the session.
                base::Task<void> task([&] { s->connect(); });
                ASSERT_TRUE(connecting());
                task.cancel();
                try {
                    task.wait();
                } catch (...) {
                    error = std::current_exception();
                }
            } else {
                auto connected = std::async(std::launch::async, [&] { s->connect(); });
                ASSERT_TRUE(connecting());
                s->cancel();
                try {
                    connected.get();
                } catch (...) {
                    error = std::current_exception();
                }
            }
            // Without it the opening, or the wait for the first event, lasts 60 s.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
            ASSERT_TRUE(error) << "connected";
            // The reason for the end must be recognisable as a cancellation and not look like a
            // network failure.
            EXPECT_TRUE(base::isCancellation(error)) << base::describe(error);
            // A session whose connect() was cancelled stays unusable: finish() must throw instead
            // of waiting or returning an empty text.
            EXPECT_THROW(s->finish(), std::exception);
        }
    }
}

TEST_F(RealtimeSessionTest, AudioBeyondTheLimitIsDroppedThenRefused) {
    // 0.01 s at 16 kHz. The append that crosses the limit is cut without an error, and the next
    // one throws.
    auto s = session(configuration(60, 0.01));  // 160 samples
    s->connect();
    const auto first = ramp(100);
    const auto second = ramp(100, 2);
    s->append(first);
    s->append(second);  // 60 accepted, 40 dropped
    try {
        s->append(ramp(1));
        FAIL() << "accepted audio past the limit";
    } catch (const OpenAISpeechError& error) {
        EXPECT_EQ(error.kind(), Kind::durationLimit);
    }
    // Set after the audio was sent, which is early enough because the commit goes out only in
    // finish(). The refused append has not ended the session.
    server.setRealtimeResponder([](const std::string& message) {
        if (typeOf(message) != "input_audio_buffer.commit") return std::vector<RealtimeAction>{};
        return std::vector<RealtimeAction>{
            RealtimeAction::event(R"({"type":")" + kCompleted + R"(","transcript":"x"})")};
    });
    const auto result = s->finish();
    EXPECT_DOUBLE_EQ(result.metrics.audioDuration, 160.0 / 16000);
    std::vector<float> accepted = first;
    // The expected audio is 100 samples and the first 60 of the second chunk; resampling them as
    // one signal shows that the cut happened before the resampler.
    accepted.insert(accepted.end(), second.begin(), second.begin() + 60);
    s.reset();
    // Compared with EXPECT_TRUE so that a failure does not print the raw audio bytes.
    EXPECT_TRUE(receivedAudio(endedConnection().messages) == PCMResampler::resample16kTo24kPCM16(accepted));
}

TEST_F(RealtimeSessionTest, FinishWithoutConnectIsDisconnected) {
    // Without connect() there is no connection to commit on, and finish() must say so at once
    // instead of waiting for its timeout.
    auto s = session(configuration());
    try {
        s->finish();
        FAIL();
    } catch (const OpenAISpeechError& error) {
        EXPECT_EQ(error.kind(), Kind::disconnected);
    }
}

// The engine connects the session; a connection that fails throws at once,
// is not retried and never shows the key.
TEST_F(RealtimeSessionTest, EngineConnectFailuresAreTypedAndNotRetried) {
    // The first four rows refuse the upgrade and give HTTP errors, with a fixed text when the body
    // is not the expected JSON. The others accept it and fail on the first event, which gives
    // server errors or a disconnection.
    const struct {
        const char* name;
        std::optional<CloudReply> upgradeAnswer;  // none: accept the upgrade
        std::vector<RealtimeAction> opening;
        Kind kind;
        std::string text;
    } cases[] = {
        {"rate limited",
         CloudReply::json(R"({"error":{"message":"Rate limit reached"}})", 429),
         {},
         Kind::http,
         "OpenAI transcription failed (HTTP 429): Rate limit reached"},
        {"service unavailable",
         CloudReply::json(R"({"error":{"message":"overloaded"}})", 503),
         {},
         Kind::http,
         "OpenAI transcription failed (HTTP 503): overloaded"},
        {"server error page",
         CloudReply::json("<html>oops</html>", 500),
         {},
         Kind::http,
         "OpenAI transcription failed (HTTP 500): Unknown response"},
        {"refused key",
         CloudReply::json(R"({"error":{"message":"Incorrect API key provided: )" + kRealtimeKey + R"("}})", 401),
         {},
         Kind::http,
         "OpenAI transcription failed (HTTP 401): Incorrect API key provided: [redacted]"},
        {"unexpected first event",
         std::nullopt,
         {RealtimeAction::event(R"({"type":"session.updated"})")},
         Kind::server,
         "OpenAI realtime transcription failed: Unexpected initial realtime event: session.updated"},
        {"error first",
         std::nullopt,
         {RealtimeAction::event(R"({"type":"error","error":{"message":"no access"}})")},
         Kind::server,
         "OpenAI realtime transcription failed: no access"},
        {"error first without details",
         std::nullopt,
         {RealtimeAction::event(R"({"type":"error"})")},
         Kind::server,
         "OpenAI realtime transcription failed: Unknown server error"},
        {"closed at once",
         std::nullopt,
         {RealtimeAction::close(1008)},
         Kind::disconnected,
         "OpenAI realtime transcription disconnected before completion"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudServer fresh;
        fresh.setResponder([&](const CloudRequest& request) {
            if (request.path == "/v1/models") return CloudReply::json(R"({"data":[]})");
            return c.upgradeAnswer ? *c.upgradeAnswer : CloudReply::upgrade();
        });
        // Rows with a refused upgrade have no opening and leave the server's own setting alone;
        // passing an empty list would mean that no first event is sent.
        if (!c.opening.empty()) fresh.setRealtimeOpening(c.opening);
        OpenAIConfigurationInput input;
        input.apiBaseURL = fresh.baseUrl() + "/v1";
        input.realtimeURL = fresh.realtimeUrl();
        OpenAISpeechEngine engine(
            OpenAIConfiguration(input), [] { return kRealtimeKey; }, "/nonexistent/checkpoints");
        try {
            engine.makeStreamingSession(capture(), nullptr);
            FAIL() << "connected";
        } catch (const OpenAISpeechError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_STREQ(error.what(), c.text.c_str());
        }
        std::size_t upgrades = 0;
        // Compares the start of the path because the query follows it. One upgrade is expected
        // even for 429 and 503, so the engine must not try again.
        for (const auto& request : fresh.requests()) upgrades += request.path.starts_with("/v1/realtime");
        EXPECT_EQ(upgrades, 1u);
        // A refused first event means the session update is never sent.
        for (const auto& log : fresh.realtimeConnections()) EXPECT_TRUE(log.messages.empty());
    }
}

TEST_F(RealtimeSessionTest, EngineHandsOutAConnectedSession) {
    // Shared with the responder by value, because the responder stays installed in the fixture's
    // server after this function's locals are gone.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    server.setRealtimeResponder([answered](const std::string& message) {
        // exchange returns the previous value, so just the first append is answered, however many
        // messages the audio is split into.
        if (typeOf(message) == "input_audio_buffer.append" && !answered->exchange(true)) {
            return std::vector<RealtimeAction>{RealtimeAction::event(delta("hi"))};
        }
        if (typeOf(message) == "input_audio_buffer.commit") {
            return std::vector<RealtimeAction>{RealtimeAction::event(R"({"type":")" + kCompleted + R"("})")};
        }
        return std::vector<RealtimeAction>{};
    });
    OpenAISpeechEngine engine(
        configuration(), [] { return kRealtimeKey; }, "/nonexistent/checkpoints");
    // Declared before the session, so the list outlives the callback that refers to it. It is read
    // after finish() has returned the final text.
    std::vector<std::string> seen;
    auto s = engine.makeStreamingSession(capture(), [&](const std::string& text) { seen.push_back(text); });
    s->append(ramp(800));
    // The completed event has no transcript, so the text is the single delta, received through the
    // session that the engine had already connected.
    EXPECT_EQ(s->finish().text, "hi");
    EXPECT_EQ(seen, std::vector<std::string>{"hi"});
}

}  // namespace
}  // namespace vantoril::cloud
