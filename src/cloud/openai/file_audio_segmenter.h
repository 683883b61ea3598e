#pragma once
// Cuts a long audio file into upload pieces at quiet points. The loudness is
// measured in 20 ms windows; each cut is the quietest window near the target
// length; each piece is written, with a short overlap on both sides of every
// cut, as a 16 kHz mono 16-bit WAV into a private (0700) temporary folder
// that the returned value owns until removeTemporaryFiles().

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "cloud/openai/configuration.h"

namespace vantoril::cloud {

struct OpenAIUploadSegment {
    std::filesystem::path audioURL;
    double sourceStartTime = 0;  // includes the leading overlap
    double sourceEndTime = 0;    // includes the trailing overlap
};

struct OpenAIPreparedFileAudio {
    std::vector<OpenAIUploadSegment> segments;  // at least one, in source order
    std::optional<std::filesystem::path> temporaryDirectory;
    std::optional<double> preparationTime;

    // Removes the folder of written pieces, if any; never fails, never touches the source.
    void removeTemporaryFiles() const noexcept;
};

struct OpenAIAudioEnergyWindow {
    double centerTime = 0;
    double rootMeanSquare = 0;
};

class OpenAIFileAudioSegmentationError : public base::Error {
public:
    enum class Kind { unsupportedAudio, conversionFailed, segmentTooLarge };
    explicit OpenAIFileAudioSegmentationError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

namespace file_audio_segmenter {

// Cuts when the file is longer than the maximum piece or larger than the upload cap.
OpenAIPreparedFileAudio prepare(const std::filesystem::path& audio, double duration,
                                const OpenAIConfiguration& configuration);
// One upload: the source itself when it fits the cap, else re-encoded whole.
OpenAIPreparedFileAudio prepareSingleUpload(const std::filesystem::path& audio, double duration);

// The planned pieces as (start, end) spans, overlaps included.
std::vector<std::pair<double, double>> segmentRanges(double duration,
                                                     const std::vector<OpenAIAudioEnergyWindow>& windows,
                                                     double targetDuration, double maximumDuration,
                                                     double boundarySearchDuration, double overlapDuration);

std::vector<OpenAIAudioEnergyWindow> analyzeEnergy(const std::filesystem::path& audio);

}  // namespace file_audio_segmenter
}  // namespace vantoril::cloud
