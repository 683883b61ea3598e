#pragma once
// The engine behind every on-device model: classifies each identifier into
// its family, installs the family's pinned repository files through the
// repository installer, and keeps one loaded recogniser per prepared model.
//
// Everything about the hub and the model root comes from the DownloadContext
// the engine is built with (its modelsRoot is the engine's model root);
// nothing is read from or written to process-wide state. Recognisers are
// handed out as shared pointers, so unloading or removing a model never
// frees one that a transcription still holds.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/concurrency/single_flight.h"
#include "core/engines/speech_engine.h"
#include "local_engine/families/model_family.h"
#include "local_engine/installer/variant_installer.h"
#include "ossavin/asr/parakeet/asr_manager.h"
#include "ossavin/download/download_context.h"

namespace vantoril::local {

class OssavinSpeechEngine : public core::SpeechEngine, public core::CompanionModelManaging {
public:
    explicit OssavinSpeechEngine(ossavin::DownloadContext context);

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
    std::shared_ptr<core::StreamingTranscriptionSession> makeStreamingSession(
        const core::StreamingSessionConfiguration& configuration, const core::PartialTextHandler& onPartial) override;

    bool isCompanionInstalled(const core::SpeechModelID& model) override;
    bool isCompanionUsable(const core::SpeechModelID& model) override;
    void prepareCompanion(const core::SpeechModelID& model) override;
    std::optional<std::int64_t> companionSizeBytes(const core::SpeechModelID& model) override;
    void installCompanion(const core::SpeechModelID& model, const core::PreparationProgressHandler& progress) override;
    void removeCompanion(const core::SpeechModelID& model) override;

    const std::filesystem::path& modelRoot() const { return context_.modelsRoot; }
    // The prepared Parakeet v3 recogniser, shared with the caller.
    std::shared_ptr<ossavin::AsrManager> parakeetManager() const;

    // The repository paths a selected-paths model installs, sorted; none for
    // the subdirectory installs of Nemotron.
    static std::optional<std::vector<std::string>> requiredPaths(const OssaModelFamily& family);
    // The four shared Unified files, then the family's encoder (none for
    // other families), in this order.
    static std::vector<std::string> unifiedRequiredNames(const OssaModelFamily& family);

private:
    void performPrepare(const core::SpeechModelID& model, const core::PreparationProgressHandler& progress,
                        bool allowsInstall);
    void report(const core::PreparationProgressHandler& progress, const core::SpeechModelID& model, double fraction,
                const std::string& message, std::optional<core::ModelPreparationStage> stage) const;
    void removeUnifiedVariant(const core::SpeechModelID& model, const OssaModelFamily& family);
    std::filesystem::path receiptFile(const core::SpeechModelID& model, const OssaModelFamily& family) const;

    const std::string engineID_ = "ossavin-coreml";
    const ossavin::DownloadContext context_;
    core::SingleFlight<std::string> preparations_;

    mutable std::mutex mutex_;  // guards the loaded recognisers; never held across a load or an install
    std::optional<ossavin::AsrModels> parakeetModels_;
    std::shared_ptr<ossavin::AsrManager> parakeetManager_;
};

}  // namespace vantoril::local
