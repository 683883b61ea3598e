#pragma once
// The engine behind every on-device model: classifies each identifier into
// its family, installs the family's pinned repository files through the
// repository installer, keeps one loaded recogniser per prepared model,
// transcribes files and samples, opens streaming sessions, runs the
// vocabulary companion model and prepares meeting recordings for review.
//
// Everything about the hub and the model root comes from the DownloadContext
// the engine is built with (its modelsRoot is the engine's model root);
// nothing is read from or written to process-wide state. Recognisers are
// handed out as shared pointers, so unloading or removing a model never
// frees one that a transcription still holds. The engine's mutex guards its
// fields only; it is never held across a load, an install, a recogniser call
// or a wait.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrency/task.h"
#include "base/fs/environment.h"
#include "core/concurrency/single_flight.h"
#include "core/engines/speech_engine.h"
#include "local_engine/companion/vocabulary_rescoring_pass.h"
#include "local_engine/families/model_family.h"
#include "local_engine/installer/variant_installer.h"
#include "local_engine/meeting/meeting_quality.h"
#include "local_engine/streaming/nemotron_streaming_managing.h"
#include "local_engine/streaming/stream_ownership.h"
#include "ossavin/asr/canary/canary_manager.h"
#include "ossavin/asr/cohere/cohere_pipeline.h"
#include "ossavin/asr/parakeet/asr_manager.h"
#include "ossavin/asr/streaming/streaming_asr_manager.h"
#include "ossavin/custom_vocabulary/ctc_models.h"
#include "ossavin/custom_vocabulary/ctc_tokenizer.h"
#include "ossavin/download/download_context.h"
#include "ossavin/shared/audio_sample_source.h"
#include "ossavin/unified/streaming_unified_asr_manager.h"
#include "ossavin/unified/unified_asr_manager.h"
#include "ossavin/shared/audio_source_factory.h"

namespace vantoril::local {

struct OssavinSpeechEngineOptions {
    // Loads the vocabulary companion's models from its folder; empty: the
    // speech package's direct loader of the 110M CTC variant.
    std::function<ossavin::CtcModels(const std::filesystem::path&)> companionLoader;
    // Where the rescoring switches are read (once, when first needed).
    base::fs::Environment environment = base::fs::Environment::process();
    // The folder inside which the engine makes its private folder (0700) for
    // decoded audio; empty: the system's temporary folder.
    std::filesystem::path temporaryRoot;
};

class OssavinSpeechEngine : public core::SpeechEngine, public core::CompanionModelManaging {
public:
    explicit OssavinSpeechEngine(ossavin::DownloadContext context, OssavinSpeechEngineOptions options = {});
    ~OssavinSpeechEngine() override;

    const std::string& engineID() const noexcept override { return engineID_; }
    const std::vector<core::SpeechModelDescriptor>& modelDescriptors() const noexcept override;

    bool isInstalled(const core::SpeechModelID& model) override;
    std::optional<std::int64_t> installedSizeBytes(const core::SpeechModelID& model) override;
    bool isPrepared(const core::SpeechModelID& model) override;
    void prepare(const core::SpeechModelID& model, const core::PreparationProgressHandler& progress) override;
    // Loads an installed model; never installs.
    void prepareInstalled(const core::SpeechModelID& model);
    void remove(const core::SpeechModelID& model) override;
    // Drops the engine's hold on a loaded model; its files stay.
    void unload(const core::SpeechModelID& model);

    core::TranscriptionResult transcribe(const core::TranscriptionRequest& request) override;
    // Buffered 16 kHz mono samples with the model, languages and vocabulary
    // of the configuration.
    core::TranscriptionResult transcribe(const std::vector<float>& samples,
                                         const core::StreamingSessionConfiguration& configuration);
    std::shared_ptr<core::StreamingTranscriptionSession> makeStreamingSession(
        const core::StreamingSessionConfiguration& configuration, const core::PartialTextHandler& onPartial) override;

    bool isCompanionInstalled(const core::SpeechModelID& model) override;
    bool isCompanionUsable(const core::SpeechModelID& model) override;
    void prepareCompanion(const core::SpeechModelID& model) override;
    std::optional<std::int64_t> companionSizeBytes(const core::SpeechModelID& model) override;
    void installCompanion(const core::SpeechModelID& model, const core::PreparationProgressHandler& progress) override;
    void removeCompanion(const core::SpeechModelID& model) override;

    // The rescoring of a Parakeet transcript towards the vocabulary; never
    // fails, answers no correction whenever it cannot run.
    VocabularyRescoring vocabularyRescoring(const std::string& text,
                                            const std::vector<ossavin::TokenTiming>& tokenTimings,
                                            const std::vector<float>& samples,
                                            const std::vector<core::VocabularyBiasTerm>& vocabulary);

    // Meeting review: decode a recording once into a private sample file and
    // plan its units; decode one unit with a secondary model; release it.
    std::vector<MeetingQualityUnit> prepareMeetingQualityAudio(const std::filesystem::path& recording);
    MeetingQualityCandidate meetingQualityCandidate(const std::filesystem::path& recording,
                                                    const MeetingQualityUnit& unit, const core::SpeechModelID& model,
                                                    const std::vector<core::SpeechLanguage>& languages);
    void releaseMeetingQualityAudio(const std::filesystem::path& recording);

    // Makes an already loaded streaming recogniser the resident one of a
    // streaming model, as preparation would.
    void adoptNemotronManager(std::shared_ptr<NemotronStreamingManaging> manager, const core::SpeechModelID& model);
    void adoptUnifiedStreamingManager(std::shared_ptr<ossavin::StreamingAsrManager> manager,
                                      const core::SpeechModelID& model);

    const std::filesystem::path& modelRoot() const { return context_.modelsRoot; }
    // The private folder of decoded audio (created on first use).
    std::filesystem::path privateAudioFolder();
    // The prepared Parakeet v3 recogniser, shared with the caller.
    std::shared_ptr<ossavin::AsrManager> parakeetManager() const;
    // The prepared offline Parakeet Unified recogniser, shared with the caller.
    std::shared_ptr<ossavin::UnifiedAsrManager> unifiedBatchManager() const;
    // The prepared Canary recogniser, shared with the caller.
    std::shared_ptr<ossavin::CanaryManager> canaryManager() const;
    // The companion's generation: every install or removal adds one.
    std::int64_t companionGeneration() const;

    // The repository paths a selected-paths model installs, sorted; none for
    // the subdirectory installs of Nemotron.
    static std::optional<std::vector<std::string>> requiredPaths(const OssaModelFamily& family);
    // The four shared Unified files, then the family's encoder (none for
    // other families), in this order.
    static std::vector<std::string> unifiedRequiredNames(const OssaModelFamily& family);
    std::filesystem::path companionFolder() const;

private:
    struct StreamingResident {
        std::shared_ptr<ossavin::StreamingAsrManager> unified;
        std::shared_ptr<NemotronStreamingManaging> nemotron;
        std::filesystem::path directory;
        std::shared_ptr<StreamOwnership> ownership;
    };
    using CompanionLoad = std::shared_ptr<base::Task<ossavin::CtcModels>>;

    void performPrepare(const core::SpeechModelID& model, const core::PreparationProgressHandler& progress,
                        bool allowsInstall);
    void prepareForUse(const core::SpeechModelID& model);
    void report(const core::PreparationProgressHandler& progress, const core::SpeechModelID& model, double fraction,
                const std::string& message, std::optional<core::ModelPreparationStage> stage) const;
    void removeUnifiedVariant(const core::SpeechModelID& model, const OssaModelFamily& family);
    std::filesystem::path receiptFile(const core::SpeechModelID& model, const OssaModelFamily& family) const;

    // Transcription paths.
    core::TranscriptionResult transcribePrepared(const std::vector<float>& samples,
                                                 const core::StreamingSessionConfiguration& configuration,
                                                 double modelLoadTime, std::optional<double> audioDecodeTime);
    core::TranscriptionResult transcribeParakeet(const std::vector<float>& samples,
                                                 const core::StreamingSessionConfiguration& configuration,
                                                 double modelLoadTime, std::optional<double> audioDecodeTime);
    core::TranscriptionResult transcribeDiskBackedParakeetFile(const core::TranscriptionRequest& request,
                                                               double modelLoadTime);
    core::TranscriptionResult transcribeDiskBackedUnifiedFile(const core::TranscriptionRequest& request,
                                                              double modelLoadTime);
    core::TranscriptionResult transcribeCanary(const ossavin::AudioSampleSource& source,
                                               const core::SpeechModelID& model, double modelLoadTime,
                                               std::optional<double> audioDecodeTime);
    core::TranscriptionResult transcribeCohere(const std::vector<float>& samples,
                                               const core::StreamingSessionConfiguration& configuration,
                                               double modelLoadTime, std::optional<double> audioDecodeTime);
    core::TranscriptionResult transcribeDiskBackedCanaryFile(const core::TranscriptionRequest& request,
                                                             double modelLoadTime);
    core::TranscriptionResult transcribeDiskBackedStreamingFile(const core::TranscriptionRequest& request,
                                                                double modelLoadTime);
    // A session that must not share its recogniser with a live one.
    std::shared_ptr<core::StreamingTranscriptionSession> openSession(
        const core::StreamingSessionConfiguration& configuration, const core::PartialTextHandler& onPartial,
        StreamOwnership::Use use);
    ossavin::DiskBackedSourceResult makePrivateDiskBackedSource(const std::filesystem::path& audioFile);

    // Companion runtime.
    bool hasCompanionReceipt(const core::SpeechModelID& model) const;
    void invalidateCompanionRuntime();
    CompanionLoad companionLoadTask();
    void warmCompanion();
    std::optional<ossavin::CtcModels> companionModels();
    std::shared_ptr<const ossavin::CtcTokenizer> loadedCtcTokenizer();
    std::optional<VocabularyRescoringPass> vocabularyRescoringPass(const std::vector<core::VocabularyBiasTerm>& terms);
    void markCompanionUnusable(std::int64_t generation);

    const std::string engineID_ = "ossavin-coreml";
    const ossavin::DownloadContext context_;
    OssavinSpeechEngineOptions options_;
    core::SingleFlight<std::string> preparations_;

    mutable std::mutex mutex_;  // guards every field below; never held across a load, a call or a wait
    std::optional<ossavin::AsrModels> parakeetModels_;
    std::shared_ptr<ossavin::AsrManager> parakeetManager_;
    std::shared_ptr<ossavin::UnifiedAsrManager> unifiedBatchManager_;
    std::shared_ptr<ossavin::CanaryManager> canaryManager_;
    std::shared_ptr<const ossavin::CoherePipeline> coherePipeline_;
    std::optional<ossavin::CohereLoadedModels> cohereModels_;
    std::map<std::string, StreamingResident> streamingResidents_;

    std::int64_t companionGeneration_ = 0;
    CompanionLoad companionLoad_;
    bool companionUnusable_ = false;
    std::shared_ptr<const ossavin::CtcTokenizer> ctcTokenizer_;
    std::optional<VocabularyRescoringPass> cachedVocabularyRescoringPass_;
    std::optional<ossavin::RescorerConfig> rescorerConfig_;

    std::filesystem::path privateAudioFolder_;
    std::map<std::filesystem::path, MeetingQualityAudioResource> meetingQualityAudioResources_;
};

}  // namespace vantoril::local
