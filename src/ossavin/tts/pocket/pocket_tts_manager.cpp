/*
 * Guards access to one PocketTTS model store and turns text plus a voice into WAV audio, frame
 * streams, sessions or files. Synthesis calls go through initializedStore(), which throws until
 * initialize() has succeeded, then resolve the voice and options and hand over to
 * PocketTtsSynthesizer or PocketTtsSession. mutex_ covers just the ready flag and the default
 * voice, and is released before loading, synthesis or cloning starts. Cloning has the store load
 * its Mimi encoder first and does not look at the ready flag.
 */
#include "ossavin/tts/pocket/pocket_tts_manager.h"

#include "base/fs/files.h"
#include "ossavin/tts/pocket/pocket_tts_model_store.h"

namespace ossavin {

namespace fs = std::filesystem;

PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<fs::path> directory, PocketTtsPrecision precision,
                                   PocketTtsModelPlacement placement, PocketTtsComputeUnits computeUnits,
                                   DownloadContext context)
    : logger_("PocketTtsManager"),
      store_(std::make_unique<PocketTtsModelStore>(language, std::move(directory), precision, placement,
                                                   std::move(computeUnits), std::move(context))),
      language_(language),
      defaultVoice_(std::move(defaultVoice)) {}

// Defined here because the header only forward-declares PocketTtsModelStore, and unique_ptr needs
// the complete type to delete it.
PocketTtsManager::~PocketTtsManager() = default;

bool PocketTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

void PocketTtsManager::initialize() {
    // Loading runs without mutex_, so isAvailable() and setDefaultVoice() do not wait for it. If
    // it throws, the flag keeps its former value.
    store_->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        isInitialized_ = true;
    }
    logger_.notice("PocketTtsManager initialized");
}

// Calls that already obtained the store reference carry on. A later initialize() finds the store
// still loaded and merely sets the flag again.
void PocketTtsManager::cleanup() {
    std::lock_guard lock(mutex_);
    isInitialized_ = false;
}

void PocketTtsManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

// The lock ends on return, but the reference stays valid for the manager's lifetime because store_
// is not replaced after construction. Callers must not hold mutex_, as one thread cannot lock a
// std::mutex twice.
PocketTtsModelStore& PocketTtsManager::initializedStore() const {
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
    return *store_;
}

// Returns a copy made under the lock, so a later setDefaultVoice() does not affect a request under
// way. An empty string counts as a given voice; only nullopt selects the default.
std::string PocketTtsManager::resolvedVoice(const std::optional<std::string>& voice) const {
    std::lock_guard lock(mutex_);
    return voice.value_or(defaultVoice_);
}

// A rejected temperature throws here, before the synthesizer is entered.
PocketTtsSynthesizer::StreamOptions PocketTtsManager::streamOptions(const Request& request) const {
    PocketTtsSynthesizer::validateTemperature(request.temperature);
    return {request.temperature, std::nullopt, request.maxTokensPerChunk, language_};
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text, const std::optional<std::string>& voice,
                                                       const Request& request) {
    return synthesizeDetailed(text, voice, request).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text, const PocketTtsVoiceData& voice,
                                                       const Request& request) {
    auto& store = initializedStore();
    return PocketTtsSynthesizer::synthesize(text, voice, store, streamOptions(request), request.deEss).audio;
}

PocketTtsSynthesizer::SynthesisResult PocketTtsManager::synthesizeDetailed(std::string_view text,
                                                                           const std::optional<std::string>& voice,
                                                                           const Request& request) {
    auto& store = initializedStore();
    return PocketTtsSynthesizer::synthesize(text, resolvedVoice(voice), store, streamOptions(request), request.deEss);
}

// Of the request, only temperature and maxTokensPerChunk take effect here; deEss is not passed on.
PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(std::string_view text,
                                                           const std::optional<std::string>& voice,
                                                           const Request& request) {
    auto& store = initializedStore();
    return PocketTtsSynthesizer::synthesizeStreaming(text, resolvedVoice(voice), store, streamOptions(request));
}

PocketTtsFrameStream PocketTtsManager::synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voice,
                                                           const Request& request) {
    auto& store = initializedStore();
    return PocketTtsSynthesizer::synthesizeStreaming(text, voice, store, streamOptions(request));
}

std::unique_ptr<PocketTtsSession> PocketTtsManager::makeSession(const std::optional<std::string>& voice,
                                                                float temperature, std::optional<std::uint64_t> seed) {
    auto& store = initializedStore();
    // Checked before voiceData(), which may have to fetch the voice, so a bad temperature fails
    // early.
    PocketTtsSynthesizer::validateTemperature(temperature);
    return makeSession(store.voiceData(resolvedVoice(voice)), temperature, seed);
}

std::unique_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voice, float temperature,
                                                                std::optional<std::uint64_t> seed) {
    auto& store = initializedStore();
    return PocketTtsSession::make(voice, store, {temperature, seed, language_});
}

void PocketTtsManager::synthesizeToFile(std::string_view text, const fs::path& output,
                                        const std::optional<std::string>& voice, const Request& request) {
    // Called for its exception alone, so an uninitialised manager fails before the output path is
    // examined.
    initializedStore();
    PocketTtsSynthesizer::validateTemperature(request.temperature);
    // A bare name such as out.wav has an empty parent path, so the current folder is checked
    // instead.
    const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
    std::error_code error;
    if (!fs::is_directory(folder, error))
        throw PocketTTSError::processingFailed("The folder of the output file does not exist: " + folder.string());
    // symlink_status does not follow links, so a link that points to a folder is not taken for a
    // folder here.
    if (fs::is_directory(fs::symlink_status(output, error)))
        throw PocketTTSError::processingFailed("The output path is a folder: " + output.string());
    const auto audio = synthesize(text, voice, request);
    base::fs::writeAtomically(output, std::span<const std::uint8_t>(audio));
    logger_.notice("Saved synthesized audio to: " + output.filename().string());
}

// Reflects what is on disk now. A false result does not stop cloneVoice(), which makes the store
// obtain the encoder itself.
bool PocketTtsManager::isVoiceCloningAvailable() const { return store_->isMimiEncoderAvailable(); }

PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioFile) {
    store_->loadMimiEncoderIfNeeded();
    return store_->cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(std::span<const float> samples) {
    store_->loadMimiEncoderIfNeeded();
    return store_->cloneVoice(samples);
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
    PocketTtsVoiceCloner::saveVoice(voice, file);
}

// If saving throws, the caller gets no voice either, even though cloning succeeded.
PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const fs::path& audioFile, const fs::path& file) {
    PocketTtsVoiceData voice = cloneVoice(audioFile);
    PocketTtsVoiceCloner::saveVoice(voice, file);
    return voice;
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const fs::path& file) {
    return PocketTtsVoiceCloner::loadVoice(file);
}

}  // namespace ossavin
