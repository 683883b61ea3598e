#pragma once
// The SenseVoice recogniser: 16 kHz mono audio to text with a CTC encoder
// that also writes tag tokens ("<|zh|>", "<|Speech|>", ...) in front of the
// words; the tags are reported apart and removed from the text. One encoder
// pass covers at most 1800 feature frames; longer audio is cut at quiet
// points into windows of at most 108 s, transcribed one after another and
// joined, so nothing is left out (each window brings its own tags).
//
// Immutable after construction and keeps nothing between calls, so any
// number of threads may transcribe at once (the models only read).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ossavin/asr/sensevoice/sensevoice_models.h"

namespace ossavin {

struct SenseVoiceTranscription {
    std::string text;                     // without tags
    std::optional<std::string> language;  // the first language tag, else the first tag
    std::vector<std::string> tags;        // every tag name in output order
    bool operator==(const SenseVoiceTranscription&) const = default;
};

class SenseVoiceManager {
public:
    SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm);

    // Obtains the models as SenseVoiceModels::downloadAndLoad does; language
    // code 0, text normalisation 15.
    static std::shared_ptr<SenseVoiceManager> load(const DownloadContext& context, SenseVoiceEncoderPrecision precision,
                                                   const DownloadProgressHandler& progressHandler = {});

    // A missing model output is ASRError::processingFailed naming it; an
    // output smaller than what is read, or scores that are all NaN, too.
    // Stops between windows when the current task is cancelled.
    SenseVoiceTranscription transcribeDetailed(std::span<const float> audio) const;
    std::string transcribe(std::span<const float> audio) const;
    // Converts the file to 16 kHz mono first; conversion errors pass through.
    std::string transcribe(const std::filesystem::path& audioFile) const;

    // Greedy CTC collapse: blanks dropped, repeats merged unless a blank
    // (or another id) stands between them.
    static std::vector<std::int32_t> collapse(const std::vector<std::int32_t>& ids);
    // Tags "<|name|>" of a raw text, and the text without them (trimmed).
    static SenseVoiceTranscription splitTags(const std::string& rawText);

    const SenseVoiceModels& models() const noexcept { return models_; }

private:
    std::vector<std::int32_t> decodeWindow(std::span<const float> audio) const;

    SenseVoiceModels models_;
    std::int32_t language_;
    std::int32_t textNorm_;
};

}  // namespace ossavin
