#pragma once
// The public face of the PocketTTS engine for one language pack: initialise
// once, then ask for a WAV buffer, a detailed result, a frame stream, a
// session or a file, and clone, save and load voices.
//
// The manager owns its model store; streams and sessions it hands out hold
// the models they need and keep working after cleanup() or the manager's
// release. Operations may run concurrently from several threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ossavin/download/download_context.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/pocket/pocket_tts_session.h"
#include "ossavin/tts/pocket/pocket_tts_synthesizer.h"

namespace ossavin {

class PocketTtsModelStore;

class PocketTtsManager {
public:
    PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                     std::optional<std::filesystem::path> directory, PocketTtsPrecision precision,
                     PocketTtsModelPlacement placement, PocketTtsComputeUnits computeUnits,
                     DownloadContext context = DownloadContext::standard());
    ~PocketTtsManager();

    PocketTtsLanguage language() const noexcept { return language_; }
    bool isAvailable() const;

    // Downloads (when missing) and loads the language pack.
    void initialize();
    // Only forgets the initialisation; loaded models stay in the store.
    void cleanup();
    void setDefaultVoice(std::string voice);

    struct Request {
        float temperature = PocketTtsConstants::temperature;
        bool deEss = false;
        std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk;
    };

    // A voice name, or the default voice when none is given.
    std::vector<std::uint8_t> synthesize(std::string_view text, const std::optional<std::string>& voice,
                                         const Request& request);
    std::vector<std::uint8_t> synthesize(std::string_view text, const PocketTtsVoiceData& voice,
                                         const Request& request);
    PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(std::string_view text,
                                                             const std::optional<std::string>& voice,
                                                             const Request& request);
    PocketTtsFrameStream synthesizeStreaming(std::string_view text, const std::optional<std::string>& voice,
                                             const Request& request);
    PocketTtsFrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voice,
                                             const Request& request);
    std::unique_ptr<PocketTtsSession> makeSession(const std::optional<std::string>& voice, float temperature,
                                                  std::optional<std::uint64_t> seed);
    std::unique_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voice, float temperature,
                                                  std::optional<std::uint64_t> seed);

    // Writes the WAV of `text` to `output`. The destination is checked
    // before synthesis; the file is written to a temporary file in its
    // folder and renamed over `output`, so an existing file is replaced
    // only by a complete new one and is kept whenever anything fails.
    void synthesizeToFile(std::string_view text, const std::filesystem::path& output,
                          const std::optional<std::string>& voice, const Request& request);

    bool isVoiceCloningAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);
    static void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
    PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& file);
    static PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file);

private:
    // The store after the initialisation check, with the resolved voice name.
    PocketTtsModelStore& initializedStore() const;
    std::string resolvedVoice(const std::optional<std::string>& voice) const;
    PocketTtsSynthesizer::StreamOptions streamOptions(const Request& request) const;

    AppLogger logger_;
    std::unique_ptr<PocketTtsModelStore> store_;
    PocketTtsLanguage language_;
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    bool isInitialized_ = false;
};

}  // namespace ossavin
