#pragma once
// A speech engine for store tests: it serves chosen catalogue models, says
// which are installed and how large, and prepares a model by blocking its
// thread until the test releases it (or the preparation is cancelled), so
// tests decide how long a preparation lasts on the manual clock.

#include <atomic>
#include <functional>
#include <unordered_map>
#include <mutex>
#include <set>
#include <thread>

#include "app/transcription/local_speech_engine.h"
#include "base/concurrency/cancellation.h"
#include "base/error/error.h"
#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine.h"
#include "core/engines/speech_engine_error.h"

namespace store_test {

class TestEngine final : public vantoril::app::LocalSpeechEngine {
public:
    using SpeechModelID = vantoril::core::SpeechModelID;

    // Every on-device model of the catalogue: the coordinator serves only
    // catalogue models.
    static std::vector<SpeechModelID> catalogueModels() {
        std::vector<SpeechModelID> ids;
        for (const auto& descriptor : vantoril::core::VantorilModels::all()) {
            if (descriptor.location != vantoril::core::ModelLocation::cloud) ids.push_back(descriptor.id);
        }
        return ids;
    }

    explicit TestEngine(std::vector<SpeechModelID> served) {
        for (auto& id : served) {
            auto descriptor = vantoril::core::VantorilModels::descriptor(id);
            if (!descriptor) {
                descriptor.emplace();
                descriptor->id = id;
            }
            descriptors_.push_back(*descriptor);
        }
    }

    // Called on the asking thread before each installation check; a test
    // may hold the check there.
    std::function<void(const SpeechModelID&)> onIsInstalled;

    void install(const SpeechModelID& model, std::optional<std::int64_t> bytes) {
        std::lock_guard lock(mutex_);
        installed_[model] = bytes;
    }

    void uninstall(const SpeechModelID& model) {
        std::lock_guard lock(mutex_);
        installed_.erase(model);
    }

    const std::string& engineID() const noexcept override { return id_; }
    const std::vector<vantoril::core::SpeechModelDescriptor>& modelDescriptors() const noexcept override {
        return descriptors_;
    }
    bool isInstalled(const SpeechModelID& model) override {
        if (onIsInstalled) onIsInstalled(model);
        std::lock_guard lock(mutex_);
        return installed_.count(model) != 0;
    }
    std::optional<std::int64_t> installedSizeBytes(const SpeechModelID& model) override {
        std::lock_guard lock(mutex_);
        auto found = installed_.find(model);
        return found == installed_.end() ? std::nullopt : found->second;
    }
    bool isPrepared(const SpeechModelID&) override { return false; }
    void prepare(const SpeechModelID& model, const vantoril::core::PreparationProgressHandler& progress) override {
        ++prepareCalls;
        ++preparing;
        struct Done {
            std::atomic<int>& count;
            ~Done() { --count; }
        } done{preparing};
        if (progress) {
            progress(vantoril::core::ModelPreparationProgress(model, 0.5, "Loading",
                                                              vantoril::core::ModelPreparationStage::load));
        }
        while (!released) {
            if (base::isCancelled()) throw base::CancellationError();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (preparationCancels) throw base::CancellationError();
        if (fails) throw base::Error("engine", "loadFailed", 3, "The model could not be loaded");
    }
    // Uninstalls; notes whether a preparation was still running then.
    void remove(const SpeechModelID& model) override {
        if (preparing > 0) ++removalsDuringPreparation;
        std::lock_guard lock(mutex_);
        installed_.erase(model);
        ++removals;
    }
    // Answers with what the test set (or fails as an unprepared model),
    // keeping each request; a held transcription waits until released.
    vantoril::core::TranscriptionResult transcribe(const vantoril::core::TranscriptionRequest& request) override {
        std::function<vantoril::core::TranscriptionResult(const vantoril::core::TranscriptionRequest&)> answer;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            lastRequest = request;
            answer = answer_;
        }
        ++transcriptionsStarted;
        while (holdTranscriptions) {
            if (base::isCancelled()) throw base::CancellationError();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A test that set an answer function gets it; otherwise the text
        // set with answer() (or a failure as an unprepared model).
        if (answer) return answer(request);
        return answerTranscription(request.modelID);
    }
    void answerTranscriptions(
        std::function<vantoril::core::TranscriptionResult(const vantoril::core::TranscriptionRequest&)> answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    std::vector<vantoril::core::TranscriptionRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::shared_ptr<vantoril::core::StreamingTranscriptionSession> makeStreamingSession(
        const vantoril::core::StreamingSessionConfiguration& configuration,
        const vantoril::core::PartialTextHandler&) override {
        throw vantoril::core::SpeechEngineError::unsupportedStreaming(configuration.modelID);
    }

    vantoril::core::TranscriptionResult transcribeSamples(
        const std::vector<float>& samples,
        const vantoril::core::StreamingSessionConfiguration& configuration) override {
        {
            std::lock_guard lock(mutex_);
            lastConfiguration = configuration;
            lastSampleCount = samples.size();
        }
        return answerTranscription(configuration.modelID);
    }

    // Transcriptions answer with this text (and audio length) once set;
    // before that they fail as an unprepared model does.
    void answer(std::string text, double audioSeconds = 1.5) {
        std::lock_guard lock(mutex_);
        transcript_ = std::move(text);
        audioSeconds_ = audioSeconds;
    }
    std::optional<vantoril::core::TranscriptionRequest> request() {
        std::lock_guard lock(mutex_);
        return lastRequest;
    }
    std::optional<vantoril::core::StreamingSessionConfiguration> configuration() {
        std::lock_guard lock(mutex_);
        return lastConfiguration;
    }
    std::size_t sampleCount() {
        std::lock_guard lock(mutex_);
        return lastSampleCount;
    }
    void prepareInstalled(const SpeechModelID& model) override { prepare(model, {}); }
    void unloadResidentModel(const SpeechModelID&) noexcept override {}
    std::vector<vantoril::core::MeetingQualityUnit> prepareMeetingQualityAudio(const std::filesystem::path&) override {
        return {};
    }
    vantoril::core::MeetingQualityCandidate meetingQualityCandidate(
        const std::filesystem::path&, const vantoril::core::MeetingQualityUnit&, const SpeechModelID& model,
        const std::vector<vantoril::core::SpeechLanguage>&) override {
        throw vantoril::core::SpeechEngineError::modelNotPrepared(model);
    }
    void releaseMeetingQualityAudio(const std::filesystem::path&) noexcept override {}

    std::atomic<int> prepareCalls{0};
    std::atomic<int> transcribeCalls{0};
    // A closed gate holds transcriptions until it opens (or they are cancelled).
    std::atomic<bool> transcribeReleased{true};
    std::atomic<bool> transcribeFails{false};
    // Fails the way work cancelled by someone else does.
    std::atomic<bool> transcribeCancels{false};
    std::atomic<bool> released{true};
    std::atomic<bool> fails{false};
    std::atomic<bool> holdTranscriptions{false};
    std::atomic<int> preparing{0};
    std::atomic<int> removalsDuringPreparation{0};
    std::atomic<int> removals{0};
    std::atomic<int> transcriptionsStarted{0};
    // Ends the preparation the way work cancelled by someone else does.
    std::atomic<bool> preparationCancels{false};

private:
    vantoril::core::TranscriptionResult answerTranscription(const SpeechModelID& model) {
        ++transcribeCalls;
        while (!transcribeReleased) {
            if (base::isCancelled()) throw base::CancellationError();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (transcribeCancels) throw base::CancellationError();
        std::lock_guard lock(mutex_);
        if (transcribeFails || !transcript_) throw vantoril::core::SpeechEngineError::modelNotPrepared(model);
        vantoril::core::TranscriptionMetrics metrics;
        metrics.audioDuration = audioSeconds_;
        metrics.processingTime = 0.25;
        return vantoril::core::TranscriptionResult(*transcript_, std::nullopt, model, {}, {}, {}, metrics);
    }

    std::optional<vantoril::core::TranscriptionRequest> lastRequest;
    std::optional<vantoril::core::StreamingSessionConfiguration> lastConfiguration;
    std::size_t lastSampleCount = 0;
    std::optional<std::string> transcript_;
    double audioSeconds_ = 0;
    std::string id_ = "test";
    std::vector<vantoril::core::SpeechModelDescriptor> descriptors_;
    std::mutex mutex_;
    std::unordered_map<SpeechModelID, std::optional<std::int64_t>> installed_;
    std::function<vantoril::core::TranscriptionResult(const vantoril::core::TranscriptionRequest&)> answer_;
    std::vector<vantoril::core::TranscriptionRequest> requests_;
};

}  // namespace store_test
