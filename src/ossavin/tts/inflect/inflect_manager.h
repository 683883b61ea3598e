#pragma once
// The Inflect engine's entry: English text or a phoneme string spoken at
// 24 kHz, mono, by the micro or nano model.
//
// initialize() loads the encoder (downloading the variant first when
// needed); from then on phoneme strings can be spoken. It then builds the
// English front end: the G2P assets and the lexicon in the same base
// folder's "kokoro" folder, the G2P model read from there, and the StyleTTS2
// phonemizer over the lexicon. A front end that cannot be built is a
// warning and a phonemizer with an empty lexicon, never a failure.
//
// Phoneme strings are cut into chunks of at most 240 characters; chunk i is
// spoken with the seed noiseSeed + i and followed, before the next chunk,
// by a pause that depends on its last character (? 280 ms, ! 240, . 220,
// ; 160, : 130, , 90, otherwise 80).
//
// Thread-safe: speak calls may overlap; cleanup() during a call makes its
// next model access fail with notInitialized.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/g2p/g2p_model.h"
#include "ossavin/tts/inflect/inflect_synthesizer.h"
#include "ossavin/tts/styletts2/styletts2_phonemizer.h"

namespace ossavin {

struct InflectManagerOptions {
    InflectVariant variant = InflectVariant::nano;
    TtsModelLocation location;
    mlrt::ComputeUnits computeUnits = mlrt::ComputeUnits::all;
    float noiseScale = InflectConstants::defaultNoiseScale;
    // Divides the predicted durations; must be above 0.
    float speed = InflectConstants::defaultSpeed;
    // Threads one prediction may use; 0: all cores.
    int maximumThreads = 0;
    // The neural English G2P model, shared by the engines given the same
    // object; one over the G2P assets of `location` when absent.
    std::shared_ptr<G2PModel> englishG2P;
};

class InflectManager {
public:
    static constexpr int sampleRate = InflectConstants::sampleRate;

    explicit InflectManager(InflectManagerOptions options = {});
    // With the default noise scale and speed, initialised.
    static std::unique_ptr<InflectManager> downloadAndCreate(InflectVariant variant, TtsModelLocation location,
                                                             mlrt::ComputeUnits computeUnits);

    bool isAvailable() const;
    void initialize();
    void cleanup();

    // phonemizationFailed with the phonemizer's error when no word resolved.
    std::vector<float> synthesize(std::string_view text, std::uint64_t noiseSeed) const;
    // inputProcessingFailed "no speakable phonemes in input" without chunks,
    // "synthesis produced no audio" when every chunk was skipped.
    std::vector<float> synthesizeIpa(std::string_view ipa, std::uint64_t noiseSeed) const;

    // Zero samples after a chunk, by its last character.
    static std::size_t pauseSamples(std::string_view chunk);

private:
    struct Parts {
        std::shared_ptr<InflectModelStore> store;
        std::shared_ptr<const InflectSynthesizer> synthesizer;
        std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
    };
    Parts parts() const;
    std::shared_ptr<const StyleTTS2Phonemizer> buildFrontEnd() const;

    AppLogger logger_{"InflectManager"};
    InflectManagerOptions options_;
    mutable std::mutex mutex_;
    Parts parts_;
};

}  // namespace ossavin
