#pragma once
// What the transcription coordinator needs of the on-device engine beyond
// the engine contract: sample transcription, loading an installed model,
// unloading, and the audio side of a meeting review. OssavinLocalEngine is
// the real one; tests put gated or failing engines behind this interface
// where a timing or a failure must be injected.
//
// Like every engine, the calls block and run on worker threads; they honour
// the calling task's cancellation at their own cancellation points.

#include <filesystem>
#include <memory>
#include <vector>

#include "core/engines/speech_engine.h"
#include "core/second_opinion/meeting_quality_records.h"

namespace vantoril::local {
class OssavinSpeechEngine;
}

namespace vantoril::app {

class LocalSpeechEngine : public core::SpeechEngine {
public:
    // Buffered mono 16 kHz samples with the configuration's model.
    virtual core::TranscriptionResult transcribeSamples(const std::vector<float>& samples,
                                                        const core::StreamingSessionConfiguration& configuration) = 0;
    // Loads an installed model without downloading; throws when it cannot.
    virtual void prepareInstalled(const core::SpeechModelID& model) = 0;
    // Releases the model if it is loaded. Never fails.
    virtual void unloadResidentModel(const core::SpeechModelID& model) noexcept = 0;
    // Decodes the recording once for review and plans its units.
    virtual std::vector<core::MeetingQualityUnit> prepareMeetingQualityAudio(
        const std::filesystem::path& recording) = 0;
    // Decodes one unit's window of a prepared recording with the model.
    virtual core::MeetingQualityCandidate meetingQualityCandidate(
        const std::filesystem::path& recording, const core::MeetingQualityUnit& unit, const core::SpeechModelID& model,
        const std::vector<core::SpeechLanguage>& languages) = 0;
    // Drops the decoded audio of the recording, if any. Never fails.
    virtual void releaseMeetingQualityAudio(const std::filesystem::path& recording) noexcept = 0;
};

// The on-device engine of the speech package behind the interface.
class OssavinLocalEngine final : public LocalSpeechEngine {
public:
    explicit OssavinLocalEngine(std::shared_ptr<local::OssavinSpeechEngine> engine);

    const std::string& engineID() const noexcept override;
    const std::vector<core::SpeechModelDescriptor>& modelDescriptors() const noexcept override;
    bool isInstalled(const core::SpeechModelID& model) override;
    std::optional<std::int64_t> installedSizeBytes(const core::SpeechModelID& model) override;
    bool isPrepared(const core::SpeechModelID& model) override;
    void prepare(const core::SpeechModelID& model, const core::PreparationProgressHandler& progress) override;
    void remove(const core::SpeechModelID& model) override;
    core::TranscriptionResult transcribe(const core::TranscriptionRequest& request) override;
    std::shared_ptr<core::StreamingTranscriptionSession> makeStreamingSession(
        const core::StreamingSessionConfiguration& configuration, const core::PartialTextHandler& onPartial) override;

    core::TranscriptionResult transcribeSamples(const std::vector<float>& samples,
                                                const core::StreamingSessionConfiguration& configuration) override;
    void prepareInstalled(const core::SpeechModelID& model) override;
    void unloadResidentModel(const core::SpeechModelID& model) noexcept override;
    std::vector<core::MeetingQualityUnit> prepareMeetingQualityAudio(const std::filesystem::path& recording) override;
    core::MeetingQualityCandidate meetingQualityCandidate(const std::filesystem::path& recording,
                                                          const core::MeetingQualityUnit& unit,
                                                          const core::SpeechModelID& model,
                                                          const std::vector<core::SpeechLanguage>& languages) override;
    void releaseMeetingQualityAudio(const std::filesystem::path& recording) noexcept override;

    const std::shared_ptr<local::OssavinSpeechEngine>& engine() const { return engine_; }

private:
    std::shared_ptr<local::OssavinSpeechEngine> engine_;
};

}  // namespace vantoril::app
