/*
 * Adapts the speech package's engine to the LocalSpeechEngine interface by passing each call to
 * the shared engine_. It keeps no state of its own, and results and exceptions go straight back to
 * the caller, except in unloadResidentModel and releaseMeetingQualityAudio, which swallow
 * exceptions. The full engine type is included here because the header only declares it.
 */
#include "app/transcription/local_speech_engine.h"

#include "local_engine/engine/ossavin_speech_engine.h"

namespace vantoril::app {

// engine must not be null: the methods use engine_ without a check. Ownership is shared with
// whoever else holds the pointer.
OssavinLocalEngine::OssavinLocalEngine(std::shared_ptr<local::OssavinSpeechEngine> engine)
    : engine_(std::move(engine)) {}

const std::string& OssavinLocalEngine::engineID() const noexcept { return engine_->engineID(); }

const std::vector<core::SpeechModelDescriptor>& OssavinLocalEngine::modelDescriptors() const noexcept {
    return engine_->modelDescriptors();
}

bool OssavinLocalEngine::isInstalled(const core::SpeechModelID& model) { return engine_->isInstalled(model); }

std::optional<std::int64_t> OssavinLocalEngine::installedSizeBytes(const core::SpeechModelID& model) {
    return engine_->installedSizeBytes(model);
}

bool OssavinLocalEngine::isPrepared(const core::SpeechModelID& model) { return engine_->isPrepared(model); }

void OssavinLocalEngine::prepare(const core::SpeechModelID& model, const core::PreparationProgressHandler& progress) {
    engine_->prepare(model, progress);
}

void OssavinLocalEngine::remove(const core::SpeechModelID& model) { engine_->remove(model); }

core::TranscriptionResult OssavinLocalEngine::transcribe(const core::TranscriptionRequest& request) {
    return engine_->transcribe(request);
}

std::shared_ptr<core::StreamingTranscriptionSession> OssavinLocalEngine::makeStreamingSession(
    const core::StreamingSessionConfiguration& configuration, const core::PartialTextHandler& onPartial) {
    return engine_->makeStreamingSession(configuration, onPartial);
}

// Reaches the engine's transcribe overload that takes samples and a configuration, not the one
// that takes a request.
core::TranscriptionResult OssavinLocalEngine::transcribeSamples(
    const std::vector<float>& samples, const core::StreamingSessionConfiguration& configuration) {
    return engine_->transcribe(samples, configuration);
}

void OssavinLocalEngine::prepareInstalled(const core::SpeechModelID& model) { engine_->prepareInstalled(model); }

void OssavinLocalEngine::unloadResidentModel(const core::SpeechModelID& model) noexcept {
    // The method is noexcept, so an exception leaving it would end the program; the handler stops
    // it here.
    try {
        engine_->unload(model);
    } catch (...) {
        // Unloading only drops references; nothing to report.
    }
}

std::vector<core::MeetingQualityUnit> OssavinLocalEngine::prepareMeetingQualityAudio(
    const std::filesystem::path& recording) {
    return engine_->prepareMeetingQualityAudio(recording);
}

// Not noexcept, unlike the release below: a failed decode reaches the caller as an exception.
core::MeetingQualityCandidate OssavinLocalEngine::meetingQualityCandidate(
    const std::filesystem::path& recording, const core::MeetingQualityUnit& unit, const core::SpeechModelID& model,
    const std::vector<core::SpeechLanguage>& languages) {
    return engine_->meetingQualityCandidate(recording, unit, model, languages);
}

void OssavinLocalEngine::releaseMeetingQualityAudio(const std::filesystem::path& recording) noexcept {
    // Caught for the same reason as in unloadResidentModel: nothing may leave a noexcept method.
    try {
        engine_->releaseMeetingQualityAudio(recording);
    } catch (...) {
        // Releasing removes a private temporary file; a failure leaves only that file.
    }
}

}  // namespace vantoril::app
