/*
 * Loads the PocketTTS models and constants of one language pack, keeps them and hands them out for
 * synthesis and cloning. loadIfNeeded() has the files put in place, builds either the standard or
 * the state pipeline, and publishes the result in loaded_ in one step. Voices and the Mimi encoder
 * are loaded separately, on demand. Loading, cloning and the getters hold mutex_ for their whole
 * run, so a getter waits while a load, voice fetch or clone is going on. Getters return copies or
 * shared pointers that outlast the lock.
 */
#include "ossavin/tts/pocket/pocket_tts_model_store.h"

#include <chrono>
#include <cstdio>

#include "base/fs/files.h"
#include "ossavin/download/model_names_synthesis.h"
#include "ossavin/tts/pocket/pocket_tts_resource_downloader.h"
#include "ossavin/tts/shared/model_folder_files.h"

namespace ossavin {

namespace fs = std::filesystem;
namespace names = ModelNames::PocketTTS;

namespace {

using StoreClock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time does not distort the result; one and a
// half seconds gives "1.50".
std::string secondsSince(StoreClock::time_point start) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", std::chrono::duration<double>(StoreClock::now() - start).count());
    return text;
}

// The reference may point into a temporary optional built in the caller's argument, so it must be
// copied within the same expression, as the getters do by returning by value.
template <class T>
const T& present(const std::optional<T>& value, const char* missing) {
    if (!value) throw PocketTTSError::modelNotFound(missing);
    return *value;
}

// Returns the pointer rather than the model, so a getter that copies it shares ownership and the
// model outlives the store if need be.
const std::shared_ptr<mlrt::Model>& present(const std::shared_ptr<mlrt::Model>& model, const char* missing) {
    if (!model) throw PocketTTSError::modelNotFound(missing);
    return model;
}

// Number of floats in each projection file; at 4 bytes each, a valid file has exactly 131072
// bytes.
constexpr std::size_t kProjectionValues = 32768;

}  // namespace

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory,
                                         PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                         PocketTtsComputeUnits computeUnits, DownloadContext context)
    : logger_("com.ossavin.tts", "PocketTtsModelStore"),
      context_(std::move(context)),
      directory_(std::move(directory)),
      language_(language),
      precision_(precision),
      placement_(placement),
      computeUnits_(computeUnits) {}

// The file is resolved through insideModelFolder() rather than joined to root directly. A function
// name selects one entry point of a model that has several; nullopt leaves the choice unset.
std::shared_ptr<mlrt::Model> PocketTtsModelStore::openModel(const fs::path& root, std::string_view file,
                                                            mlrt::ComputeUnits units,
                                                            const std::optional<std::string>& function) const {
    mlrt::ModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.functionName = function;
    return mlrt::Model::load(insideModelFolder(root, file), configuration);
}

void PocketTtsModelStore::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    if (loaded_) return;
    const fs::path root =
        PocketTtsResourceDownloader::ensureModels(context_, language_, directory_, precision_, placement_);
    // Set before the models load and kept if loading fails, because voiceData(),
    // speakerProjection() and isMimiEncoderAvailable() depend on the folder, not on loaded_.
    languageRootDirectory_ = root;
    logger_.info("Loading PocketTTS models (language=" + std::string(rawValue(language_)) +
                 ", precision=" + std::string(toString(precision_)) + ")...");
    Loaded loaded =
        placement_ == PocketTtsModelPlacement::aneState ? loadStatePipeline(root) : loadStandardPipeline(root);
    logger_.info("PocketTTS constants loaded");
    // Assigned last, so an exception from any earlier step leaves loaded_ empty and the next call
    // tries again.
    loaded_ = std::move(loaded);
}

// Opens the conditioner, flow LM, flow decoder and Mimi decoder, then works out which outputs
// carry their caches and state. Any failure throws, and the models opened so far are released.
PocketTtsModelStore::Loaded PocketTtsModelStore::loadStandardPipeline(const fs::path& root) const {
    const auto units = computeUnits_.resolved(placement_);
    const auto start = StoreClock::now();
    const bool ane = placement_ == PocketTtsModelPlacement::ane;
    // The ane placement has its own conditioner and flow LM files, and there precision_ does not
    // affect the flow LM file. The two decoders are the same files for both placements.
    const std::string_view conditionerFile = ane ? names::condPrefillAneFile : names::condPrefillFile;
    const std::string_view flowlmFile = ane ? names::flowlmStepAneFile : names::flowlmStepFile(precision_);
    const auto open = [&](std::string_view file, mlrt::ComputeUnits unit) {
        auto model = openModel(root, file, unit);
        logger_.info("Loaded " + std::string(file) + " (computeUnits=" + std::string(mlrt::toString(unit)) + ")");
        return model;
    };
    auto conditioner = open(conditionerFile, units.conditioner);
    auto flowlm = open(flowlmFile, units.flowLM);
    auto flowDecoder = open(names::flowDecoderFusedFile, units.flowDecoder);
    auto mimiDecoder = open(names::mimiDecoderFile, units.mimiDecoder);

    const int layers = transformerLayers(language_);
    using Kind = PocketTtsLayerKeys::ModelKind;
    // The ane models use fixed output names, so nothing is read from their descriptions. Otherwise
    // discovery checks the model against the language's layer count and throws on a mismatch,
    // which stops a wrong pack at load time rather than during synthesis.
    PocketTtsLayerKeys condKeys =
        ane ? PocketTtsLayerKeys::aneKeys(layers, Kind::conditioner)
            : PocketTtsLayerKeys::discover(conditioner->description(), Kind::conditioner, layers, "cond_prefill");
    PocketTtsLayerKeys flowlmKeys =
        ane ? PocketTtsLayerKeys::aneKeys(layers, Kind::flowLM)
            : PocketTtsLayerKeys::discover(flowlm->description(), Kind::flowLM, layers, "flowlm_step");
    PocketTtsMimiKeys mimiKeys = PocketTtsMimiKeys::discover(mimiDecoder->description());
    logger_.info("All PocketTTS models loaded in " + secondsSince(start) + "s");
    // The values are positional and must follow the member order of Loaded; the nullopt is the
    // unused state-model slot. The constants are read last, after the models have been opened and
    // timed.
    return {std::move(conditioner), std::move(flowlm),   std::move(flowDecoder),
            std::move(mimiDecoder), std::nullopt,        std::move(condKeys),
            std::move(flowlmKeys),  std::move(mimiKeys), PocketTtsConstantsLoader::load(root)};
}

PocketTtsModelStore::Loaded PocketTtsModelStore::loadStatePipeline(const fs::path& root) const {
    const auto start = StoreClock::now();
    // The flowLM setting governs both state functions, and the mimiDecoder setting the decoder.
    // The other unit overrides are not consulted in this pipeline.
    const mlrt::ComputeUnits stateUnits = computeUnits_.flowLM.value_or(mlrt::ComputeUnits::cpuAndNeuralEngine);
    // One file is opened twice, once per function, giving separate model objects for prefill and
    // generate.
    PocketTtsStateModels state{
        openModel(root, names::pocketStateFile, stateUnits, std::string(names::StateFunction::prefill)),
        openModel(root, names::pocketStateFile, stateUnits, std::string(names::StateFunction::generate))};
    logger_.info("Loaded " + std::string(names::pocketStateFile) +
                 " (functions: prefill, generate; computeUnits=" + std::string(mlrt::toString(stateUnits)) + ")");
    const mlrt::ComputeUnits decoderUnits = computeUnits_.mimiDecoder.value_or(mlrt::ComputeUnits::cpuOnly);
    auto mimiDecoder = openModel(root, names::mimiDecoderFile, decoderUnits);
    PocketTtsMimiKeys mimiKeys = PocketTtsMimiKeys::discover(mimiDecoder->description());
    logger_.info("Loaded " + std::string(names::mimiDecoderFile) +
                 " (computeUnits=" + std::string(mlrt::toString(decoderUnits)) + ")");
    logger_.info("PocketTTS state-pipeline models loaded in " + secondsSince(start) + "s");
    // The conditioner, flow LM and flow decoder slots stay null and the layer keys empty. With
    // this pipeline hasCondPrefill() is therefore false, and condStep(), flowlmStep() and
    // flowDecoder() throw.
    return {nullptr,
            nullptr,
            nullptr,
            std::move(mimiDecoder),
            std::move(state),
            std::nullopt,
            std::nullopt,
            std::move(mimiKeys),
            PocketTtsConstantsLoader::load(root)};
}

// A cached voice is returned without touching the disk. Holding the lock during the fetch means
// two callers asking for the same new voice fetch it once.
PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
    std::lock_guard lock(mutex_);
    if (auto it = voiceCache_.find(voice); it != voiceCache_.end()) return it->second;
    // Needed only on a cache miss; it throws if loadIfNeeded() has not yet established the folder.
    const fs::path& root = present(languageRootDirectory_, "PocketTTS repository not loaded");
    PocketTtsVoiceData data = PocketTtsResourceDownloader::ensureVoice(context_, voice, language_, root);
    // Reached only when the fetch succeeded, so a failed voice is tried again on the next request.
    voiceCache_.insert_or_assign(voice, data);
    return data;
}

// Independent of loadIfNeeded(). Once an encoder is loaded, further calls return at once.
void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
    std::lock_guard lock(mutex_);
    if (mimiEncoderModel_) return;
    const mlrt::ComputeUnits units = computeUnits_.mimiEncoder.value_or(mlrt::ComputeUnits::cpuAndGPU);
    const auto open = [&](const fs::path& location, bool packLocal) {
        const auto start = StoreClock::now();
        mlrt::ModelConfiguration configuration;
        configuration.computeUnits = units;
        // If loading throws, the member stays empty and a later call can retry. The pack-local
        // flag is set only after success, so it describes the encoder actually held.
        mimiEncoderModel_ = mlrt::Model::load(location, configuration);
        mimiEncoderIsPackLocal_ = packLocal;
        logger_.info("Mimi encoder loaded in " + secondsSince(start) + "s");
    };
    // Packs other than english prefer their own encoder. When none can be had, control falls
    // through to the shared encoder, whose output cloneWith() pairs with the speaker projection.
    if (language_ != PocketTtsLanguage::english) {
        if (auto packLocal = PocketTtsResourceDownloader::ensurePackMimiEncoder(context_, language_, directory_)) {
            logger_.info("Loading pack-local Mimi encoder (" + std::string(rawValue(language_)) + ")...");
            open(*packLocal, true);
            return;
        }
    }
    const fs::path shared = PocketTtsResourceDownloader::ensureMimiEncoder(context_, directory_);
    logger_.info("Loading Mimi encoder for voice cloning...");
    open(shared, false);
}

bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    std::lock_guard lock(mutex_);
    if (!languageRootDirectory_) return false;
    std::error_code ec;
    if (fs::exists(*languageRootDirectory_ / names::mimiEncoderV3File, ec)) return true;
    // The language folder lies two levels below the repository: for repo/a/b the shared encoder is
    // looked up in repo.
    return fs::exists(languageRootDirectory_->parent_path().parent_path() / names::mimiEncoderFile, ec);
}

// Takes no lock itself although it reads and writes guarded members, so it must be called with
// mutex_ held, as cloneWith() does. Only a complete pair is cached; after a failure the files are
// looked up again on the next clone.
std::optional<PocketTtsVoiceCloner::SpeakerProjection> PocketTtsModelStore::speakerProjection() {
    if (speakerProjectionCache_) return speakerProjectionCache_;
    // Before loadIfNeeded() has set the folder there is nowhere to look, and the clone proceeds
    // without a projection.
    if (!languageRootDirectory_) return std::nullopt;
    // A projection file of the wrong size is ignored with a warning; one
    // that cannot be read is simply absent.
    const auto loadFloatBin = [&](const fs::path& folder,
                                  const fs::path& relative) -> std::optional<std::vector<float>> {
        const fs::path file = folder / relative;
        std::optional<std::string> bytes;
        try {
            // The limit is 131072 + 4096 = 135168 bytes. A file of 132000 bytes is read and
            // rejected by the size check below, while one of 200000 bytes raises
            // FileTooLargeError; both end in a warning and nullopt.
            bytes = readModelFolderFile(folder, relative, 4 * kProjectionValues + 4096);
        } catch (const base::fs::FileTooLargeError&) {
            bytes = std::string();  // reported below with the size on disk
            std::error_code ec;
            const auto size = fs::file_size(file, ec);
            logger_.warning("PocketTTS projection file " + file.filename().string() + " has " + std::to_string(size) +
                            " bytes, expected " + std::to_string(4 * kProjectionValues) + "; ignoring.");
            return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (!bytes) return std::nullopt;
        if (bytes->size() != 4 * kProjectionValues) {
            logger_.warning("PocketTTS projection file " + file.filename().string() + " has " +
                            std::to_string(bytes->size()) + " bytes, expected " +
                            std::to_string(4 * kProjectionValues) + "; ignoring.");
            return std::nullopt;
        }
        return PocketTtsConstantsLoader::littleEndianFloats(*bytes);
    };
    const fs::path& root = *languageRootDirectory_;
    const fs::path repository = root.parent_path().parent_path();
    const fs::path targetFile = fs::path(names::constantsBinDir) / names::speakerProjWeightFile;
    // A link leading out of the folder is an error, not an absent file.
    insideModelFolder(repository, names::encoderRecoverPinvFile);
    // Both paths are checked outside loadFloatBin, whose catch of std::exception would turn the
    // failure into an absent file.
    insideModelFolder(root, targetFile);
    // Both files are required; when the first is unusable the second is not read.
    if (auto pinv = loadFloatBin(repository, names::encoderRecoverPinvFile))
        if (auto target = loadFloatBin(root, targetFile)) {
            speakerProjectionCache_ = PocketTtsVoiceCloner::SpeakerProjection{std::move(*pinv), std::move(*target)};
            return speakerProjectionCache_;
        }
    const std::string raw(rawValue(language_));
    // The advice depends on the pack: 24-layer packs need the two projection files, while the
    // others need their own encoder. An english pack without 24 layers gets no warning.
    if (transformerLayers(language_) == 24)
        logger_.warning("PocketTTS speaker projection assets missing for " + raw +
                        " (need encoder_recover_pinv.bin at repo root and speaker_proj_weight.bin in constants_bin). "
                        "Live voice cloning will not place the voice correctly until they are available.");
    else if (language_ != PocketTtsLanguage::english)
        logger_.warning("PocketTTS live voice cloning for the " + raw +
                        " (6-layer) pack requires the pack-local mimi_encoderv3.mlmodelc, which is unavailable — "
                        "the shared-encoder fallback produces garbled/truncated output for this pack. Retry once the "
                        "encoder can be downloaded, or use the 24-layer variant (" +
                        raw + "_24l).");
    return std::nullopt;
}

// Runs one clone under the lock, so the encoder and projection cannot change meanwhile and clones
// happen one at a time.
template <class Clone>
PocketTtsVoiceData PocketTtsModelStore::cloneWith(Clone&& clone) {
    std::lock_guard lock(mutex_);
    const auto& encoder = present(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
    // The projection belongs to the shared encoder; a pack-local encoder is used without one.
    const auto projection = mimiEncoderIsPackLocal_ ? std::nullopt : speakerProjection();
    return clone(*encoder, projection);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) {
    return cloneWith([&](const mlrt::Model& encoder, const auto& projection) {
        return PocketTtsVoiceCloner::cloneVoice(audioFile, encoder, projection);
    });
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(std::span<const float> samples) {
    return cloneWith([&](const mlrt::Model& encoder, const auto& projection) {
        return PocketTtsVoiceCloner::cloneVoice(samples, encoder, projection);
    });
}

std::shared_ptr<mlrt::Model> PocketTtsModelStore::condStep() const {
    std::lock_guard lock(mutex_);
    return present(loaded_ ? loaded_->conditioner : nullptr, "PocketTTS cond_step model not loaded");
}

// Returns the same model as condStep(); only the error text differs.
std::shared_ptr<mlrt::Model> PocketTtsModelStore::condPrefill() const {
    std::lock_guard lock(mutex_);
    return present(loaded_ ? loaded_->conditioner : nullptr, "PocketTTS cond_prefill model not loaded");
}

// Lets a caller test for the conditioner without an exception; false before loading and for the
// state pipeline.
bool PocketTtsModelStore::hasCondPrefill() const {
    std::lock_guard lock(mutex_);
    return loaded_ && loaded_->conditioner;
}

std::shared_ptr<mlrt::Model> PocketTtsModelStore::flowlmStep() const {
    std::lock_guard lock(mutex_);
    return present(loaded_ ? loaded_->flowlmStep : nullptr, "PocketTTS flowlm_step model not loaded");
}

std::shared_ptr<mlrt::Model> PocketTtsModelStore::flowDecoder() const {
    std::lock_guard lock(mutex_);
    return present(loaded_ ? loaded_->flowDecoder : nullptr, "PocketTTS flow_decoder model not loaded");
}

std::shared_ptr<mlrt::Model> PocketTtsModelStore::mimiDecoder() const {
    std::lock_guard lock(mutex_);
    return present(loaded_ ? loaded_->mimiDecoder : nullptr, "PocketTTS mimi_decoder model not loaded");
}

std::shared_ptr<mlrt::Model> PocketTtsModelStore::mimiEncoder() const {
    std::lock_guard lock(mutex_);
    return present(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

// The returned copy holds both function models, so they stay alive independently of the store.
// Throws unless the state pipeline was loaded.
PocketTtsStateModels PocketTtsModelStore::stateModels() const {
    std::lock_guard lock(mutex_);
    return present(loaded_ ? loaded_->stateModels : std::nullopt, "PocketTTS state models not loaded");
}

PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return present(loaded_ ? loaded_->condLayerKeys : std::nullopt, "PocketTTS cond_step layer keys not discovered");
}

// Same keys as condStepLayerKeys(), but reports their absence as nullopt instead of throwing.
std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return loaded_ ? loaded_->condLayerKeys : std::nullopt;
}

PocketTtsLayerKeys PocketTtsModelStore::flowLMStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return present(loaded_ ? loaded_->flowlmLayerKeys : std::nullopt,
                   "PocketTTS flowlm_step layer keys not discovered");
}

// Both pipelines fill these keys, so being loaded is the only condition.
PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
    std::lock_guard lock(mutex_);
    if (!loaded_) throw PocketTTSError::modelNotFound("PocketTTS mimi_decoder keys not discovered");
    return loaded_->mimiKeys;
}

PocketTtsConstantsBundle PocketTtsModelStore::constants() const {
    std::lock_guard lock(mutex_);
    if (!loaded_) throw PocketTTSError::modelNotFound("PocketTTS constants not loaded");
    return loaded_->constants;
}

// Returns the language pack's folder, not the repository root two levels above it.
fs::path PocketTtsModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    return present(languageRootDirectory_, "PocketTTS repository not loaded");
}

}  // namespace ossavin
