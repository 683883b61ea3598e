/*
 * Carries out speech work on tasks while the awaiting coroutine is suspended. Apart from
 * setDriftFallbackObserver, each public coroutine wraps its blocking part in a base::Task and
 * awaits it. mutex_ guards the engine registry, the streaming slot and the review leases; the
 * usual path looks up an engine or session under it, lets go, and only then makes the long call.
 * File and sample transcriptions outside meeting mode also pass their result to driftFallback,
 * with a callback that can repeat the work on another on-device model.
 */
#include "app/transcription/transcription_coordinator.h"

#include "app/transcription/transcription_coordinator_scopes.h"

#include "base/concurrency/cancellation.h"
#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "core/second_opinion/drift_fallback_pass.h"

namespace vantoril::app {

using core::SpeechEngineError;
using core::SpeechModelID;
using core::TranscriptionResult;

TranscriptionCoordinator::TranscriptionCoordinator(TranscriptionCoordinatorOptions options)
    : options_(std::move(options)), local_(options_.local) {
    // Refused at once, because local_ is later called without a check.
    if (!local_) throw std::invalid_argument("TranscriptionCoordinator needs an on-device engine");
    cloud_ = makeCloud(cloudRealtimeDelay_, cloudMaximumAudioDuration_);
    // The registry holds its own pointers to both engines, so it has to be rebuilt whenever cloud_
    // is replaced.
    engines_ = core::SpeechEngineRegistry({local_, cloud_});
}

TranscriptionCoordinator::~TranscriptionCoordinator() {
    // Declared outside the inner block, so it is destroyed after the lock guard. The members are
    // still alive at that point, so the ending thread can use them.
    base::Task<void> prewarm;
    {
        std::lock_guard lock(mutex_);
        prewarm = std::move(fallbackPrewarm_);
    }
    // Cancelled and joined here, outside the lock its thread takes as it ends.
}

// Reads only options_ and its arguments, which is why configureCloudNow can call it without the
// lock.
std::shared_ptr<cloud::OpenAISpeechEngine> TranscriptionCoordinator::makeCloud(cloud::RealtimeDelay realtimeDelay,
                                                                               double maximumAudioDuration) const {
    cloud::OpenAIConfigurationInput input;
    input.apiBaseURL = options_.cloudAPIBaseURL.empty() ? std::string(cloud::OpenAIConfiguration::providerAPIBaseURL)
                                                        : options_.cloudAPIBaseURL;
    input.realtimeURL = options_.cloudRealtimeURL.empty() ? std::string(cloud::OpenAIConfiguration::providerRealtimeURL)
                                                          : options_.cloudRealtimeURL;
    input.realtimeDelay = realtimeDelay;
    input.realtimeCompletionTimeout = 60;
    input.credentialValidationTimeout = 15;
    // The caller's one maximum limits both file and realtime audio; diarization has its own fixed
    // limit.
    input.maximumFileAudioDuration = maximumAudioDuration;
    input.maximumRealtimeAudioDuration = maximumAudioDuration;
    input.maximumDiarizationAudioDuration = 750;
    // The segment values fit together: the target of 105 plus the search span of 15 gives the
    // maximum of 120. Change them as a group.
    input.fileSegmentTargetDuration = 105;
    input.fileSegmentMaximumDuration = 120;
    input.fileSegmentBoundarySearchDuration = 15;
    input.fileSegmentOverlapDuration = 0.75;
    auto provider = options_.cloudAPIKeyProvider;
    // Calling an empty std::function would throw std::bad_function_call, so a missing provider is
    // replaced by one that can be called.
    if (!provider) provider = [] { return std::string(); };
    return std::make_shared<cloud::OpenAISpeechEngine>(cloud::OpenAIConfiguration(input), std::move(provider),
                                                       options_.cloudCheckpointRoot, options_.cloudSession);
}

// Returns a counted copy taken under the lock, so the engine outlives a replacement by
// configureCloudNow while the caller still uses it.
std::shared_ptr<cloud::OpenAISpeechEngine> TranscriptionCoordinator::cloudEngine() const {
    std::lock_guard lock(mutex_);
    return cloud_;
}

// The caller must hold mutex_, as configureCloudNow can replace engines_. A model missing from the
// catalog, or listed there without an engine in the registry, is unsupported; a research-only
// model is unavailable.
std::shared_ptr<core::SpeechEngine> TranscriptionCoordinator::engineFor(const SpeechModelID& model) const {
    const auto descriptor = core::VantorilModels::descriptor(model);
    if (!descriptor) throw SpeechEngineError::unsupportedModel(model);
    if (descriptor->integrationStatus == core::ModelIntegrationStatus::researchOnly) {
        throw SpeechEngineError::unavailable("This model is retained as benchmark evidence only");
    }
    auto engine = engines_.engine(model);
    if (!engine) throw SpeechEngineError::unsupportedModel(model);
    return engine;
}

// For callers that do not hold mutex_; taking it twice on one thread is not allowed for a
// std::mutex.
std::shared_ptr<core::SpeechEngine> TranscriptionCoordinator::resolve(const SpeechModelID& model) const {
    std::lock_guard lock(mutex_);
    return engineFor(model);
}

// Called and left with the lock held, but the lock is let go in between, so anything read under it
// before the call may have changed afterwards. First stops a running review decode, then waits
// until the gate has no background job left.
void TranscriptionCoordinator::waitForBackgroundWork(std::unique_lock<std::mutex>& lock) {
    // The local copy keeps the decode alive while the lock is open, even if reviewDecode_ is
    // cleared meanwhile.
    if (auto decode = reviewDecode_) {
        // Cancelling runs the decode's stop callbacks: never under our lock.
        // The caller already counted itself (or claimed the slot), so no new
        // decode starts meanwhile.
        lock.unlock();
        decode->cancel();
        lock.lock();
    }
    // Asked only after relocking, since the last job may have ended during the cancel.
    if (backgroundWork_.isBackgroundIdle()) return;
    // The flag is shared with the continuation because the wait can end early through
    // cancellation. The gate may then still run the continuation, which must not write to a stack
    // variable that is gone.
    auto idle = std::make_shared<bool>(false);
    // Resumed under mutex_ by whoever ends the last background job.
    backgroundWork_.resumeWhenBackgroundIdle(core::BackgroundWorkGate::Continuation([idle] { *idle = true; }));
    base::cancellableWait(changed_, lock, [&] { return *idle; });
}

// Marks the model as no longer loaded just for a review. Needs mutex_ held. The loop goes through
// all leases, since several recordings can hold one on the same model.
void TranscriptionCoordinator::noteForegroundUse(const SpeechModelID& model) {
    for (auto& [audio, lease] : meetingQualityModelLeases_) {
        if (lease.modelID == model) lease.loadedByReview = false;
    }
}

// MARK: - Cloud and model operations

void TranscriptionCoordinator::configureCloudNow(cloud::RealtimeDelay realtimeDelay, double maximumAudioDuration) {
    // Built first, outside the lock; the configuration repairs the numbers.
    auto candidate = makeCloud(realtimeDelay, maximumAudioDuration);
    // Compares the repaired maximum, not the raw argument, because the repaired one is stored
    // below. Passing the same out-of-range number twice therefore counts as no change the second
    // time.
    const double maximum = cloud::OpenAIConfiguration(
                               cloud::OpenAIConfigurationInput{.maximumRealtimeAudioDuration = maximumAudioDuration})
                               .maximumRealtimeAudioDuration();
    // Outlives the lock guard, so if this is the last reference the old engine is destroyed with
    // mutex_ free.
    std::shared_ptr<cloud::OpenAISpeechEngine> old;
    {
        std::lock_guard lock(mutex_);
        // Comes before the session check, so repeating the present settings during a live session
        // does not throw.
        if (realtimeDelay == cloudRealtimeDelay_ && maximum == cloudMaximumAudioDuration_) return;
        if (streamingSlot_.isOccupied()) {
            throw SpeechEngineError::unavailable("Cloud settings cannot change during an active session");
        }
        // The engine and the registry change under one lock, so a lookup cannot find the old
        // registry beside the new engine.
        old = std::exchange(cloud_, std::move(candidate));
        engines_ = core::SpeechEngineRegistry({local_, cloud_});
        cloudRealtimeDelay_ = realtimeDelay;
        cloudMaximumAudioDuration_ = maximum;
    }
    // Calls still running on the old engine hold it; it goes when they end.
}

void TranscriptionCoordinator::prepareNow(const SpeechModelID& model,
                                          const core::PreparationProgressHandler& progress) {
    std::shared_ptr<core::SpeechEngine> engine;
    {
        std::lock_guard lock(mutex_);
        // The lookup comes first: an unsupported model throws before any lease is changed.
        engine = engineFor(model);
        noteForegroundUse(model);
    }
    // Lasts for the whole blocking prepare and ends with it, also when it throws.
    ModelUse use(*this, model);
    engine->prepare(model, progress);
}

void TranscriptionCoordinator::removeNow(const SpeechModelID& model) {
    ForegroundScope foreground(*this);
    std::shared_ptr<core::StreamingTranscriptionSession> streaming;
    {
        std::lock_guard lock(mutex_);
        // Only a session on the model being removed is taken out of the slot; one on another model
        // goes on.
        if (streamingSlot_.modelID() == model) streaming = streamingSlot_.release();
    }
    // The session is stopped before the engine is told to remove the model it uses, and outside
    // the lock.
    if (streaming) streaming->cancel();
    auto engine = resolve(model);
    ModelRemoval removal(*this, model);
    engine->remove(model);
}

// MARK: - Streaming

void TranscriptionCoordinator::startStreamingNow(const core::StreamingSessionConfiguration& configuration,
                                                 const core::PartialTextHandler& onPartial) {
    std::shared_ptr<core::StreamingTranscriptionSession> session;
    {
        std::unique_lock lock(mutex_);
        // Claimed before the wait, which opens the lock for a while, so the slot is already taken
        // when another start looks at it. It stands outside the try because a claim that fails
        // leaves nothing of ours to abandon.
        streamingSlot_.claim(configuration.modelID);
        try {
            // Streaming is not counted as foreground work: the occupied slot
            // keeps reviews out, and a running review decode is stopped.
            waitForBackgroundWork(lock);
            noteForegroundUse(configuration.modelID);
        } catch (...) {
            streamingSlot_.abandonClaim();
            throw;
        }
    }
    try {
        // Runs without the lock, as making a session may take long. A cancel or a removal can
        // therefore empty the slot meanwhile.
        auto engine = resolve(configuration.modelID);
        session = engine->makeStreamingSession(configuration, onPartial);
    } catch (...) {
        // The first lock ended with its block, so it is taken again before the slot is touched.
        std::lock_guard lock(mutex_);
        streamingSlot_.abandonClaim();
        throw;
    }
    bool kept = false;
    {
        std::lock_guard lock(mutex_);
        // Fails when the claim has gone. If cancelStreamingNow ran while the session was being
        // made, it emptied the slot; install then returns false, the new session is cancelled here
        // and the caller gets a CancellationError.
        kept = streamingSlot_.install(session);
    }
    if (!kept) {
        session->cancel();
        throw base::CancellationError();
    }
}

TranscriptionResult TranscriptionCoordinator::finishStreamingNow() {
    std::shared_ptr<core::StreamingTranscriptionSession> session;
    {
        std::lock_guard lock(mutex_);
        // The session stays in the slot while finish runs, so cancelStreamingNow can still reach
        // it from another thread.
        session = streamingSlot_.session();
    }
    if (!session) throw SpeechEngineError::unavailable("No transcription session is active");
    // Frees the slot only if it still holds this session. If session A was cancelled during its
    // finish and B has started since, the slot holds B and must be left alone.
    auto releaseIfSame = [&] {
        std::lock_guard lock(mutex_);
        if (streamingSlot_.session() == session) streamingSlot_.release();
    };
    try {
        TranscriptionResult result = session->finish();
        releaseIfSame();
        return result;
    } catch (...) {
        // A failed finish frees the slot too, so it does not block the next start.
        releaseIfSame();
        throw;
    }
}

void TranscriptionCoordinator::cancelStreamingNow() noexcept {
    std::shared_ptr<core::StreamingTranscriptionSession> session;
    {
        std::lock_guard lock(mutex_);
        // Emptied under the lock, cancelled outside it. An append or finish that copied the
        // pointer earlier keeps the session alive until it returns.
        session = streamingSlot_.release();
    }
    if (session) session->cancel();
}

// MARK: - File and sample transcription

TranscriptionResult TranscriptionCoordinator::transcribeFileNow(const core::TranscriptionRequest& request) {
    // Lives until the method returns, so it covers the fallback run as well as the first one.
    ForegroundScope foreground(*this);
    std::shared_ptr<core::SpeechEngine> engine;
    {
        std::lock_guard lock(mutex_);
        engine = engineFor(request.modelID);
        noteForegroundUse(request.modelID);
    }
    // The lambda limits the ModelUse to the first run; it has ended before the fallback takes one
    // for its own model.
    TranscriptionResult primary = [&] {
        ModelUse use(*this, request.modelID);
        return engine->transcribe(request);
    }();
    // Meeting results are returned as they are, without a drift check.
    if (request.mode == core::TranscriptionMode::meeting) return primary;
    return driftFallback(primary, request.languages, [&](const SpeechModelID& fallback) {
        core::TranscriptionRequest again = request;
        again.modelID = fallback;
        // The resume identifier and the context belong to the first request and are not carried
        // over to the other model.
        again.resumeID.reset();
        again.context.reset();
        ModelUse use(*this, fallback);
        // Calls local_ and not engine, so the repeat runs on the device even when the first run
        // used the cloud.
        return local_->transcribe(again);
    });
}

TranscriptionResult TranscriptionCoordinator::transcribeSamplesNow(
    const std::vector<float>& samples, const core::StreamingSessionConfiguration& configuration) {
    ForegroundScope foreground(*this);
    // Makes the same checks as engineFor but also needs the descriptor's location, to refuse cloud
    // models. After that local_ is called directly, without a registry lookup.
    const auto descriptor = core::VantorilModels::descriptor(configuration.modelID);
    if (!descriptor) throw SpeechEngineError::unsupportedModel(configuration.modelID);
    if (descriptor->integrationStatus == core::ModelIntegrationStatus::researchOnly) {
        throw SpeechEngineError::unavailable("This model is retained as benchmark evidence only");
    }
    if (descriptor->location == core::ModelLocation::cloud) {
        throw SpeechEngineError::unavailable("Direct sample transcription is local-only");
    }
    {
        std::lock_guard lock(mutex_);
        noteForegroundUse(configuration.modelID);
    }
    TranscriptionResult primary = [&] {
        ModelUse use(*this, configuration.modelID);
        return local_->transcribeSamples(samples, configuration);
    }();
    if (configuration.mode == core::TranscriptionMode::meeting) return primary;
    return driftFallback(primary, configuration.languages, [&](const SpeechModelID& fallback) {
        // Only the model changes; both runs read the same samples.
        core::StreamingSessionConfiguration again = configuration;
        again.modelID = fallback;
        ModelUse use(*this, fallback);
        return local_->transcribeSamples(samples, again);
    });
}

// MARK: - Coroutines

base::Async<void> TranscriptionCoordinator::setDriftFallbackObserver(DriftFallbackObserver observer) {
    // Runs on the awaiting thread without a task. The body has no co_await, so the coroutine
    // cannot be suspended while it holds the lock.
    std::lock_guard lock(mutex_);
    driftFallbackObserver_ = std::move(observer);
    co_return;
}

base::Async<void> TranscriptionCoordinator::configureCloud(cloud::RealtimeDelay realtimeDelay,
                                                           double maximumAudioDuration) {
    base::Task<void> task(
        [this, realtimeDelay, maximumAudioDuration] { configureCloudNow(realtimeDelay, maximumAudioDuration); });
    co_await std::move(task);
}

base::Async<void> TranscriptionCoordinator::validateCloudCredentials() {
    // The temporary pointer lives to the end of the statement, which keeps the engine alive even
    // if the settings change during the call.
    base::Task<void> task([this] { cloudEngine()->validateCredentials(); });
    co_await std::move(task);
}

base::Async<bool> TranscriptionCoordinator::isInstalled(SpeechModelID model) {
    // Capturing the parameter by reference works because it lives in the coroutine frame, which
    // stays in place while the task is awaited. The same holds for the reference captures in the
    // coroutines below.
    base::Task<bool> task([this, &model] {
        std::shared_ptr<core::SpeechEngine> engine;
        try {
            engine = resolve(model);
        } catch (const SpeechEngineError&) {
            return false;
        }
        return engine->isInstalled(model);
    });
    co_return co_await std::move(task);
}

base::Async<std::optional<std::int64_t>> TranscriptionCoordinator::installedSizeBytes(SpeechModelID model) {
    // The return type is spelled out because std::nullopt and the engine's result would otherwise
    // give two different types.
    base::Task<std::optional<std::int64_t>> task([this, &model]() -> std::optional<std::int64_t> {
        std::shared_ptr<core::SpeechEngine> engine;
        try {
            engine = resolve(model);
        } catch (const SpeechEngineError&) {
            return std::nullopt;
        }
        return engine->installedSizeBytes(model);
    });
    co_return co_await std::move(task);
}

base::Async<void> TranscriptionCoordinator::prepare(SpeechModelID model, core::PreparationProgressHandler progress) {
    base::Task<void> task([this, &model, &progress] { prepareNow(model, progress); });
    co_await std::move(task);
}

base::Async<void> TranscriptionCoordinator::remove(SpeechModelID model) {
    base::Task<void> task([this, &model] { removeNow(model); });
    co_await std::move(task);
}

base::Async<void> TranscriptionCoordinator::startStreaming(core::StreamingSessionConfiguration configuration,
                                                           core::PartialTextHandler onPartial) {
    base::Task<void> task([this, &configuration, &onPartial] { startStreamingNow(configuration, onPartial); });
    co_await std::move(task);
}

base::Async<void> TranscriptionCoordinator::append(std::vector<float> samples) {
    // Every append has a task of its own, so the caller keeps samples in order by awaiting one
    // call before making the next.
    base::Task<void> task([this, &samples] {
        std::shared_ptr<core::StreamingTranscriptionSession> session;
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock, then used without it: a cancel at the same time empties the
            // slot but does not destroy the session.
            session = streamingSlot_.session();
        }
        if (!session) throw SpeechEngineError::unavailable("No transcription session is active");
        session->append(samples);
    });
    co_await std::move(task);
}

base::Async<TranscriptionResult> TranscriptionCoordinator::finishStreaming() {
    base::Task<TranscriptionResult> task([this] { return finishStreamingNow(); });
    co_return co_await std::move(task);
}

base::Async<void> TranscriptionCoordinator::cancelStreaming() {
    // Does not wait for a finishStreaming that is still blocked, since that one calls finish
    // without holding mutex_.
    base::Task<void> task([this] { cancelStreamingNow(); });
    co_await std::move(task);
}

base::Async<TranscriptionResult> TranscriptionCoordinator::transcribeFile(core::TranscriptionRequest request) {
    base::Task<TranscriptionResult> task([this, &request] { return transcribeFileNow(request); });
    co_return co_await std::move(task);
}

base::Async<TranscriptionResult> TranscriptionCoordinator::transcribeSamples(
    std::vector<float> samples, core::StreamingSessionConfiguration configuration) {
    // The samples stay in this frame and are passed on by reference, so a long recording is not
    // copied for the task.
    base::Task<TranscriptionResult> task(
        [this, &samples, &configuration] { return transcribeSamplesNow(samples, configuration); });
    co_return co_await std::move(task);
}

base::Async<MeetingQualityPassPreparation> TranscriptionCoordinator::prepareMeetingQualityPass(
    std::filesystem::path audio, TranscriptionResult primary, std::vector<core::SpeechLanguage> languages) {
    base::Task<MeetingQualityPassPreparation> task(
        [this, &audio, &primary, &languages] { return prepareMeetingQualityPassNow(audio, primary, languages); });
    co_return co_await std::move(task);
}

base::Async<core::MeetingQualityUnitReview> TranscriptionCoordinator::reviewMeetingQualityUnit(
    std::filesystem::path audio, core::MeetingQualityUnit unit, std::vector<core::TranscriptWord> primaryWords,
    std::vector<core::SpeechLanguage> languages, SpeechModelID secondaryModel) {
    // All five arguments are borrowed from this frame for the length of the review.
    base::Task<core::MeetingQualityUnitReview> task([this, &audio, &unit, &primaryWords, &languages, &secondaryModel] {
        return reviewMeetingQualityUnitNow(audio, unit, primaryWords, languages, secondaryModel);
    });
    co_return co_await std::move(task);
}

base::Async<void> TranscriptionCoordinator::releaseMeetingQualityPass(std::filesystem::path audio) {
    // The pass is named by its audio path, so the caller gives the same path it used for preparing
    // and reviewing.
    base::Task<void> task([this, &audio] { releaseMeetingQualityPassNow(audio); });
    co_await std::move(task);
}

}  // namespace vantoril::app
