#include "local_engine/engine/ossavin_speech_engine.h"

#include <algorithm>
#include <system_error>

#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "local_engine/installer/install_receipt.h"
#include "ossavin/asr/parakeet/asr_models.h"
#include "ossavin/download/model_names.h"

namespace fs = std::filesystem;

namespace vantoril::local {

namespace {

using core::ModelPreparationStage;
using core::SpeechEngineError;

std::string joined(const std::vector<std::string>& paths) {
    std::string text;
    for (const auto& path : paths) text += (text.empty() ? "" : ",") + path;
    return text;
}

// Long audio is chunked without mel context; otherwise the package default.
const ossavin::ASRConfig& parakeetASRConfig() {
    static const ossavin::ASRConfig config = [] {
        ossavin::ASRConfig c = ossavin::ASRConfig::defaultConfig();
        c.melChunkContextOverride = false;
        c.dualDecodeArbitration = false;
        c.seamGapRepair = true;
        return c;
    }();
    return config;
}

SpeechEngineError notInstalled(const core::SpeechModelID& model) {
    return SpeechEngineError::unavailable("Model is not installed: " + model.rawValue);
}

}  // namespace

OssavinSpeechEngine::OssavinSpeechEngine(ossavin::DownloadContext context) : context_(std::move(context)) {
    // Every model file reaches the disk through this engine's installer: the
    // package's own downloads stay off for the engine's context.
}

const std::vector<core::SpeechModelDescriptor>& OssavinSpeechEngine::modelDescriptors() const noexcept {
    return core::VantorilModels::local();
}

std::optional<std::vector<std::string>> OssavinSpeechEngine::requiredPaths(const OssaModelFamily& family) {
    if (family.is<OssaModelFamily::ParakeetV3Batch>()) {
        auto names = ossavin::ModelNames::ASR::requiredModelsV3(ossavin::ParakeetEncoderPrecision::int8);
        names.insert(std::string(ossavin::ModelNames::ASR::vocabularyFile));
        return std::vector<std::string>(names.begin(), names.end());
    }
    return std::nullopt;
}

fs::path OssavinSpeechEngine::receiptFile(const core::SpeechModelID& model, const OssaModelFamily& family) const {
    const FamilyRepository repository = familyRepository(family, modelRoot());
    if (const auto* nemotron = std::get_if<OssaModelFamily::Nemotron>(&family.value))
        return nemotronDirectory(modelRoot(), nemotron->route) / ".vantoril-model.json";
    return repository.installFolder / ".vantoril-receipts" / (receiptName(model) + ".json");
}

bool OssavinSpeechEngine::isInstalled(const core::SpeechModelID& model) {
    const auto family = OssaModelFamily::classify(model);
    if (!family) return false;
    const FamilyRepository repository = familyRepository(*family, modelRoot());
    std::string selection;
    if (const auto* nemotron = std::get_if<OssaModelFamily::Nemotron>(&family->value)) {
        selection = nemotronSubdirectory(nemotron->route);
    } else {
        const auto paths = requiredPaths(*family);
        if (!paths) return false;
        selection = joined(*paths);
    }
    // Only a valid receipt counts: files without one are a half-finished install.
    return hasValidReceipt(receiptFile(model, *family), ossavin::remotePath(repository.repo), repository.revision,
                           selection, repository.installFolder);
}

std::optional<std::int64_t> OssavinSpeechEngine::installedSizeBytes(const core::SpeechModelID& model) {
    const auto family = OssaModelFamily::classify(model);
    if (!family || !isInstalled(model)) return std::nullopt;
    const auto paths = requiredPaths(*family);
    if (!paths) return std::nullopt;
    const fs::path folder = familyRepository(*family, modelRoot()).installFolder;
    std::int64_t total = 0;
    std::error_code ec;
    for (const auto& path : *paths) {
        const fs::path item = folder / path;
        if (fs::is_regular_file(fs::symlink_status(item, ec))) {
            total += static_cast<std::int64_t>(fs::file_size(item, ec));
            continue;
        }
        for (auto it = fs::recursive_directory_iterator(item, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += static_cast<std::int64_t>(it->file_size(ec));
    }
    return total;
}

bool OssavinSpeechEngine::isPrepared(const core::SpeechModelID& model) {
    const auto family = OssaModelFamily::classify(model);
    if (!family) return false;
    std::lock_guard lock(mutex_);
    if (family->is<OssaModelFamily::ParakeetV3Batch>()) return parakeetManager_ != nullptr;
    return false;
}

std::shared_ptr<ossavin::AsrManager> OssavinSpeechEngine::parakeetManager() const {
    std::lock_guard lock(mutex_);
    return parakeetManager_;
}

void OssavinSpeechEngine::report(const core::PreparationProgressHandler& progress, const core::SpeechModelID& model,
                                 double fraction, const std::string& message,
                                 std::optional<ModelPreparationStage> stage) const {
    if (progress) progress(core::ModelPreparationProgress(model, fraction, message, stage));
}

void OssavinSpeechEngine::prepare(const core::SpeechModelID& model, const core::PreparationProgressHandler& progress) {
    // Concurrent prepares of one model share one run; the first caller's
    // callback and permission decide it.
    preparations_.run(model.rawValue, [this, model, progress] { performPrepare(model, progress, true); });
}

void OssavinSpeechEngine::prepareInstalled(const core::SpeechModelID& model) {
    if (!isPrepared(model) && !isInstalled(model)) throw notInstalled(model);
    preparations_.run(model.rawValue, [this, model] { performPrepare(model, {}, false); });
}

void OssavinSpeechEngine::performPrepare(const core::SpeechModelID& model,
                                         const core::PreparationProgressHandler& progress, bool allowsInstall) {
    fs::create_directories(modelRoot());
    if (isPrepared(model)) {
        report(progress, model, 1.0, "Ready", ModelPreparationStage::ready);
        return;
    }
    const auto family = OssaModelFamily::classify(model);
    if (!family) throw SpeechEngineError::unsupportedModel(model);
    if (!family->is<OssaModelFamily::ParakeetV3Batch>()) {
        // Mapped, but this build has no recogniser for the family yet.
        throw SpeechEngineError::unavailable("Model is not available on this system: " + model.rawValue);
    }

    const FamilyRepository repository = familyRepository(*family, modelRoot());
    if (!isInstalled(model)) {
        if (!allowsInstall) throw notInstalled(model);
        report(progress, model, 0.0, "Downloading", ModelPreparationStage::install);
        HuggingFaceVariantInstaller installer(context_);
        installer.install(ossavin::remotePath(repository.repo), repository.revision, *requiredPaths(*family),
                          receiptName(model), repository.installFolder,
                          [&](double fraction, const std::string& message) {
                              report(progress, model, std::clamp(fraction, 0.0, 1.0), message, std::nullopt);
                          });
    }

    report(progress, model, 1.0, "Loading models", ModelPreparationStage::load);
    // Loads from the folder alone: the package never downloads on its own.
    ossavin::AsrModels models = ossavin::AsrModels::loadLocal(repository.installFolder, ossavin::AsrModelVersion::v3,
                                                              std::nullopt, ossavin::ParakeetEncoderPrecision::int8);
    {
        std::lock_guard lock(mutex_);
        parakeetModels_ = models;
    }
    report(progress, model, 1.0, "Warming up", ModelPreparationStage::warmup);
    auto manager = ossavin::AsrManager::create(parakeetASRConfig(), models);
    {
        std::lock_guard lock(mutex_);
        parakeetManager_ = std::move(manager);
    }
    report(progress, model, 1.0, "Ready", ModelPreparationStage::ready);
}

void OssavinSpeechEngine::unload(const core::SpeechModelID& model) {
    const auto family = OssaModelFamily::classify(model);
    if (!family || !family->is<OssaModelFamily::ParakeetV3Batch>()) return;
    std::shared_ptr<ossavin::AsrManager> released;
    {
        std::lock_guard lock(mutex_);
        released = std::move(parakeetManager_);
        parakeetModels_.reset();
    }
    // A transcription that still holds the recogniser keeps it alive; the
    // engine only lets go of its own reference.
}

void OssavinSpeechEngine::remove(const core::SpeechModelID& model) {
    const auto family = OssaModelFamily::classify(model);
    if (!family) throw SpeechEngineError::unsupportedModel(model);
    if (preparations_.isRunning(model.rawValue))
        throw SpeechEngineError::unavailable("Model is being prepared: " + model.rawValue);
    unload(model);
    const FamilyRepository repository = familyRepository(*family, modelRoot());
    std::error_code ec;
    // The receipt goes first, so an interrupted removal never leaves a model
    // that claims to be installed.
    fs::remove(receiptFile(model, *family), ec);
    if (const auto* nemotron = std::get_if<OssaModelFamily::Nemotron>(&family->value)) {
        fs::remove_all(nemotronDirectory(modelRoot(), nemotron->route), ec);
        return;
    }
    if (const auto paths = requiredPaths(*family))
        for (const auto& path : *paths) {
            // Only paths that stay inside the model's folder are removed.
            try {
                fs::remove_all(installDestination(path, repository.installFolder), ec);
                fs::remove(partialFileFor(repository.installFolder / path), ec);
            } catch (const std::exception&) {}
        }
}

core::TranscriptionResult OssavinSpeechEngine::transcribe(const core::TranscriptionRequest& request) {
    throw SpeechEngineError::unavailable("File transcription is not available on this system: " +
                                         request.modelID.rawValue);
}

std::shared_ptr<core::StreamingTranscriptionSession> OssavinSpeechEngine::makeStreamingSession(
    const core::StreamingSessionConfiguration& configuration, const core::PartialTextHandler&) {
    throw SpeechEngineError::unsupportedStreaming(configuration.modelID);
}

bool OssavinSpeechEngine::isCompanionInstalled(const core::SpeechModelID&) { return false; }
bool OssavinSpeechEngine::isCompanionUsable(const core::SpeechModelID&) { return false; }
void OssavinSpeechEngine::prepareCompanion(const core::SpeechModelID&) {}
std::optional<std::int64_t> OssavinSpeechEngine::companionSizeBytes(const core::SpeechModelID&) { return std::nullopt; }
void OssavinSpeechEngine::installCompanion(const core::SpeechModelID& model, const core::PreparationProgressHandler&) {
    throw SpeechEngineError::unavailable("Model is not available on this system: " + model.rawValue);
}
void OssavinSpeechEngine::removeCompanion(const core::SpeechModelID&) {}

}  // namespace vantoril::local
