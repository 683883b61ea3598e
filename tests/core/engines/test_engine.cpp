/*
 * Implements a speech engine and a streaming session for tests, with results derived from the
 * input instead of from a model. The engine checks requests against its descriptors, remembers
 * which models were prepared, and keeps the sessions it makes so that tests can look at them
 * later. Session creation can be held: a test sets the hold, starts creation on another thread,
 * waits until it is blocked, and then releases it or cancels the task.
 */
#include "core/engines/test_engine.h"

#include <algorithm>

#include "base/concurrency/cancellation.h"
#include "core/engines/speech_engine_error.h"

namespace vantoril::core::testing_support {

void CollectingSession::append(const std::vector<float>& samples) {
    std::size_t total;
    {
        std::lock_guard lock(mutex_);
        samples_ += samples.size();
        total = samples_;
    }
    // Called after the lock is released, so a handler may ask for sampleCount without waiting on
    // this call. It gets the total copied above, not one a parallel append has since raised.
    if (onPartial_) onPartial_(std::to_string(total) + " samples");
}

TranscriptionResult CollectingSession::finish() {
    TranscriptionMetrics metrics;
    // Assumes 16000 samples per second: 2400 samples give 0.15 seconds. No samples give 0.
    metrics.audioDuration = static_cast<double>(sampleCount()) / 16000.0;
    return TranscriptionResult(std::to_string(sampleCount()) + " samples", std::nullopt, model_, {}, {}, {}, metrics);
}

// Only records the call for tests to check; append and finish don't look at the flag and keep
// working afterwards.
void CollectingSession::cancel() noexcept { cancelled_ = true; }

std::size_t CollectingSession::sampleCount() const {
    std::lock_guard lock(mutex_);
    return samples_;
}

bool TestEngine::serves(const SpeechModelID& model) const {
    return std::any_of(descriptors_.begin(), descriptors_.end(), [&](const auto& d) { return d.id == model; });
}

// Each model the engine lists counts as installed, so remove affects preparation only.
bool TestEngine::isInstalled(const SpeechModelID& model) { return serves(model); }

bool TestEngine::isPrepared(const SpeechModelID& model) {
    std::lock_guard lock(mutex_);
    return std::find(prepared_.begin(), prepared_.end(), model) != prepared_.end();
}

void TestEngine::prepare(const SpeechModelID& model, const PreparationProgressHandler& progress) {
    if (!serves(model)) throw SpeechEngineError::unsupportedModel(model);
    if (progress) progress(ModelPreparationProgress(model, 0, "Loading", ModelPreparationStage::load));
    {
        std::lock_guard lock(mutex_);
        // Stored before the ready report, so a handler that reacts to it already finds the model
        // prepared. Preparing twice stores the ID twice.
        prepared_.push_back(model);
    }
    if (progress) progress(ModelPreparationProgress(model, 1, "Ready", ModelPreparationStage::ready));
}

void TestEngine::remove(const SpeechModelID& model) {
    std::lock_guard lock(mutex_);
    // Erases each entry for the model, so one remove is enough even after repeated preparation.
    prepared_.erase(std::remove(prepared_.begin(), prepared_.end(), model), prepared_.end());
}

TranscriptionResult TestEngine::transcribe(const TranscriptionRequest& request) {
    // Checked before preparation, so an unknown model is reported as unsupported and not as
    // unprepared.
    if (!serves(request.modelID)) throw SpeechEngineError::unsupportedModel(request.modelID);
    if (!isPrepared(request.modelID)) throw SpeechEngineError::modelNotPrepared(request.modelID);
    return TranscriptionResult(request.audioURL.filename().string(), std::nullopt, request.modelID, request.languages,
                               {}, {}, {});
}

std::shared_ptr<StreamingTranscriptionSession> TestEngine::makeStreamingSession(
    const StreamingSessionConfiguration& configuration, const PartialTextHandler& onPartial) {
    const auto descriptor = std::find_if(descriptors_.begin(), descriptors_.end(),
                                         [&](const auto& d) { return d.id == configuration.modelID; });
    if (descriptor == descriptors_.end()) throw SpeechEngineError::unsupportedModel(configuration.modelID);
    // Streaming depends on the capability alone; unlike transcribe, this doesn't ask for a
    // prepared model.
    if (!descriptor->has(ModelCapability::streaming))
        throw SpeechEngineError::unsupportedStreaming(configuration.modelID);
    {
        std::unique_lock lock(mutex_);
        if (hold_) {
            // Set and announced under the lock before waiting, so waitUntilCreationBlocked returns
            // only once creation has reached the hold.
            blocked_ = true;
            changed_.notify_all();
            try {
                base::cancellableWait(changed_, lock, [&] { return !hold_; });
            } catch (...) {
                // Cleared on this way out too, or a later waitUntilCreationBlocked could return at
                // once on a stale flag. Since the exception leaves the method, no session is made
                // or listed.
                blocked_ = false;
                throw;
            }
            blocked_ = false;
        }
    }
    auto session = std::make_shared<CollectingSession>(configuration.modelID, onPartial);
    std::lock_guard lock(mutex_);
    sessions_.push_back(session);
    return session;
}

void TestEngine::holdSessionCreation() {
    std::lock_guard lock(mutex_);
    hold_ = true;
}

void TestEngine::releaseSessionCreation() {
    {
        std::lock_guard lock(mutex_);
        hold_ = false;
    }
    changed_.notify_all();
}

void TestEngine::waitUntilCreationBlocked() {
    std::unique_lock lock(mutex_);
    // Needs a hold in place and a creation running on another thread; otherwise nothing sets the
    // flag and the call doesn't return.
    changed_.wait(lock, [&] { return blocked_; });
}

std::vector<std::shared_ptr<CollectingSession>> TestEngine::madeSessions() const {
    std::lock_guard lock(mutex_);
    // Returns a copy of the list, so a test can walk it while sessions are added. The sessions
    // themselves are shared, so a later cancel shows through the copy.
    return sessions_;
}

SpeechModelDescriptor descriptorFor(const std::string& id, bool streaming) {
    SpeechModelDescriptor d;
    d.id = SpeechModelID(id);
    d.name = id;
    d.capabilities = {ModelCapability::batch};
    if (streaming) d.capabilities.insert(ModelCapability::streaming);
    return d;
}

}  // namespace vantoril::core::testing_support
