#pragma once
// The StyleTTS2 engine's entry: English text, an IPA phoneme string or token
// ids spoken in the voice of a short reference recording, as mono float
// samples at 24 kHz.
//
// initialize() loads the eight stage models (downloading them first when
// needed), fetches the English G2P assets and the lexicon into the same
// base folder's "kokoro" folder, loads the G2P model from there, and builds
// the phonemizer, the reference spectrogram extractor and the pipeline. A
// lexicon that cannot be had is a warning and an empty lexicon; every other
// failure passes through. Text is phonemized and cut into chunks of at most
// 255 characters, each spoken with the same reference spectrogram and seed
// and joined end to end.
//
// The reference recording is read up to StyleTTS2Constants::
// maxReferenceSeconds (30 s); the rest of the file is never decoded.
//
// Thread-safe: speak calls may overlap and run on the models loaded when
// they started; cleanup() during a call makes its next model access fail
// with notInitialized.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mlrt/model/model_configuration.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/g2p/g2p_model.h"
#include "ossavin/tts/styletts2/styletts2_error.h"
#include "ossavin/tts/styletts2/styletts2_mel_extractor.h"
#include "ossavin/tts/styletts2/styletts2_model_store.h"
#include "ossavin/tts/styletts2/styletts2_phonemizer.h"
#include "ossavin/tts/styletts2/styletts2_synthesizer.h"

namespace ossavin {

struct StyleTTS2ManagerOptions {
    TtsModelLocation location;
    mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::all;
    // Threads one stage prediction may use; 0: all cores.
    int maximumThreads = 0;
    // The neural English G2P model, shared by the engines given the same
    // object; one over the G2P assets of `location` when absent.
    std::shared_ptr<G2PModel> englishG2P;
};

class StyleTTS2Manager {
public:
    struct ReferenceMel {
        std::vector<float> mel;  // 80 × frames, band-major
        int frames = 0;
    };

    explicit StyleTTS2Manager(StyleTTS2ManagerOptions options = {});
    // A manager, initialised; initialize()'s error passes through.
    static std::unique_ptr<StyleTTS2Manager> downloadAndCreate(StyleTTS2ManagerOptions options);

    bool isAvailable() const;
    // Returns at once when ready.
    void initialize();
    // Releases the models and working parts; downloaded files stay.
    void cleanup();

    std::vector<float> synthesize(std::string_view text, const std::filesystem::path& referenceAudio,
                                  float alpha = StyleTTS2Constants::defaultAlpha,
                                  float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0) const;
    // The phoneme string as one pipeline call, without chunking.
    std::vector<float> synthesizeIpa(std::string_view ipa, const std::filesystem::path& referenceAudio,
                                     float alpha = StyleTTS2Constants::defaultAlpha,
                                     float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0) const;
    // The ids unchanged (no pad added).
    std::vector<float> synthesizeTokenIds(std::span<const std::int32_t> tokenIds,
                                          const std::filesystem::path& referenceAudio,
                                          float alpha = StyleTTS2Constants::defaultAlpha,
                                          float beta = StyleTTS2Constants::defaultBeta,
                                          std::uint64_t noiseSeed = 0) const;
    // With a spectrogram made once by referenceMel().
    std::vector<float> synthesizeTokenIds(std::span<const std::int32_t> tokenIds, const ReferenceMel& reference,
                                          float alpha = StyleTTS2Constants::defaultAlpha,
                                          float beta = StyleTTS2Constants::defaultBeta,
                                          std::uint64_t noiseSeed = 0) const;
    ReferenceMel referenceMel(const std::filesystem::path& referenceAudio) const;

private:
    struct Parts {
        std::shared_ptr<StyleTTS2ModelStore> store;
        std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
        std::shared_ptr<const StyleTTS2MelExtractor> melExtractor;
        std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
    };
    Parts parts() const;
    ReferenceMel loadReference(const StyleTTS2MelExtractor& extractor, const std::filesystem::path& file,
                               bool requireFrames) const;
    std::vector<float> speakOne(const Parts& parts, std::span<const std::int32_t> ids,
                                const std::filesystem::path& referenceAudio, float alpha, float beta,
                                std::uint64_t noiseSeed) const;

    AppLogger logger_{"StyleTTS2Manager"};
    StyleTTS2ManagerOptions options_;
    mutable std::mutex mutex_;
    Parts parts_;
};

}  // namespace ossavin
