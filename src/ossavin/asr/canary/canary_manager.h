#pragma once
// The Canary recogniser: turns 16 kHz mono audio of any length into text.
// Long audio is cut into 15 s windows starting 12 s apart; each window runs
// the preprocessor and encoder once and the attention decoder greedily,
// rerunning the whole token sequence per step. The windows' token streams
// are joined where they overlap and turned into text. Plain text only.
//
// Immutable after construction and keeps nothing between calls, so any
// number of threads may transcribe at once (the models only read).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "ossavin/asr/canary/canary_models.h"
#include "ossavin/shared/audio_sample_source.h"

namespace ossavin {

class CanaryManager {
public:
    CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt);

    // Downloads when needed (no forced download), loads, and uses the
    // English prompt with punctuation.
    static std::shared_ptr<CanaryManager> load(const DownloadContext& context, CanaryPrecision precision,
                                               const DownloadProgressHandler& progressHandler = {});

    // The whole transcript. Any window failing ends the call with its error;
    // no partial transcript is returned. Model outputs smaller than the
    // shapes read, and scores that are all NaN, are
    // ASRError::processingFailed.
    std::string transcribe(std::span<const float> audio) const;
    // Converts the file to 16 kHz mono first.
    std::string transcribe(const std::filesystem::path& audioFile) const;

    // Reads one window at a time from the source (a long recording need not
    // be in memory whole). Stops between windows and decoder steps when the
    // current task is cancelled (base::CancellationError).
    std::string transcribe(const AudioSampleSource& source) const;

    // The merged token stream of all windows (what transcribe() detokenises).
    std::vector<std::int32_t> transcribeTokens(std::span<const float> audio) const;
    std::vector<std::int32_t> transcribeTokens(const AudioSampleSource& source) const;
    // Pieces joined, "▁" as spaces, special tokens "<|...|>" removed, spaces
    // and tabs trimmed at both ends.
    std::string detokenize(std::span<const std::int32_t> tokens) const;

    // Decoder positions: the last dimension the decoder declares for
    // "input_ids", or the family's default.
    std::int64_t decoderLength() const noexcept { return decoderLength_; }
    const CanaryModels& models() const noexcept { return models_; }
    const std::vector<std::int32_t>& prompt() const noexcept { return prompt_; }

private:
    struct DecoderContext {
        mlrt::MultiArray embeddings;  // [1, 188, 1024] frames before channels
        mlrt::MultiArray mask;        // [1, 188]
    };

    std::vector<std::int32_t> transcribeWindow(std::span<const float> audio) const;
    DecoderContext encode(std::span<const float> audio) const;
    std::vector<std::int32_t> greedyDecode(const DecoderContext& context) const;

    CanaryModels models_;
    std::vector<std::int32_t> prompt_;
    std::int64_t decoderLength_;
};

}  // namespace ossavin
