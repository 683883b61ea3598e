#pragma once
// PocketTTS synthesis: frame streams and whole utterances over the
// generation steps (pocket_tts_generation.h). A stream of the stateful
// placement speaks through a session (pocket_tts_session.h).
//
// Nothing here keeps process-wide state: every entry point takes the model
// store it reads the loaded pack from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ossavin/tts/pocket/pocket_tts_frame_stream.h"
#include "ossavin/tts/pocket/pocket_tts_generation.h"
#include "ossavin/tts/pocket/pocket_tts_model_store.h"
#include "ossavin/tts/pocket/pocket_tts_types.h"

namespace ossavin::PocketTtsSynthesizer {

struct StreamOptions {
    float temperature = PocketTtsConstants::temperature;
    std::optional<std::uint64_t> seed;
    std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk;
    PocketTtsLanguage language = PocketTtsLanguage::english;
    // Frames the generator may run ahead of its consumer before it waits.
    std::size_t frameQueueCapacity = 16;
};

PocketTtsFrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voice,
                                         PocketTtsModelStore& store, const StreamOptions& options);
PocketTtsFrameStream synthesizeStreaming(std::string_view text, const std::string& voice, PocketTtsModelStore& store,
                                         const StreamOptions& options);

struct SynthesisResult {
    std::vector<std::uint8_t> audio;  // WAV, peak-normalised
    std::vector<float> samples;       // 24 kHz, as generated (de-essed when asked)
    std::int64_t frameCount = 0;
    std::optional<std::int64_t> eosStep;
};

// Collects the frame stream. Cancellation of the calling task throws
// base::CancellationError: a cut-off utterance is never returned.
SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voice, PocketTtsModelStore& store,
                           const StreamOptions& options, bool deEss);
SynthesisResult synthesize(std::string_view text, const std::string& voice, PocketTtsModelStore& store,
                           const StreamOptions& options, bool deEss);

}  // namespace ossavin::PocketTtsSynthesizer
