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
#include <string>
#include <thread>
#include <vector>

#include "app/transcription/local_speech_engine.h"
#include "base/concurrency/cancellation.h"
#include "base/error/error.h"
#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine.h"
#include "core/engines/speech_engine_error.h"

namespace store_test {

// A live session of the test engine. It keeps its partial-text handler for
// good, so a test can report through it at any time, also after the session
// was cancelled or finished, as a report already on its way does. An append
// reports the text set with reportOnAppend() once it has taken its samples;
// with holdAppends it waits before that report until the hold is lifted or
// the session is cancelled: a report that comes just after a cancel.
class TestLiveSession final : public vantoril::core::StreamingTranscriptionSession {
public:
    using Result = vantoril::core::TranscriptionResult;

    TestLiveSession(vantoril::core::PartialTextHandler onPartial, std::function<Result()> result)
        : onPartial_(std::move(onPartial)), result_(std::move(result)) {}

    void append(const std::vector<float>& samples) override {
        std::string text;
        {
            std::lock_guard lock(mutex_);
            sampleCount_ += samples.size();
            text = reportOnAppend_;
        }
        ++appendsEntered;
        while (holdAppends && !cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!text.empty()) report(text);
    }
    Result finish() override {
        finished = true;
        return result_();
    }
    void cancel() noexcept override { cancelled = true; }

    // Calls the handler as the engine would, whatever state the session is in.
    void report(const std::string& text) {
        if (onPartial_) onPartial_(text);
        std::lock_guard lock(mutex_);
        reported_.push_back(text);
    }
    // The texts reported so far, in order.
    std::vector<std::string> reported() {
        std::lock_guard lock(mutex_);
        return reported_;
    }
    void reportOnAppend(std::string text) {
        std::lock_guard lock(mutex_);
        reportOnAppend_ = std::move(text);
    }
    std::size_t sampleCount() {
        std::lock_guard lock(mutex_);
        return sampleCount_;
    }

    std::atomic<bool> holdAppends{false};
    std::atomic<int> appendsEntered{0};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};

private:
    const vantoril::core::PartialTextHandler onPartial_;
    const std::function<Result()> result_;
    std::mutex mutex_;
    std::string reportOnAppend_;
    std::vector<std::string> reported_;
    std::size_t sampleCount_ = 0;
};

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
    // Refuses unless the test opted in to live sessions (servesLiveSessions);
    // each session it opens is kept for the test, and its finish answers as
    // a transcription does.
    std::shared_ptr<vantoril::core::StreamingTranscriptionSession> makeStreamingSession(
        const vantoril::core::StreamingSessionConfiguration& configuration,
        const vantoril::core::PartialTextHandler& onPartial) override {
        if (!servesLiveSessions) throw vantoril::core::SpeechEngineError::unsupportedStreaming(configuration.modelID);
        auto session = std::make_shared<TestLiveSession>(
            onPartial, [this, model = configuration.modelID] { return answerTranscription(model); });
        std::lock_guard lock(mutex_);
        liveSessions_.push_back(session);
        return session;
    }
    std::vector<std::shared_ptr<TestLiveSession>> liveSessions() {
        std::lock_guard lock(mutex_);
        return liveSessions_;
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
    // Streaming models get live sessions (TestLiveSession) instead of a refusal.
    std::atomic<bool> servesLiveSessions{false};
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
    std::vector<std::shared_ptr<TestLiveSession>> liveSessions_;
};

}  // namespace store_test
