#pragma once
// Turns a short recording into a PocketTTS voice: 24 kHz mono audio, padded
// or cut to ten seconds, goes through a Mimi encoder model, and the
// encoder's per-frame conditioning vectors (optionally carried through a
// fixed linear reprojection) become the voice's prompt. Also the cloned
// voice file: frames × 1024 little-endian 32-bit floats, no header.
//
// Stateless; the encoder is the caller's, and calls that share one encoder
// need no serialising (a loaded model may predict on several threads).

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/model.h"
#include "ossavin/tts/pocket/pocket_tts_constants_loader.h"

namespace ossavin::PocketTtsVoiceCloner {

inline constexpr int sampleRate = 24000;
inline constexpr int frameSize = 1920;              // samples per conditioning frame (80 ms)
inline constexpr int encoderInputSamples = 240000;  // what the encoder always sees (10 s)
inline constexpr int maxVoiceFrames = 125;
inline constexpr int embeddingDim = 1024;
inline constexpr double minDurationSeconds = 1.0;
inline constexpr double maxDurationSeconds = 10.0;

// Two 1024 × 32 row-major matrices: the shared encoder's conditioning to 32
// latent values, and the pack's projection back (used transposed).
struct SpeakerProjection {
    std::vector<float> encoderRecoverPinv;
    std::vector<float> targetProj;
    bool operator==(const SpeakerProjection&) const = default;
};

// Decodes any audio file the converter reads, then clones from the samples.
// Decoding failures are processingFailed "Failed to load audio file: ...".
PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const mlrt::Model& encoder,
                              const std::optional<SpeakerProjection>& projection);
// Samples are mono at 24 kHz; at least one second. The encoder takes
// "audio" [1, 1, 240000] and gives "conditioning" [1, F, D]; the voice keeps
// min(ceil(used samples / 1920), F) frames. Failures are processingFailed,
// or the model runtime's errors unchanged.
PocketTtsVoiceData cloneVoice(std::span<const float> samples, const mlrt::Model& encoder,
                              const std::optional<SpeakerProjection>& projection);

// Writes the prompt (1 to 125 whole frames of 1024 values) through a
// temporary file renamed over `file`; any other prompt is processingFailed
// and nothing is written.
void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
// Reads a voice file of 1 to 125 frames (one to three trailing bytes are
// ignored); its size is checked before anything is read. The file is opened
// without following a link.
PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

// The first `frames` × `embDim` values of batch 0 of an encoder output of at
// least three dimensions, whatever its strides and float type.
std::vector<float> extractConditioning(const mlrt::MultiArray& output, int frames, int embDim);
// C × pinv (frames × 32), then × targetProjᵀ (frames × 1024). The
// conditioning must be frames × 1024 values and both matrices 32768 values,
// else processingFailed.
std::vector<float> reproject(std::span<const float> conditioning, int frames, const SpeakerProjection& projection);

}  // namespace ossavin::PocketTtsVoiceCloner
