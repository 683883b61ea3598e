#pragma once
// A small engine over the contract for the engine tests: it serves the models
// it is given, transcribes by echoing the file name, and makes streaming
// sessions that collect samples. Session creation can be held at a gate so a
// test can cancel a start while the session is being created.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/engines/speech_engine.h"

namespace vantoril::core::testing_support {

class CollectingSession : public StreamingTranscriptionSession {
public:
    explicit CollectingSession(SpeechModelID model, PartialTextHandler onPartial)
        : model_(std::move(model)), onPartial_(onPartial) {}

    void append(const std::vector<float>& samples) override;
    TranscriptionResult finish() override;
    void cancel() noexcept override;

    bool cancelled() const { return cancelled_.load(); }
    std::size_t sampleCount() const;

private:
    SpeechModelID model_;
    PartialTextHandler onPartial_;
    mutable std::mutex mutex_;
    std::size_t samples_ = 0;
    std::atomic<bool> cancelled_{false};
};

class TestEngine : public SpeechEngine {
public:
    TestEngine(std::string id, std::vector<SpeechModelDescriptor> descriptors)
        : id_(std::move(id)), descriptors_(std::move(descriptors)) {}

    const std::string& engineID() const noexcept override { return id_; }
    const std::vector<SpeechModelDescriptor>& modelDescriptors() const noexcept override { return descriptors_; }
    bool isInstalled(const SpeechModelID& model) override;
    bool isPrepared(const SpeechModelID& model) override;
    void prepare(const SpeechModelID& model, const PreparationProgressHandler& progress) override;
    void remove(const SpeechModelID& model) override;
    TranscriptionResult transcribe(const TranscriptionRequest& request) override;
    std::shared_ptr<StreamingTranscriptionSession> makeStreamingSession(
        const StreamingSessionConfiguration& configuration, const PartialTextHandler& onPartial) override;

    // While held, makeStreamingSession blocks (cancellably) until released.
    void holdSessionCreation();
    void releaseSessionCreation();
    // Waits until a makeStreamingSession call is blocked at the hold.
    void waitUntilCreationBlocked();
    std::vector<std::shared_ptr<CollectingSession>> madeSessions() const;

private:
    bool serves(const SpeechModelID& model) const;

    std::string id_;
    std::vector<SpeechModelDescriptor> descriptors_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<SpeechModelID> prepared_;
    bool hold_ = false;
    bool blocked_ = false;
    std::vector<std::shared_ptr<CollectingSession>> sessions_;
};

SpeechModelDescriptor descriptorFor(const std::string& id, bool streaming = true);

}  // namespace vantoril::core::testing_support
