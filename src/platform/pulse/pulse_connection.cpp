/*
 * Runs a PulseAudio context on a threaded main loop and turns its asynchronous calls into blocking
 * ones with a time limit. Core holds the loop, the context and the handler maps; connections,
 * subscriptions and streams share it, and the loop's lock guards it. A query takes the lock,
 * starts an operation with a struct on its own stack and waits until a callback on the loop's
 * thread has filled it and signalled. Streams pass through createStream and awaitReady; their
 * handlers then run on the loop's thread. Queries and stream set-up refuse to run there.
 */
#include "platform/pulse/pulse_connection.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "platform/pulse/host_time.h"
#include "platform/pulse/pulse_error.h"

namespace platform {
namespace pulse_detail {

// The main loop and context shared by a connection and everything it made.
struct Core {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::map<std::uint64_t, std::function<void(PulseSourceEvent, std::uint32_t)>> sourceHandlers;
    std::map<std::uint64_t, std::function<void(PulseOutputEvent, std::uint32_t)>> outputHandlers;
    // One counter serves both maps, so an id is never in use in both.
    std::uint64_t nextHandlerId = 1;
    int subscribedMask = 0;  // the pa_subscription_mask the server was asked for
    std::chrono::milliseconds answerLimit = PulseConnection::kDefaultAnswerLimit;

    // Stopping the loop first ends its thread, so no callback runs while the context is taken
    // down. The loop is freed last because the context uses its API. Stopping waits for the
    // thread, so the lock must not be held here. The null tests cover a connect() that threw
    // halfway.
    ~Core() {
        if (loop) pa_threaded_mainloop_stop(loop);
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop) pa_threaded_mainloop_free(loop);
    }
};

namespace {

// Takes the loop's lock unless the caller already runs on the loop's thread
// (a handler), where the lock is held already.
class LoopLock {
public:
    // The choice is made once and kept in owns_, so the destructor unlocks exactly when this
    // object locked.
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop), owns_(!pa_threaded_mainloop_in_thread(loop)) {
        if (owns_) pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() {
        if (owns_) pa_threaded_mainloop_unlock(loop_);
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
    bool owns_;
};

// Guards the blocking calls: the loop's thread delivers the answers, so waiting on it would block
// the very callback that ends the wait.
void requireOffLoopThread(Core& core, const char* step) {
    if (pa_threaded_mainloop_in_thread(core.loop)) throw PulseError(step, 0, "called from the connection's own thread");
}

void requirePositive(std::chrono::milliseconds answerLimit, const char* step) {
    if (answerLimit <= std::chrono::milliseconds::zero())
        throw PulseError(step, PA_ERR_INVALID, "the answer limit must be positive");
}

// Also true while the context is still connecting, so it tells a living connection from a dead
// one, not whether it is ready.
bool contextGood(pa_context* context) { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); }

// Lives on the stack of waitForAnswer, which frees the timer event before this goes out of scope.
struct AnswerTimer {
    Core* core;
    bool expired = false;
};

// Runs on the loop's thread. The flag is set before the signal, so the woken waiter finds it.
void onAnswerLimit(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* timer = static_cast<AnswerTimer*>(userdata);
    timer->expired = true;
    pa_threaded_mainloop_signal(timer->core->loop, 0);
}

// Every wait on the server ends: waits, with the lock held, until answered()
// holds or the connection's answer limit has passed. Returns false when the
// limit passed first (a server that stopped answering, for instance one
// that hangs); the caller gives up on what it waited for.
template <class Answered>
bool waitForAnswer(Core& core, Answered answered) {
    AnswerTimer timer{&core};
    // A limit of 5000 ms becomes 5000000 µs, added to the current time because the timer takes an
    // absolute point.
    const auto usec = static_cast<pa_usec_t>(core.answerLimit.count()) * PA_USEC_PER_MSEC;
    pa_time_event* event = pa_context_rttime_new(core.context, pa_rtclock_now() + usec, onAnswerLimit, &timer);
    // Without a timer the wait would have no end, so the present state is returned at once.
    if (!event) return answered();
    while (!answered() && !timer.expired) pa_threaded_mainloop_wait(core.loop);
    // Must happen before returning, as the event holds a pointer to the local timer.
    pa_threaded_mainloop_get_api(core.loop)->time_free(event);
    // Asked again instead of returning the expired flag, so an answer that arrives together with
    // the time-out still counts.
    return answered();
}

std::string noAnswerDetail(const Core& core) {
    return "the sound server did not answer within " + std::to_string(core.answerLimit.count()) + " ms";
}

PulseError noAnswer(const Core& core, const char* step) {
    return PulseError(step, PA_ERR_TIMEOUT, noAnswerDetail(core));
}

// Waits, with the lock held, until the operation ends, the context dies or
// the answer limit passes.
void waitFor(Core& core, pa_operation* op, const char* step) {
    // A null operation means the request could not even be started; the context holds the reason.
    if (!op) throw PulseError(step, pa_context_errno(core.context));
    // A dead context also ends the wait and counts as answered, which is why it gets its own check
    // further down.
    const bool answered = waitForAnswer(
        core, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !contextGood(core.context); });
    // A cancelled operation never calls back into the caller's query.
    if (!answered) pa_operation_cancel(op);
    // Drops the caller's reference on each outcome, before either throw.
    pa_operation_unref(op);
    if (!answered) throw noAnswer(core, step);
    if (!contextGood(core.context)) throw PulseError(step, PA_ERR_CONNECTIONTERMINATED);
}

// Waits, with the lock held, until a connecting stream is ready or has
// failed; false when the answer limit passed first.
bool waitForStream(Core& core, pa_stream* stream) {
    return waitForAnswer(core, [&] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; });
}

// Copies what a callback was shown, since the library's struct is valid only during that callback.
// Null strings become empty, and a missing description falls back to the name.
PulseSourceInfo toInfo(const pa_source_info& i) {
    PulseSourceInfo info;
    info.index = i.index;
    info.name = i.name ? i.name : "";
    info.description = i.description ? i.description : info.name;
    info.isMonitor = i.monitor_of_sink != PA_INVALID_INDEX;
    info.sampleRate = static_cast<double>(i.sample_spec.rate);
    info.channels = i.sample_spec.channels;
    return info;
}

// Result of a source listing or a lookup by name, kept on the caller's stack while waitFor runs.
struct SourceQuery {
    Core* core;
    std::vector<PulseSourceInfo> found;
    bool missing = false;
};

// Called once per source with eol 0, then a last time without a source: positive at the end,
// negative on an error. Waking the waiter only on that last call spares it a wake-up per entry.
void onSourceInfo(pa_context*, const pa_source_info* i, int eol, void* userdata) {
    auto* q = static_cast<SourceQuery*>(userdata);
    if (eol < 0) q->missing = true;  // PA_ERR_NOENTITY for a lookup by name
    if (i) q->found.push_back(toInfo(*i));
    if (eol != 0) pa_threaded_mainloop_signal(q->core->loop, 0);
}

// Just wakes whoever waits; the waiting code reads the new state itself.
void onContextState(pa_context*, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    pa_threaded_mainloop_signal(core->loop, 0);
}

// Splits the event type into what changed and how, then calls the matching handlers on the loop's
// thread with the lock held. Handlers must therefore be short and cannot use the blocking queries.
void onSubscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        PulseOutputEvent event = PulseOutputEvent::serverChanged;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
            switch (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
                case PA_SUBSCRIPTION_EVENT_NEW: event = PulseOutputEvent::sinkAdded; break;
                case PA_SUBSCRIPTION_EVENT_REMOVE: event = PulseOutputEvent::sinkRemoved; break;
                default: event = PulseOutputEvent::sinkChanged; break;
            }
        }
        // Works on a copy, because a handler that ends a subscription erases from the map. A
        // handler removed during this round is still called for this event.
        auto handlers = core->outputHandlers;
        for (auto& [id, handler] : handlers) handler(event, index);
        return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
    PulseSourceEvent event = PulseSourceEvent::changed;
    switch (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
        case PA_SUBSCRIPTION_EVENT_NEW: event = PulseSourceEvent::added; break;
        case PA_SUBSCRIPTION_EVENT_REMOVE: event = PulseSourceEvent::removed; break;
        default: break;
    }
    // Copy first: a handler may end its own subscription.
    auto handlers = core->sourceHandlers;
    for (auto& [id, handler] : handlers) handler(event, index);
}

// Only wakes waitFor, which reads the operation's own state.
void onSuccess(pa_context*, int, void* userdata) { pa_threaded_mainloop_signal(static_cast<Core*>(userdata)->loop, 0); }

// Widens the server-side subscription to include mask; call with the lock held.
void subscribeMask(Core& core, int mask) {
    // A new subscription replaces the old mask on the server, so the earlier bits are sent again.
    // With sources (0x2) already active, adding sinks and server (0x81) asks for 0x83. The mask is
    // never narrowed when a subscription ends.
    const int wanted = core.subscribedMask | mask;
    if (wanted == core.subscribedMask) return;
    pa_context_set_subscribe_callback(core.context, onSubscription, &core);
    waitFor(core, pa_context_subscribe(core.context, static_cast<pa_subscription_mask_t>(wanted), onSuccess, &core),
            "subscribe");
    // Recorded after the wait, so a request that threw is sent again next time.
    core.subscribedMask = wanted;
}

struct SinkQuery {
    Core* core;
    std::optional<PulseSinkInfo> found;
};

void onSinkInfo(pa_context*, const pa_sink_info* i, int eol, void* userdata) {
    auto* q = static_cast<SinkQuery*>(userdata);
    if (i) {
        PulseSinkInfo info;
        info.index = i->index;
        info.name = i->name ? i->name : "";
        info.description = i->description ? i->description : info.name;
        info.monitorSourceName = i->monitor_source_name ? i->monitor_source_name : "";
        info.sampleRate = static_cast<double>(i->sample_spec.rate);
        info.channels = i->sample_spec.channels;
        // The loudest channel stands for the sink, as a fraction of normal volume: 32768 of 65536
        // reads as 0.5, and amplified sinks exceed 1.
        info.volume = static_cast<double>(pa_cvolume_max(&i->volume)) / PA_VOLUME_NORM;
        info.muted = i->mute != 0;
        q->found = std::move(info);
    }
    if (eol != 0) pa_threaded_mainloop_signal(q->core->loop, 0);
}

}  // namespace

// A record or playback stream's state; reached from the loop's callbacks.
struct StreamState {
    // Keeps the loop and context alive for as long as the stream object exists, even after its
    // connection is gone.
    std::shared_ptr<Core> core;
    pa_stream* stream = nullptr;
    PulseStreamFormat format;
    std::uint32_t bufferFrames = 512;
    PulseRecordHandlers handlers;
    bool stopping = false;
    bool running = false;  // connected; failures are reported from here on

    static void onState(pa_stream* s, void* userdata) {
        auto* self = static_cast<StreamState*>(userdata);
        // Signalled before the early return, because awaitReady waits for these changes while
        // running is still false.
        pa_threaded_mainloop_signal(self->core->loop, 0);
        // Before running is set, a failure is thrown by awaitReady, so reporting it here too would
        // announce it twice.
        if (self->stopping || !self->running) return;
        auto state = pa_stream_get_state(s);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            // A broken connection fails every stream after the context itself.
            const bool connected = contextGood(self->core->context);
            if (self->handlers.onEvent)
                self->handlers.onEvent(connected ? PulseStreamEvent::failed : PulseStreamEvent::disconnected);
        }
    }

    static void onMoved(pa_stream*, void* userdata) {
        auto* self = static_cast<StreamState*>(userdata);
        if (!self->stopping && self->handlers.onEvent) self->handlers.onEvent(PulseStreamEvent::moved);
    }

    static void onRead(pa_stream* s, std::size_t, void* userdata) {
        auto* self = static_cast<StreamState*>(userdata);
        // One frame is a float for each channel: 8 bytes for stereo.
        const std::size_t frameBytes = sizeof(float) * self->format.channels;
        while (!self->stopping && pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // Zero bytes mean the buffer is empty; there is then nothing to drop either.
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            if (data) self->deliver(s, static_cast<const float*>(data), bytes / frameBytes);
            pa_stream_drop(s);  // a hole (data null) is dropped without delivery
        }
    }

    void deliver(pa_stream* s, const float* samples, std::size_t frames) {
        // The latency of a record stream is the age of the sample at the read
        // index, which is the first frame of what was just peeked.
        const double now = hostTimeSeconds();
        // Fallback when no latency is known yet: the block is taken to end now, so 480 frames at
        // 48000 Hz began 10 ms ago.
        double first = now - static_cast<double>(frames) / format.sampleRate;
        pa_usec_t latency = 0;
        int negative = 0;
        // A latency of 20000 µs puts the first frame 0.02 s before now; a negative one puts it
        // after now.
        if (pa_stream_get_latency(s, &latency, &negative) == 0)
            first = now - (negative ? -1.0 : 1.0) * static_cast<double>(latency) / 1e6;
        std::size_t offset = 0;
        // Cuts the block into pieces of at most bufferFrames: 1200 frames at 512 arrive as 512,
        // 512 and 176, each stamped by its offset, so the second is 512 / sampleRate later. A
        // handler that stops the stream gets no further piece.
        while (offset < frames && !stopping) {
            const std::size_t n = std::min<std::size_t>(bufferFrames, frames - offset);
            if (handlers.onBuffer)
                handlers.onBuffer(samples + offset * format.channels, n,
                                  first + static_cast<double>(offset) / format.sampleRate);
            offset += n;
        }
    }

    // Detaches and releases the stream; the caller holds the loop lock.
    void releaseStream() noexcept {
        stopping = true;
        if (!stream) return;
        // Callbacks are detached before disconnecting, so the termination this causes is not
        // reported as an event.
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        // Marks the stream as gone; a second release returns early and sourceName() gives an empty
        // name.
        stream = nullptr;
    }

    // May be repeated, and may come from a handler, where LoopLock does not lock again.
    void stop() noexcept {
        if (!core) return;
        LoopLock lock(core->loop);
        releaseStream();
    }
};

// A new stream for `state` in 32-bit floats of its format, reporting its
// state changes to `state`; under the loop lock.
void createStream(Core& core, StreamState& state, const std::string& name, const char* operation) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = static_cast<std::uint32_t>(state.format.sampleRate);
    // Narrowing to 8 bits keeps the value, since record() and playback() refuse more than
    // PA_CHANNELS_MAX channels.
    spec.channels = static_cast<std::uint8_t>(state.format.channels);
    state.stream = pa_stream_new(core.context, name.c_str(), &spec, nullptr);
    if (!state.stream) throw PulseError(operation, pa_context_errno(core.context));
    // Set before the stream is connected, so that no state change goes by without waking
    // awaitReady.
    pa_stream_set_state_callback(state.stream, StreamState::onState, &state);
}

// Waits until a stream whose connection began with `connectResult` is ready;
// otherwise releases it and throws, naming the device. Under the loop lock.
void awaitReady(Core& core, StreamState& state, int connectResult, const char* operation, std::string device) {
    // Releases the stream before throwing, since StreamState has no destructor that would. The
    // error code is an argument, so it is read before the release can change it.
    auto fail = [&](int code) {
        state.releaseStream();
        if (code == PA_ERR_TIMEOUT) device += ": " + noAnswerDetail(core);
        throw PulseError(operation, code, device);
    };
    if (connectResult < 0) fail(pa_context_errno(core.context));
    if (!waitForStream(core, state.stream)) fail(PA_ERR_TIMEOUT);
    if (pa_stream_get_state(state.stream) != PA_STREAM_READY) fail(pa_context_errno(core.context));
    // From now on onState reports failures through the handler instead of leaving them to this
    // function.
    state.running = true;
}

}  // namespace pulse_detail

using pulse_detail::Core;
using pulse_detail::StreamState;

PulseSubscription::PulseSubscription(std::shared_ptr<Core> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}

// Erasing from both maps is harmless because the id exists in one of them. Off the loop's thread,
// the lock first waits for a running handler, so none is active once this returns.
PulseSubscription::~PulseSubscription() {
    pulse_detail::LoopLock lock(core_->loop);
    core_->sourceHandlers.erase(id_);
    core_->outputHandlers.erase(id_);
}

PulseRecordStream::PulseRecordStream(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}

PulseRecordStream::~PulseRecordStream() { stop(); }

// Needs no lock: the format is set before the stream is connected and not changed afterwards.
const PulseStreamFormat& PulseRecordStream::format() const noexcept { return state_->format; }

// Asks the stream itself, so the answer follows a move to another source and names the real device
// behind a default one.
std::string PulseRecordStream::sourceName() const {
    pulse_detail::LoopLock lock(state_->core->loop);
    if (!state_->stream) return {};
    const char* name = pa_stream_get_device_name(state_->stream);
    return name ? name : "";
}

void PulseRecordStream::stop() noexcept { state_->stop(); }

PulseConnection::PulseConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Releases one share of the Core; the loop goes on while a subscription or stream still holds
// another.
PulseConnection::~PulseConnection() = default;

std::unique_ptr<PulseConnection> PulseConnection::connect(const std::string& applicationName,
                                                          std::chrono::milliseconds answerLimit) {
    pulse_detail::requirePositive(answerLimit, "connect");
    // Declared before the lock below, so if something throws, the lock is released first and ~Core
    // may then stop the loop.
    auto core = std::make_shared<Core>();
    core->answerLimit = answerLimit;
    core->loop = pa_threaded_mainloop_new();
    if (!core->loop) throw PulseError("connect", PA_ERR_INTERNAL, "no main loop");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, applicationName.c_str());
    core->context =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(core->loop), applicationName.c_str(), props);
    // The context made its own copy of the properties.
    pa_proplist_free(props);
    if (!core->context) throw PulseError("connect", PA_ERR_INTERNAL, "no context");
    // The raw pointer stays valid for the callback because ~Core stops the loop before anything
    // else is destroyed.
    pa_context_set_state_callback(core->context, pulse_detail::onContextState, core.get());
    if (pa_threaded_mainloop_start(core->loop) < 0) throw PulseError("connect", PA_ERR_INTERNAL, "loop did not start");

    pulse_detail::LoopLock lock(core->loop);
    // A null server name picks the default server; the flag keeps the library from starting a
    // sound daemon by itself.
    if (pa_context_connect(core->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        throw PulseError("connect", pa_context_errno(core->context));
    // Ends on failure as well as on readiness, so a refused connection is reported at once and not
    // after the full limit.
    const bool answered = pulse_detail::waitForAnswer(*core, [&] {
        const auto state = pa_context_get_state(core->context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!answered) throw pulse_detail::noAnswer(*core, "connect");
    if (pa_context_get_state(core->context) != PA_CONTEXT_READY)
        throw PulseError("connect", pa_context_errno(core->context));
    return std::unique_ptr<PulseConnection>(new PulseConnection(std::move(core)));
}

bool PulseConnection::isConnected() {
    pulse_detail::LoopLock lock(core_->loop);
    return pa_context_get_state(core_->context) == PA_CONTEXT_READY;
}

// Changed under the lock because waits read it there. A wait already in progress keeps the timer
// it started with.
void PulseConnection::setAnswerLimit(std::chrono::milliseconds answerLimit) {
    pulse_detail::requirePositive(answerLimit, "setAnswerLimit");
    pulse_detail::LoopLock lock(core_->loop);
    core_->answerLimit = answerLimit;
}

std::vector<PulseSourceInfo> PulseConnection::sources() {
    pulse_detail::requireOffLoopThread(*core_, "listSources");
    pulse_detail::LoopLock lock(core_->loop);
    // The callback writes into this local. That works because waitFor cancels an operation that
    // has not answered in time, so no late callback finds the stack frame gone.
    pulse_detail::SourceQuery query{core_.get(), {}, false};
    pulse_detail::waitFor(*core_, pa_context_get_source_info_list(core_->context, pulse_detail::onSourceInfo, &query),
                          "listSources");
    if (query.missing) throw PulseError("listSources", pa_context_errno(core_->context));
    return query.found;
}

std::optional<PulseSourceInfo> PulseConnection::sourceNamed(const std::string& name) {
    pulse_detail::requireOffLoopThread(*core_, "sourceInfo");
    pulse_detail::LoopLock lock(core_->loop);
    pulse_detail::SourceQuery query{core_.get(), {}, false};
    pulse_detail::waitFor(
        *core_, pa_context_get_source_info_by_name(core_->context, name.c_str(), pulse_detail::onSourceInfo, &query),
        "sourceInfo");
    // An unknown name is an ordinary result and gives nullopt; other codes are thrown.
    if (query.found.empty()) {
        int code = pa_context_errno(core_->context);
        if (code == PA_ERR_NOENTITY || code == PA_OK) return std::nullopt;
        throw PulseError("sourceInfo", code);
    }
    return query.found.front();
}

PulseServerInfo PulseConnection::serverInfo() {
    pulse_detail::requireOffLoopThread(*core_, "serverInfo");
    pulse_detail::LoopLock lock(core_->loop);
    struct Query {
        Core* core;
        PulseServerInfo info;
    } query{core_.get(), {}};
    // Captures nothing, so it converts to the plain function pointer the library expects; the
    // query travels as userdata. A server without a default device leaves the name empty.
    auto callback = [](pa_context*, const pa_server_info* i, void* userdata) {
        auto* q = static_cast<Query*>(userdata);
        if (i) {
            q->info.defaultSourceName = i->default_source_name ? i->default_source_name : "";
            q->info.defaultSinkName = i->default_sink_name ? i->default_sink_name : "";
        }
        pa_threaded_mainloop_signal(q->core->loop, 0);
    };
    pulse_detail::waitFor(*core_, pa_context_get_server_info(core_->context, callback, &query), "serverInfo");
    return query.info;
}

std::unique_ptr<PulseSubscription> PulseConnection::subscribeSources(
    std::function<void(PulseSourceEvent, std::uint32_t)> handler) {
    pulse_detail::requireOffLoopThread(*core_, "subscribe");
    pulse_detail::LoopLock lock(core_->loop);
    // Subscribing comes first: if it throws, no handler has been registered. The lock is still
    // held for the insertion, so no event can slip between the two.
    pulse_detail::subscribeMask(*core_, PA_SUBSCRIPTION_MASK_SOURCE);
    const auto id = core_->nextHandlerId++;
    core_->sourceHandlers.emplace(id, std::move(handler));
    return std::make_unique<PulseSubscription>(core_, id);
}

std::unique_ptr<PulseSubscription> PulseConnection::subscribeOutputs(
    std::function<void(PulseOutputEvent, std::uint32_t)> handler) {
    pulse_detail::requireOffLoopThread(*core_, "subscribe");
    pulse_detail::LoopLock lock(core_->loop);
    pulse_detail::subscribeMask(*core_, PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
    const auto id = core_->nextHandlerId++;
    core_->outputHandlers.emplace(id, std::move(handler));
    return std::make_unique<PulseSubscription>(core_, id);
}

std::optional<PulseSinkInfo> PulseConnection::sinkNamed(const std::string& name) {
    pulse_detail::requireOffLoopThread(*core_, "sinkInfo");
    pulse_detail::LoopLock lock(core_->loop);
    pulse_detail::SinkQuery query{core_.get(), std::nullopt};
    pulse_detail::waitFor(
        *core_, pa_context_get_sink_info_by_name(core_->context, name.c_str(), pulse_detail::onSinkInfo, &query),
        "sinkInfo");
    if (!query.found) {
        int code = pa_context_errno(core_->context);
        if (code == PA_ERR_NOENTITY || code == PA_OK) return std::nullopt;
        throw PulseError("sinkInfo", code);
    }
    return query.found;
}

namespace pulse_detail {
namespace {

// Stays false unless the server confirms, so a refused command reads as failure.
struct SuccessQuery {
    Core* core;
    bool success = false;
};

void onSuccessReported(pa_context*, int success, void* userdata) {
    auto* q = static_cast<SuccessQuery*>(userdata);
    q->success = success != 0;
    pa_threaded_mainloop_signal(q->core->loop, 0);
}

}  // namespace
}  // namespace pulse_detail

bool PulseConnection::setSinkVolume(const std::string& name, double volume) {
    pulse_detail::requireOffLoopThread(*core_, "setSinkVolume");
    // Written as a negated comparison so that NaN is rejected too.
    if (!(volume >= 0) || volume > 1.5) throw PulseError("setSinkVolume", PA_ERR_INVALID, "volume out of range");
    // Runs before this method takes the lock, because sinkNamed locks and waits on its own. It
    // also supplies the channel count needed below.
    std::optional<PulseSinkInfo> sink = sinkNamed(name);
    if (!sink) return false;
    pa_cvolume levels;
    // Sets each channel to the same level, rounded to the nearest step: 0.3 * 65536 is 19660.8 and
    // becomes 19661. Differences between channels are lost.
    pa_cvolume_set(&levels, sink->channels, static_cast<pa_volume_t>(volume * PA_VOLUME_NORM + 0.5));
    pulse_detail::LoopLock lock(core_->loop);
    pulse_detail::SuccessQuery query{core_.get()};
    pulse_detail::waitFor(*core_,
                          pa_context_set_sink_volume_by_name(core_->context, sink->name.c_str(), &levels,
                                                             pulse_detail::onSuccessReported, &query),
                          "setSinkVolume");
    return query.success;
}

// Needs no lookup first, as muting takes no channel count; for an unknown sink the server reports
// failure and the result is false.
bool PulseConnection::setSinkMute(const std::string& name, bool muted) {
    pulse_detail::requireOffLoopThread(*core_, "setSinkMute");
    pulse_detail::LoopLock lock(core_->loop);
    pulse_detail::SuccessQuery query{core_.get()};
    pulse_detail::waitFor(*core_,
                          pa_context_set_sink_mute_by_name(core_->context, name.c_str(), muted ? 1 : 0,
                                                           pulse_detail::onSuccessReported, &query),
                          "setSinkMute");
    return query.success;
}

std::unique_ptr<PulseRecordStream> PulseConnection::record(const PulseRecordRequest& request,
                                                           PulseRecordHandlers handlers) {
    pulse_detail::requireOffLoopThread(*core_, "connectRecord");
    // The negated comparison also rejects a NaN rate. A zero bufferFrames would keep deliver()
    // from ever advancing.
    if (!(request.format.sampleRate > 0) || request.format.channels == 0 || request.format.channels > PA_CHANNELS_MAX ||
        request.bufferFrames == 0)
        throw PulseError("connectRecord", PA_ERR_INVALID, "bad format");

    auto state = std::make_shared<StreamState>();
    state->core = core_;
    state->format = request.format;
    state->bufferFrames = request.bufferFrames;
    state->handlers = std::move(handlers);

    pulse_detail::LoopLock lock(core_->loop);
    pulse_detail::createStream(*core_, *state, request.streamName, "connectRecord");
    // Callbacks are in place before connecting, so the first audio is not missed. They hold a
    // plain pointer to the state, which the returned stream object keeps alive.
    pa_stream_set_read_callback(state->stream, StreamState::onRead, state.get());
    pa_stream_set_moved_callback(state->stream, StreamState::onMoved, state.get());

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Asks for fragments of one buffer: 512 stereo frames are 512 * 4 * 2 = 4096 bytes.
    attr.fragsize = static_cast<std::uint32_t>(request.bufferFrames * sizeof(float) * request.format.channels);
    // All bits set means "server's choice"; these three concern playback only.
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // The two timing flags keep latency data fresh and interpolated locally, so deliver() can ask
    // for the latency without a round trip to the server.
    int flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE;
    // A source chosen by name must not be swapped for another; a stream on the default source may
    // be moved, which onMoved reports.
    if (request.sourceName) flags |= PA_STREAM_DONT_MOVE;
    const char* device = request.sourceName ? request.sourceName->c_str() : nullptr;

    pulse_detail::awaitReady(
        *core_, *state, pa_stream_connect_record(state->stream, device, &attr, static_cast<pa_stream_flags_t>(flags)),
        "connectRecord", request.sourceName.value_or("default source"));
    return std::make_unique<PulseRecordStream>(std::move(state));
}

PulsePlaybackStream::PulsePlaybackStream(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}

PulsePlaybackStream::~PulsePlaybackStream() { stop(); }

const PulseStreamFormat& PulsePlaybackStream::format() const noexcept { return state_->format; }

// Cuts off current playback and starts the given samples without waiting for the server's replies.
// With zero frames it just silences the stream.
void PulsePlaybackStream::replace(const float* interleaved, std::size_t frames) {
    pulse_detail::requireOffLoopThread(*state_->core, "playbackWrite");
    pulse_detail::LoopLock lock(state_->core->loop);
    if (!state_->stream || pa_stream_get_state(state_->stream) != PA_STREAM_READY)
        throw PulseError("playbackWrite", PA_ERR_BADSTATE, "stream not ready");
    // The server handles commands in order: the flush cuts off what still
    // sounds, the write follows, and the trigger starts it without waiting
    // for the prebuffer to fill.
    if (pa_operation* flushed = pa_stream_flush(state_->stream, nullptr, nullptr)) pa_operation_unref(flushed);
    // 480 stereo frames are 480 * 2 * 4 = 3840 bytes.
    const std::size_t bytes = frames * state_->format.channels * sizeof(float);
    // With no free callback the library copies the samples, so the caller may reuse its buffer on
    // return.
    if (bytes > 0 && pa_stream_write(state_->stream, interleaved, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        throw PulseError("playbackWrite", pa_context_errno(state_->core->context));
    if (pa_operation* triggered = pa_stream_trigger(state_->stream, nullptr, nullptr)) pa_operation_unref(triggered);
}

void PulsePlaybackStream::stop() noexcept { state_->stop(); }

// Sets no event handlers: a stream that fails later shows up as a PA_ERR_BADSTATE error from the
// next replace().
std::unique_ptr<PulsePlaybackStream> PulseConnection::playback(const PulsePlaybackRequest& request) {
    pulse_detail::requireOffLoopThread(*core_, "connectPlayback");
    if (!(request.format.sampleRate > 0) || request.format.channels == 0 || request.format.channels > PA_CHANNELS_MAX)
        throw PulseError("connectPlayback", PA_ERR_INVALID, "bad format");

    auto state = std::make_shared<StreamState>();
    state->core = core_;
    state->format = request.format;

    pulse_detail::LoopLock lock(core_->loop);
    pulse_detail::createStream(*core_, *state, request.streamName, "connectPlayback");
    // Null lets the server choose its default sink.
    const char* device = request.sinkName ? request.sinkName->c_str() : nullptr;
    pulse_detail::awaitReady(
        *core_, *state, pa_stream_connect_playback(state->stream, device, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr),
        "connectPlayback", request.sinkName.value_or("default sink"));
    return std::make_unique<PulsePlaybackStream>(std::move(state));
}

}  // namespace platform
