/*
 * Installs, loads, hands out, unloads and deletes the local speech models.
 * OssaModelFamily::classify turns a model id into a family, which decides the folder, the required
 * files, the loader and the slot that holds the loaded recogniser. performPrepare takes a model
 * from missing files to a filled slot; unload empties the slot and remove also deletes the files.
 * The slots are shared between threads and guarded by mutex_, which is held just to read, swap or
 * move pointers, while loading and cleanup of recognisers run outside it.
 */
#include "local_engine/engine/ossavin_speech_engine.h"

#include <algorithm>
#include <system_error>

#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "local_engine/installer/install_receipt.h"
#include "ossavin/asr/canary/canary_config.h"
#include "local_engine/streaming/ossa_nemotron_multilingual_manager.h"
#include "ossavin/asr/parakeet/asr_models.h"
#include "ossavin/asr/parakeet/chunk_processor.h"
#include "ossavin/download/model_names.h"

namespace fs = std::filesystem;

namespace vantoril::local {

namespace {

using core::ModelPreparationStage;
using core::SpeechEngineError;

// Builds the selection text that isInstalled passes to the receipt check: "a" and "b" give "a,b".
// A change in the paths or their order therefore changes the text.
std::string joined(const std::vector<std::string>& paths) {
    std::string text;
    for (const auto& path : paths) text += (text.empty() ? "" : ",") + path;
    return text;
}

// Long audio is chunked without mel context; otherwise the package default.
const ossavin::ASRConfig& parakeetASRConfig() {
    // A function-local static is built on the first call, once even if several threads arrive
    // together; later calls get the same object.
    static const ossavin::ASRConfig config = [] {
        ossavin::ASRConfig c = ossavin::ASRConfig::defaultConfig();
        c.melChunkContextOverride = false;
        c.dualDecodeArbitration = false;
        c.seamGapRepair = true;
        return c;
    }();
    return config;
}

// Returns the error for the caller to throw, so prepareInstalled and performPrepare fail with the
// same message.
SpeechEngineError notInstalled(const core::SpeechModelID& model) {
    return SpeechEngineError::unavailable("Model is not installed: " + model.rawValue);
}

}  // namespace

// A companionLoader passed in the options is kept; the ctc110m loader below only fills an empty
// one.
OssavinSpeechEngine::OssavinSpeechEngine(ossavin::DownloadContext context, OssavinSpeechEngineOptions options)
    : context_(std::move(context)), options_(std::move(options)) {
    // Every model file reaches the disk through this engine's installer: the
    // package's own downloads stay off for the engine's context.
    if (!options_.companionLoader)
        options_.companionLoader = [](const fs::path& folder) {
            return ossavin::CtcModels::loadDirect(folder, ossavin::CtcModelVariant::ctc110m);
        };
}

// Takes the shared state out under the lock and finishes it afterwards. The order counts: the
// companion load is cancelled first, then each meeting's audio source is cleaned up, and only then
// does the private audio folder go.
OssavinSpeechEngine::~OssavinSpeechEngine() {
    CompanionLoad load;
    std::map<fs::path, MeetingQualityAudioResource> meetings;
    fs::path folder;
    {
        std::lock_guard lock(mutex_);
        load = std::move(companionLoad_);
        meetings = std::move(meetingQualityAudioResources_);
        folder = privateAudioFolder_;
    }
    if (load) load->cancel();
    for (auto& [recording, resource] : meetings) resource.source.cleanup();
    // The error_code overload keeps a failed deletion from throwing out of the destructor. An
    // empty path means there is no folder to delete.
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
}

const std::vector<core::SpeechModelDescriptor>& OssavinSpeechEngine::modelDescriptors() const noexcept {
    return core::VantorilModels::local();
}

std::vector<std::string> OssavinSpeechEngine::unifiedRequiredNames(const OssaModelFamily& family) {
    namespace U = ossavin::ModelNames::ParakeetUnified;
    // These four files are common to the unified variants; the variant's encoder is appended after
    // them. It has to stay last, because removeUnifiedVariant takes names.back() as the one file
    // that belongs to the variant alone.
    std::vector<std::string> names = {std::string(U::decoderFile), std::string(U::jointDecisionFile),
                                      std::string(U::vocab), std::string(U::metadata)};
    // The batch encoder has a fixed name, while a streaming encoder is named after its frame
    // counts: left 70, chunk 13 and right 13 ask for the "70_13_13" file.
    if (family.is<OssaModelFamily::UnifiedBatch>())
        names.emplace_back(U::offlineEncoderFile(ossavin::UnifiedEncoderPrecision::int8));
    else if (const auto* streaming = std::get_if<OssaModelFamily::UnifiedStreaming>(&family.value))
        names.push_back(U::streamingEncoderFile(ossavin::UnifiedEncoderPrecision::int8,
                                                std::to_string(streaming->leftFrames) + "_" +
                                                    std::to_string(streaming->chunkFrames) + "_" +
                                                    std::to_string(streaming->rightFrames)));
    return names;
}

// Gives the files a family needs, relative to its install folder. No value means that the family
// is installed as a whole subdirectory and has no list; a Nemotron model ends there, so its
// callers handle it before using the result.
std::optional<std::vector<std::string>> OssavinSpeechEngine::requiredPaths(const OssaModelFamily& family) {
    ossavin::NameSet names;
    if (family.is<OssaModelFamily::ParakeetV3Batch>()) {
        names = ossavin::ModelNames::ASR::requiredModelsV3(ossavin::ParakeetEncoderPrecision::int8);
        // The vocabulary is added to the model names so that the installer fetches it and the
        // installed size counts it. In a set, a name that is already present is not doubled.
        names.insert(std::string(ossavin::ModelNames::ASR::vocabularyFile));
    } else if (family.is<OssaModelFamily::Canary>()) {
        names = ossavin::ModelNames::Canary::requiredModels(ossavin::CanaryPrecision::int4);
    } else if (family.is<OssaModelFamily::Cohere>()) {
        // The models sit in the q8 folder of the repository, the vocabulary at its root.
        for (const auto& name : ossavin::ModelNames::CohereTranscribe::requiredModels())
            names.insert(name == ossavin::ModelNames::CohereTranscribe::vocab ? name : "q8/" + name);
    } else if (family.is<OssaModelFamily::UnifiedBatch>() || family.is<OssaModelFamily::UnifiedStreaming>()) {
        for (auto& name : unifiedRequiredNames(family)) names.insert(std::move(name));
    } else {
        return std::nullopt;  // a subdirectory install
    }
    return std::vector<std::string>(names.begin(), names.end());
}

// A Nemotron receipt lies inside the variant's own directory and disappears with it. The other
// families keep one receipt per model in a common subfolder, so variants that share an install
// folder can be told apart.
fs::path OssavinSpeechEngine::receiptFile(const core::SpeechModelID& model, const OssaModelFamily& family) const {
    const FamilyRepository repository = familyRepository(family, modelRoot());
    if (const auto* nemotron = std::get_if<OssaModelFamily::Nemotron>(&family.value))
        return nemotronDirectory(modelRoot(), nemotron->route) / ".vantoril-model.json";
    return repository.installFolder / ".vantoril-receipts" / (receiptName(model) + ".json");
}

// Looks at the disk only, so a model can be installed without being loaded. An unknown model
// counts as not installed. The receipt is checked against the repository, its revision and the
// selection, which is the subdirectory for Nemotron and the joined path list for the rest.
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

namespace {

// Regular files below a folder, hidden items and links not counted; none
// when nothing is there.
std::optional<std::int64_t> directorySize(const fs::path& folder) {
    std::error_code ec;
    // symlink_status looks at the item itself without following a link. A missing folder gives no
    // value, which callers can tell from an empty folder's 0.
    if (!fs::exists(fs::symlink_status(folder, ec))) return std::nullopt;
    std::int64_t total = 0;
    fs::recursive_directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    // A failed step ends the walk, and the total reached so far is returned.
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().filename().string().starts_with(".")) {
            // Skipping a hidden folder's own entry is not enough: without this call the next
            // increment would descend into it and count its files. Linked folders need no such
            // call, as the iterator does not enter them by default.
            if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
            continue;
        }
        const auto status = it->symlink_status(ec);
        if (!ec && fs::is_regular_file(status)) total += static_cast<std::int64_t>(it->file_size(ec));
    }
    return total;
}

// Required paths may name a file or a folder, so both are measured. Missing items, links and
// special files count as 0, which keeps one absent path from spoiling the sum in
// installedSizeBytes.
std::int64_t itemSize(const fs::path& item) {
    std::error_code ec;
    const auto status = fs::symlink_status(item, ec);
    if (ec || !fs::exists(status)) return 0;
    if (fs::is_directory(status)) return directorySize(item).value_or(0);
    if (!fs::is_regular_file(status)) return 0;
    const auto size = fs::file_size(item, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

}  // namespace

// An unknown model has no size, nor has a Nemotron variant whose directory is missing. For the
// families with a path list, absent files just add nothing, so a model that is not installed gives
// 0. Nemotron's receipt starts with a dot and is therefore left out by directorySize.
std::optional<std::int64_t> OssavinSpeechEngine::installedSizeBytes(const core::SpeechModelID& model) {
    const auto family = OssaModelFamily::classify(model);
    if (!family) return std::nullopt;
    if (const auto* nemotron = std::get_if<OssaModelFamily::Nemotron>(&family->value))
        return directorySize(nemotronDirectory(modelRoot(), nemotron->route));
    // Only the model's own files: other variants' encoders, receipts and
    // partial downloads in a shared folder are not counted.
    const fs::path folder = familyRepository(*family, modelRoot()).installFolder;
    std::int64_t total = 0;
    const auto paths = requiredPaths(*family);
    for (const auto& path : *paths) total += itemSize(folder / path);
    return total;
}

// Answers from the slots in memory and never touches the disk. It takes mutex_ itself, so it is
// called before a caller takes the lock.
bool OssavinSpeechEngine::isPrepared(const core::SpeechModelID& model) {
    const auto family = OssaModelFamily::classify(model);
    if (!family) return false;
    std::lock_guard lock(mutex_);
    if (family->is<OssaModelFamily::ParakeetV3Batch>()) return parakeetManager_ != nullptr;
    if (family->is<OssaModelFamily::UnifiedBatch>()) return unifiedBatchManager_ != nullptr;
    if (family->is<OssaModelFamily::Canary>()) return canaryManager_ != nullptr;
    // Cohere needs two parts, the pipeline and its models, and is ready only with both.
    if (family->is<OssaModelFamily::Cohere>()) return coherePipeline_ != nullptr && cohereModels_.has_value();
    // Streaming recognisers are kept by model id, so several variants can be loaded side by side,
    // whereas each family above has a single slot.
    const auto resident = streamingResidents_.find(model.rawValue);
    if (resident == streamingResidents_.end()) return false;
    if (family->is<OssaModelFamily::Nemotron>()) return resident->second.nemotron != nullptr;
    if (family->is<OssaModelFamily::UnifiedStreaming>()) return resident->second.unified != nullptr;
    return false;
}

// Returns a shared copy, null when nothing is loaded. While the caller holds it, the use count
// stays above 1 and unload leaves the recogniser's cleanup alone.
std::shared_ptr<ossavin::AsrManager> OssavinSpeechEngine::parakeetManager() const {
    std::lock_guard lock(mutex_);
    return parakeetManager_;
}

void OssavinSpeechEngine::report(const core::PreparationProgressHandler& progress, const core::SpeechModelID& model,
                                 double fraction, const std::string& message,
                                 std::optional<ModelPreparationStage> stage) const {
    // prepareInstalled passes an empty handler, and calling an empty std::function would throw.
    if (progress) progress(core::ModelPreparationProgress(model, fraction, message, stage));
}

void OssavinSpeechEngine::prepare(const core::SpeechModelID& model, const core::PreparationProgressHandler& progress) {
    // Concurrent prepares of one model share one run; the first caller's
    // callback and permission decide it.
    preparations_.run(model.rawValue, [this, model, progress] { performPrepare(model, progress, true); });
}

void OssavinSpeechEngine::prepareInstalled(const core::SpeechModelID& model) {
    // Checked before joining a run, so a call made while another caller is still downloading the
    // model fails at once and does not wait for that download. A loaded model passes even if its
    // files have gone.
    if (!isPrepared(model) && !isInstalled(model)) throw notInstalled(model);
    preparations_.run(model.rawValue, [this, model] { performPrepare(model, {}, false); });
}

// Runs inside preparations_. The steps are: return if loaded, install if allowed, load from the
// folder, then publish the recogniser in its slot. Publishing comes after loading, so a loader
// that throws leaves isPrepared false and a later call starts again.
void OssavinSpeechEngine::performPrepare(const core::SpeechModelID& model,
                                         const core::PreparationProgressHandler& progress, bool allowsInstall) {
    fs::create_directories(modelRoot());
    // Asked again inside the run, because an earlier run may have loaded the model since the
    // caller looked.
    if (isPrepared(model)) {
        report(progress, model, 1.0, "Ready", ModelPreparationStage::ready);
        return;
    }
    const auto family = OssaModelFamily::classify(model);
    if (!family) throw SpeechEngineError::unsupportedModel(model);
    const bool unifiedBatch = family->is<OssaModelFamily::UnifiedBatch>();
    const auto* unifiedStreaming = std::get_if<OssaModelFamily::UnifiedStreaming>(&family->value);
    const auto* nemotron = std::get_if<OssaModelFamily::Nemotron>(&family->value);
    const bool canary = family->is<OssaModelFamily::Canary>();
    const bool cohere = family->is<OssaModelFamily::Cohere>();

    const FamilyRepository repository = familyRepository(*family, modelRoot());
    if (!isInstalled(model)) {
        // The receipt can vanish between the check in prepareInstalled and this point; without
        // permission to install, that ends in the same error and not in a download.
        if (!allowsInstall) throw notInstalled(model);
        report(progress, model, 0.0, "Downloading", ModelPreparationStage::install);
        const HuggingFaceVariantInstaller installer(context_);
        const InstallProgress onProgress = [&](double fraction, const std::string& message) {
            // Clamping keeps a fraction such as 1.02 from being reported as more than complete. No
            // stage is passed, since these reports belong to the install stage already announced.
            report(progress, model, std::clamp(fraction, 0.0, 1.0), message, std::nullopt);
        };
        // A multilingual Nemotron variant is one folder of its repository;
        // every other family is a pinned selection of paths.
        if (nemotron)
            installer.installSubdirectory(ossavin::remotePath(repository.repo), repository.revision,
                                          nemotronSubdirectory(nemotron->route), repository.installFolder, onProgress);
        else
            installer.install(ossavin::remotePath(repository.repo), repository.revision, *requiredPaths(*family),
                              receiptName(model), repository.installFolder, onProgress);
    }

    // Nemotron loads from its variant directory, not from the repository folder, and returns here,
    // so the branches below deal with the other families only.
    if (nemotron) {
        report(progress, model, 1.0, "Loading models", ModelPreparationStage::load);
        auto manager = std::make_shared<OssaNemotronMultilingualManager>();
        manager->loadModels(nemotronDirectory(modelRoot(), nemotron->route));
        report(progress, model, 1.0, "Warming up", ModelPreparationStage::warmup);
        adoptNemotronManager(std::move(manager), model);
        report(progress, model, 1.0, "Ready", ModelPreparationStage::ready);
        return;
    }

    report(progress, model, 1.0, "Loading models", ModelPreparationStage::load);
    // Everything loads from the folder alone: the package never downloads on its own.
    if (unifiedStreaming) {
        auto manager = std::make_shared<ossavin::StreamingUnifiedAsrManager>(
            std::nullopt,
            ossavin::UnifiedConfig::standard(unifiedStreaming->leftFrames, unifiedStreaming->chunkFrames,
                                             unifiedStreaming->rightFrames),
            ossavin::UnifiedEncoderPrecision::int8);
        manager->loadModels(repository.installFolder);
        report(progress, model, 1.0, "Warming up", ModelPreparationStage::warmup);
        adoptUnifiedStreamingManager(std::move(manager), model);
    } else if (canary) {
        auto models = ossavin::CanaryModels::load(repository.installFolder, ossavin::CanaryPrecision::int4);
        report(progress, model, 1.0, "Warming up", ModelPreparationStage::warmup);
        auto manager = std::make_shared<ossavin::CanaryManager>(
            std::move(models), std::vector<std::int32_t>(ossavin::CanaryConfig::promptEnTranscribePnc.begin(),
                                                         ossavin::CanaryConfig::promptEnTranscribePnc.end()));
        // Locked only now that the slow loading is done, so isPrepared and the accessors do not
        // wait for it.
        std::lock_guard lock(mutex_);
        canaryManager_ = std::move(manager);
    } else if (cohere) {
        // Models from the "q8" folder, the vocabulary from the repository folder above it.
        const fs::path quantised = repository.installFolder / "q8";
        auto models = ossavin::CoherePipeline::loadModels(quantised, quantised, repository.installFolder,
                                                          ossavin::CohereDecoderVariant::v2, mlrt::ComputeUnits::all);
        auto pipeline = std::make_shared<const ossavin::CoherePipeline>(
            ossavin::CohereMelSpectrogram(ossavin::CohereMelSpectrogram::Config::standard()));
        report(progress, model, 1.0, "Warming up", ModelPreparationStage::warmup);
        // Both parts are stored under one lock, so another thread cannot find the new pipeline
        // beside missing or older models.
        std::lock_guard lock(mutex_);
        coherePipeline_ = std::move(pipeline);
        cohereModels_ = std::move(models);
    } else if (unifiedBatch) {
        // The batch model uses fixed frame counts, in the same order as the streaming call above:
        // left 70, chunk 13, right 13.
        auto manager = std::make_shared<ossavin::UnifiedAsrManager>(
            std::nullopt, ossavin::UnifiedConfig::standard(70, 13, 13), ossavin::UnifiedEncoderPrecision::int8);
        manager->loadModels(repository.installFolder);
        report(progress, model, 1.0, "Warming up", ModelPreparationStage::warmup);
        std::lock_guard lock(mutex_);
        unifiedBatchManager_ = std::move(manager);
    } else {
        ossavin::AsrModels models =
            ossavin::AsrModels::loadLocal(repository.installFolder, ossavin::AsrModelVersion::v3, std::nullopt,
                                          ossavin::ParakeetEncoderPrecision::int8);
        {
            std::lock_guard lock(mutex_);
            // Stored as a copy because models is used again to create the manager. isPrepared
            // looks at parakeetManager_ alone, so the model still counts as not loaded here.
            parakeetModels_ = models;
        }
        report(progress, model, 1.0, "Warming up", ModelPreparationStage::warmup);
        auto manager = ossavin::AsrManager::create(parakeetASRConfig(), models);
        // Inputs longer than one model window go through overlapping chunks.
        ossavin::installChunkProcessor(*manager);
        std::lock_guard lock(mutex_);
        parakeetManager_ = std::move(manager);
    }
    report(progress, model, 1.0, "Ready", ModelPreparationStage::ready);
}

std::shared_ptr<ossavin::CanaryManager> OssavinSpeechEngine::canaryManager() const {
    std::lock_guard lock(mutex_);
    return canaryManager_;
}

std::shared_ptr<ossavin::UnifiedAsrManager> OssavinSpeechEngine::unifiedBatchManager() const {
    std::lock_guard lock(mutex_);
    return unifiedBatchManager_;
}

// Puts a loaded recogniser into the streaming slot of its model. The family is checked first, so a
// mismatched id throws before anything changes. An existing entry for the id is replaced, and the
// new one starts with its own StreamOwnership.
void OssavinSpeechEngine::adoptNemotronManager(std::shared_ptr<NemotronStreamingManaging> manager,
                                               const core::SpeechModelID& model) {
    const auto family = OssaModelFamily::classify(model);
    if (!family || !family->is<OssaModelFamily::Nemotron>()) throw SpeechEngineError::unsupportedModel(model);
    const auto& route = std::get<OssaModelFamily::Nemotron>(family->value).route;
    std::lock_guard lock(mutex_);
    streamingResidents_[model.rawValue] = {nullptr, std::move(manager), nemotronDirectory(modelRoot(), route),
                                           std::make_shared<StreamOwnership>(model)};
}

void OssavinSpeechEngine::adoptUnifiedStreamingManager(std::shared_ptr<ossavin::StreamingAsrManager> manager,
                                                       const core::SpeechModelID& model) {
    const auto family = OssaModelFamily::classify(model);
    if (!family || !family->is<OssaModelFamily::UnifiedStreaming>()) throw SpeechEngineError::unsupportedModel(model);
    std::lock_guard lock(mutex_);
    // The first two fields are the unified and the Nemotron recogniser; exactly one is set here,
    // and isPrepared and unload test the one that fits.
    streamingResidents_[model.rawValue] = {std::move(manager), nullptr,
                                           familyRepository(*family, modelRoot()).installFolder,
                                           std::make_shared<StreamOwnership>(model)};
}

// Empties the model's slot and leaves its files on disk. Unknown models and empty slots are no
// error. The slot is cleared under the lock, so isPrepared turns false at once, even while a
// session still works with the recogniser it holds.
void OssavinSpeechEngine::unload(const core::SpeechModelID& model) {
    const auto family = OssaModelFamily::classify(model);
    if (!family) return;
    if (family->is<OssaModelFamily::Nemotron>() || family->is<OssaModelFamily::UnifiedStreaming>()) {
        StreamingResident released;
        {
            std::lock_guard lock(mutex_);
            const auto found = streamingResidents_.find(model.rawValue);
            if (found == streamingResidents_.end()) return;
            // Moved out before the use count is tested: with the slot empty, no new holder can
            // come from it, so a count of 1 means that only this local pointer is left.
            released = std::move(found->second);
            streamingResidents_.erase(found);
        }
        // Freed only when no session still holds the recogniser.
        if (released.nemotron && released.nemotron.use_count() == 1) released.nemotron->cleanup();
        if (released.unified && released.unified.use_count() == 1) released.unified->cleanup();
        return;
    }
    if (family->is<OssaModelFamily::UnifiedBatch>()) {
        std::shared_ptr<ossavin::UnifiedAsrManager> released;
        {
            std::lock_guard lock(mutex_);
            released = std::move(unifiedBatchManager_);
        }
        // Runs after the lock is released, so other threads can use the engine while the
        // recogniser frees its models.
        if (released && released.use_count() == 1) released->cleanup();
        return;
    }
    // Canary and Cohere are two models: each drops only its own recogniser,
    // whose models go with its last holder.
    if (family->is<OssaModelFamily::Canary>()) {
        std::lock_guard lock(mutex_);
        canaryManager_.reset();
        return;
    }
    if (family->is<OssaModelFamily::Cohere>()) {
        std::lock_guard lock(mutex_);
        coherePipeline_.reset();
        cohereModels_.reset();
        return;
    }
    if (!family->is<OssaModelFamily::ParakeetV3Batch>()) return;
    std::shared_ptr<ossavin::AsrManager> released;
    {
        std::lock_guard lock(mutex_);
        released = std::move(parakeetManager_);
        parakeetModels_.reset();
    }
    // Only the last holder frees the models: a transcription that still uses
    // the recogniser keeps a working one, which goes when it lets go.
    if (released && released.use_count() == 1) released->cleanup();
}

namespace {

// Tests the item itself, so a link whose target is missing still counts as present and is deleted.
// For a link, remove_all deletes the link and not its target. This overload throws, so a failed
// deletion reaches the caller of remove.
void removeIfPresent(const fs::path& item) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(item, ec))) return;
    fs::remove_all(item);
}

}  // namespace

// Deletes the variant's encoder and receipt, then the whole folder if no encoder is left. With a
// batch and a streaming variant installed, removing the first keeps the four shared files;
// removing the second finds no other encoder and clears everything, remaining receipts included.
void OssavinSpeechEngine::removeUnifiedVariant(const core::SpeechModelID& model, const OssaModelFamily& family) {
    const fs::path folder = familyRepository(family, modelRoot()).installFolder;
    const auto names = unifiedRequiredNames(family);
    removeIfPresent(folder / names.back());
    std::error_code ec;
    // A receipt that is already missing is no reason to fail, so the result is ignored.
    fs::remove(receiptFile(model, family), ec);
    // Iterating over a missing folder would throw, so the method stops when there is none.
    if (!fs::exists(fs::symlink_status(folder, ec))) return;
    // The shared files stay while another variant's encoder is installed.
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("parakeet_unified_encoder")) return;
    removeIfPresent(folder);
}

// Unloads the model and then deletes its files; an unknown model is ignored. How much goes depends
// on the family: a unified variant may leave shared files behind, a Nemotron variant loses only
// its own directory, and the rest lose their repository folder.
void OssavinSpeechEngine::remove(const core::SpeechModelID& model) {
    const auto family = OssaModelFamily::classify(model);
    if (!family) return;
    // A preparation of the model would write files back while they are
    // being deleted; the caller removes it once the preparation is over.
    if (preparations_.isRunning(model.rawValue))
        throw SpeechEngineError::unavailable("Model is being prepared: " + model.rawValue);
    // Comes before the deletion, so the engine does not go on reporting a model as prepared after
    // its files have gone.
    unload(model);
    if (family->is<OssaModelFamily::UnifiedBatch>() || family->is<OssaModelFamily::UnifiedStreaming>()) {
        removeUnifiedVariant(model, *family);
        return;
    }
    if (const auto* nemotron = std::get_if<OssaModelFamily::Nemotron>(&family->value)) {
        // The receipt lies in this directory too, so isInstalled finds none afterwards.
        removeIfPresent(nemotronDirectory(modelRoot(), nemotron->route));
        return;
    }
    // The whole repository folder, receipts included; a link planted in its
    // place is removed, never followed.
    removeIfPresent(familyRepository(*family, modelRoot()).installFolder);
}

}  // namespace vantoril::local
