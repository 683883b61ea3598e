/*
 * Runs one live transcription with the caller sending and a receive thread reading. connect()
 * completes the handshake on the caller's thread and only then starts the reader, which decodes
 * each message, grows the transcript and settles completion_; finish() flushes the resampler,
 * commits and blocks on that latch. mutex_ covers the counters, resampler and transcript, while
 * socketMutex_ covers publishing and closing the socket. finish(), cancel() and the destructor
 * close through stop(), whose stopping_ flag keeps the receive loop from reporting the resulting
 * socket error as a failure.
 */
#include "cloud/openai/realtime_session.h"

#include <cmath>
#include <limits>

#include "base/concurrency/cancellation.h"
#include "base/json/parse.h"
#include "cloud/openai/realtime_event_builder.h"
#include "cloud/openai/speech_error.h"

namespace vantoril::cloud {

namespace {

// Rate of the samples given to append(); both the duration limit and the reported audio duration
// are counted at this rate, before resampling.
constexpr double kSampleRate = 16000;
constexpr int kNormalClosure = 1000;
constexpr int kGoingAway = 1001;
// Longer waits count as unbounded (a condition wait cannot take any length).
constexpr double kLongestWaitSeconds = 365.0 * 24 * 3600;

struct ServerEvent {
    std::string type;
    std::optional<std::string> delta;
    std::optional<std::string> transcript;
    // Set when the event holds an "error" object, whatever its type says; decode() then insists on
    // a message.
    bool hasError = false;
    std::optional<std::string> errorMessage;
};

using base::json::CodingPath;
using base::json::CodingPathElement;
using base::json::Value;

// Reads the few members of an event that matter from parser events; the rest
// is skipped unread. Anything of the wrong kind throws DecodingError.
class EventReader final : public base::json::EventHandler {
public:
    ServerEvent event;
    bool hasType = false;

    void scalar(const CodingPath& path, Value& value) override {
        if (path.size() == 1) {
            if (is(path, 0, "type")) {
                event.type = std::move(value.asString());
                hasType = true;
            } else if (is(path, 0, "delta")) {
                event.delta = optionalString(value);
            } else if (is(path, 0, "transcript")) {
                event.transcript = optionalString(value);
            } else if (is(path, 0, "error")) {
                // A null "error" counts as absent. Any other plain value is the wrong kind,
                // because an object is expected.
                if (!value.isNull()) mismatch(path);
                event.hasError = false;
                event.errorMessage.reset();
            }
        } else if (path.size() == 2 && event.hasError && is(path, 0, "error") && is(path, 1, "message")) {
            event.errorMessage = std::move(value.asString());
        } else if (path.empty()) {
            // An empty path here means the whole message is a bare value such as 42, not an
            // object.
            mismatch(path);
        }
    }
    void enter(const CodingPath& path, Value::Kind kind) override {
        if (path.empty()) {
            if (kind != Value::Kind::object) mismatch(path);
        } else if (path.size() == 1 && (is(path, 0, "type") || is(path, 0, "delta") || is(path, 0, "transcript"))) {
            mismatch(path);
        } else if (path.size() == 1 && is(path, 0, "error")) {
            if (kind != Value::Kind::object) mismatch(path);
            // Clearing the message means that if "error" appears twice, only the last object
            // counts.
            event.hasError = true;
            event.errorMessage.reset();
        } else if (path.size() == 2 && event.hasError && is(path, 0, "error") && is(path, 1, "message")) {
            mismatch(path);
        }
    }
    void leave(const CodingPath&, Value::Kind) override {}

private:
    static bool is(const CodingPath& path, std::size_t i, const char* key) {
        return path[i] == CodingPathElement(std::string(key));
    }
    [[noreturn]] static void mismatch(const CodingPath& path) {
        throw base::json::DecodingError(base::json::DecodingError::Kind::typeMismatch, path, "wrong type");
    }
    static std::optional<std::string> optionalString(Value& value) {
        if (value.isNull()) return std::nullopt;
        return std::move(value.asString());  // another kind is a decoding error
    }
};

ServerEvent decode(const std::string& bytes) {
    EventReader reader;
    try {
        base::json::parseEvents(bytes, reader);
    } catch (const base::json::DecodingError&) {
        // The parser's message quotes the event's bytes, which may echo the key.
        throw OpenAISpeechError::server("The service sent a realtime event that could not be read");
    }
    // Checked after the parse because members may come in any order.
    if (!reader.hasType) throw OpenAISpeechError::server("Realtime event without a type");
    if (reader.event.hasError && !reader.event.errorMessage) {
        throw OpenAISpeechError::server("Realtime error event without a message");
    }
    return std::move(reader.event);
}

std::exception_ptr serverError(const ServerEvent& event) {
    // The fallback text applies to an event of type "error" with no "error" object, since decode()
    // has already rejected an object without a message.
    return std::make_exception_ptr(OpenAISpeechError::server(event.errorMessage.value_or("Unknown server error")));
}

// The transport's failures in the engine's terms; a refused upgrade keeps the
// service's HTTP status and message (429 rate limits, 5xx outages).
std::exception_ptr translated(const platform::WebSocketError& error) {
    if (error.kind() == platform::WebSocketError::Kind::upgradeRefused) {
        return std::make_exception_ptr(OpenAISpeechError::http(error.httpStatus(), error.httpBody()));
    }
    if (error.kind() == platform::WebSocketError::Kind::closed) {
        return std::make_exception_ptr(OpenAISpeechError::disconnected());
    }
    if (error.kind() == platform::WebSocketError::Kind::cancelled) {
        return std::make_exception_ptr(base::CancellationError());
    }
    return std::make_exception_ptr(OpenAISpeechError::transport("realtime transcription", error.what()));
}

[[noreturn]] void tooLong() {
    throw OpenAISpeechError::server("The realtime transcript grew past " +
                                    std::to_string(OpenAIRealtimeTranscriptionSession::kMaximumTranscriptBytes) +
                                    " bytes");
}

std::optional<std::chrono::duration<double>> boundedWait(double seconds) {
    // Infinity and not-a-number also mean no limit. A value such as 30 becomes a 30-second wait.
    if (!std::isfinite(seconds) || seconds > kLongestWaitSeconds) return std::nullopt;
    return std::chrono::duration<double>(seconds);
}

}  // namespace

OpenAIRealtimeTranscriptionSession::OpenAIRealtimeTranscriptionSession(
    OpenAIConfiguration configuration, core::StreamingSessionConfiguration sessionConfiguration, std::string apiKey,
    core::PartialTextHandler onPartial, platform::WebSocketLimits limits)
    : configuration_(std::move(configuration)),
      sessionConfiguration_(std::move(sessionConfiguration)),
      apiKey_(std::move(apiKey)),
      onPartial_(std::move(onPartial)),
      limits_(limits),
      started_(std::chrono::steady_clock::now()) {}

OpenAIRealtimeTranscriptionSession::~OpenAIRealtimeTranscriptionSession() {
    // Close first, then join: the receive thread may be blocked in receive() and ends only once
    // the socket closes. The join also means a session must not be destroyed from inside its own
    // onPartial callback, which runs on that thread.
    stop(kGoingAway);
    if (receiveThread_.joinable()) receiveThread_.join();
}

double OpenAIRealtimeTranscriptionSession::secondsSinceStart() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

void OpenAIRealtimeTranscriptionSession::connect() {
    platform::WebSocketRequest request;
    request.url = realtime_event_builder::transcriptionURL(configuration_.realtimeURL());
    request.headers.emplace_back("Authorization", "Bearer " + apiKey_);
    if (configuration_.safetyIdentifier()) {
        request.headers.emplace_back("OpenAI-Safety-Identifier", *configuration_.safetyIdentifier());
    }
    request.limits = limits_;
    // Replaces whatever opening timeout the caller's limits held.
    request.limits.openingTimeout = kConnectTimeout;
    request.stopToken = cancellation_.get_token();
    // A stop request of the task that connects cancels the session.
    std::stop_callback onTaskStop(base::currentStopToken(), [this] { cancel(); });
    // A failure after cancel() is the cancellation's doing, whatever the transport saw.
    const auto failed = [this](std::exception_ptr error) {
        {
            std::lock_guard lock(socketMutex_);
            webSocket_.reset();  // a session that failed to connect holds no socket
        }
        if (cancellation_.stop_requested()) throw base::CancellationError();
        std::rethrow_exception(error);
    };
    try {
        auto socket = platform::WebSocketConnection::connect(request);
        // Read directly here, before the receive thread exists, so there is only one reader at a
        // time. This wait has its own timeout, separate from the one for opening.
        const auto first = socket->receive(kConnectTimeout, cancellation_.get_token());
        const ServerEvent event = decode(first.data);
        if (event.type == "error") std::rethrow_exception(serverError(event));
        if (event.type != "session.created") {
            throw OpenAISpeechError::server("Unexpected initial realtime event: " + event.type);
        }
        {
            std::lock_guard lock(socketMutex_);
            // stop() sets stopping_ under the same lock. Either it ran first and is noticed here,
            // or it runs later and finds the socket to close; without the shared lock a cancelled
            // session could keep an open socket.
            if (stopping_) throw base::CancellationError();
            webSocket_ = std::move(socket);
        }
        // The settings go out before connect() returns, so they precede any audio. The server's
        // reply is not awaited; an error event in answer to them reaches the receive loop.
        send(
            realtime_event_builder::text(realtime_event_builder::sessionUpdate(configuration_, sessionConfiguration_)));
    } catch (const platform::WebSocketError& error) {
        failed(translated(error));
    } catch (...) {
        failed(std::current_exception());
    }
    // Started last, so the loop can rely on webSocket_ being set and a failed connect() leaves no
    // thread to join.
    receiveThread_ = std::thread([this] { receiveLoop(); });
}

void OpenAIRealtimeTranscriptionSession::send(const std::string& eventText) {
    // Empty when connect() has not run or has failed.
    if (!webSocket_) throw OpenAISpeechError::disconnected();
    try {
        webSocket_->send({platform::WebSocketMessage::Kind::text, eventText});
    } catch (const platform::WebSocketError& error) {
        std::rethrow_exception(translated(error));
    }
}

void OpenAIRealtimeTranscriptionSession::append(const std::vector<float>& samples) {
    if (samples.empty()) return;
    // A limit of 2.5 seconds allows 40000 samples.
    const double limitSamples = std::floor(configuration_.maximumRealtimeAudioDuration() * kSampleRate);
    // Converting a double beyond the integer's range is undefined, so huge limits are capped;
    // 9.2e18 lies just below the 64-bit maximum.
    const std::int64_t limit =
        limitSamples >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(limitSamples);
    std::string pcm;
    {
        // The count and the resampler advance together under the lock. Sending happens after it is
        // released, so a slow socket does not block handle(), which needs the same mutex for
        // incoming text.
        std::lock_guard lock(mutex_);
        if (sampleCount_ >= limit)
            throw OpenAISpeechError::durationLimit(configuration_.maximumRealtimeAudioDuration());
        // A chunk that crosses the limit is cut, not refused: with a limit of 40000 and 39000
        // already taken, a chunk of 1600 contributes 1000 samples. The next non-empty chunk
        // throws.
        const auto accepted = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(samples.size()), limit - sampleCount_));
        sampleCount_ += static_cast<std::int64_t>(accepted);
        pcm = resampler_.push(std::span<const float>(samples.data(), accepted));
    }
    if (!webSocket_) throw OpenAISpeechError::disconnected();
    if (!pcm.empty()) send(realtime_event_builder::text(realtime_event_builder::audioAppend(pcm)));
}

void OpenAIRealtimeTranscriptionSession::receiveLoop() {
    while (!stopping_) {
        try {
            const auto message = webSocket_->receive();
            // Exceptions from tooLong() and from the partial-text handler also end up in the
            // catch-all below, so they fail the capture and end this thread.
            handle(message.data);
        } catch (const platform::WebSocketError& error) {
            // Once stopping_ is set, a socket error is the expected effect of our own close and is
            // not an outcome.
            if (!stopping_) completion_.fail(translated(error));
            return;
        } catch (...) {
            // An undecodable message fails the capture.
            if (!stopping_) completion_.fail(std::current_exception());
            return;
        }
    }
}

void OpenAIRealtimeTranscriptionSession::handle(const std::string& message) {
    const ServerEvent event = decode(message);
    if (event.type == "conversation.item.input_audio_transcription.delta") {
        // Empty deltas neither call the handler nor count as the first partial.
        if (!event.delta || event.delta->empty()) return;
        std::string whole;
        {
            std::lock_guard lock(mutex_);
            // transcript_ never exceeds the maximum, so the subtraction cannot wrap around. The
            // check comes before the append, which keeps that true.
            if (event.delta->size() > kMaximumTranscriptBytes - transcript_.size()) tooLong();
            transcript_ += *event.delta;
            if (!firstPartialSeconds_) firstPartialSeconds_ = secondsSinceStart();
            // A copy lets the handler run without the lock.
            whole = transcript_;
        }
        if (onPartial_) onPartial_(whole);
    } else if (event.type == "conversation.item.input_audio_transcription.completed") {
        std::string final;
        {
            std::lock_guard lock(mutex_);
            if (event.transcript && event.transcript->size() > kMaximumTranscriptBytes) tooLong();
            // The completed text replaces the accumulated deltas. If the event carries none, the
            // deltas gathered so far become the final transcript.
            if (event.transcript) transcript_ = *event.transcript;
            final = transcript_;
        }
        completion_.succeed(std::move(final));
    } else if (event.type == "error") {
        // The loop keeps reading after this, but the latch ignores later outcomes.
        completion_.fail(serverError(event));
    }
}

core::TranscriptionResult OpenAIRealtimeTranscriptionSession::finish() {
    const auto t0 = std::chrono::steady_clock::now();
    std::string final;
    // Any failure in here, including one rethrown by the latch, closes the socket before it
    // reaches the caller.
    try {
        if (!webSocket_) throw OpenAISpeechError::disconnected();
        std::string tail;
        {
            std::lock_guard lock(mutex_);
            // The resampler holds back outputs that wait for a next sample. They must be sent
            // before the commit, or the end of the audio would be missing from it.
            tail = resampler_.finish();
        }
        if (!tail.empty()) send(realtime_event_builder::text(realtime_event_builder::audioAppend(tail)));
        send(realtime_event_builder::text(realtime_event_builder::commit()));
        const double timeout = configuration_.realtimeCompletionTimeout();
        auto received = completion_.wait(boundedWait(timeout));
        // No value means the limit passed; a failure would have been thrown by wait() itself.
        if (!received) throw OpenAISpeechError::timedOut(timeout);
        final = std::move(*received);
    } catch (...) {
        stop(kNormalClosure);
        throw;
    }
    core::TranscriptionMetrics metrics;
    {
        std::lock_guard lock(mutex_);
        // Counts accepted samples only: 40000 samples are 2.5 seconds.
        metrics.audioDuration = static_cast<double>(sampleCount_) / kSampleRate;
        metrics.firstPartialLatency = firstPartialSeconds_;
    }
    metrics.modelLoadTime = 0;
    // Measured from construction, so it includes the time spent speaking. The finalization latency
    // below covers only this call.
    metrics.processingTime = secondsSinceStart();
    metrics.finalizationLatency = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop(kNormalClosure);
    return core::TranscriptionResult(final, final, sessionConfiguration_.modelID, {}, {}, {}, std::move(metrics));
}

void OpenAIRealtimeTranscriptionSession::cancel() noexcept {
    // Close before waking finish(): the first close code wins, and a finish()
    // woken first would close with its own normal code. The stop request
    // ends a connect() under way.
    stop(kGoingAway);
    cancellation_.request_stop();
    // Has no effect if a transcript or failure has already settled the latch.
    completion_.fail(std::make_exception_ptr(base::CancellationError()));
}

void OpenAIRealtimeTranscriptionSession::stop(int closeCode) noexcept {
    // The first close wins; closing wakes the receive thread, which then ends.
    std::lock_guard lock(socketMutex_);
    // Set before the close, so the receive thread already sees it when the close wakes it. The
    // flag is atomic because that thread reads it without this lock.
    stopping_ = true;
    if (webSocket_) webSocket_->close(closeCode);
}

}  // namespace vantoril::cloud
