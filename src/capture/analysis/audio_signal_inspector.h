#pragma once
// Measures a whole audio file after the fact: loudness, clipping, silence and
// non-finite samples, streaming it through one fixed-size block.

#include <cstdint>
#include <filesystem>

#include "base/error/error.h"
#include "base/json/json.h"

namespace vantoril::capture {

struct AudioFileSignalInspection {
    double duration = 0;    // frames read / sample rate
    double sampleRate = 0;  // of the processing format
    std::int64_t channels = 0;
    std::int64_t frameCount = 0;
    float rms = 0;  // over every sample read, non-finite ones counted in the divisor
    float peak = 0;
    double clippedFraction = 0;      // samples with magnitude >= 0.999
    double silentFrameFraction = 0;  // frames with no sample of magnitude >= 0.0005
    double leadingSilence = 0;       // seconds
    double trailingSilence = 0;      // seconds
    std::int64_t nonFiniteSampleCount = 0;

    bool operator==(const AudioFileSignalInspection&) const = default;
    bool hasUsableSignal() const noexcept;

    // JSON: exactly the eleven fields, all required.
    static AudioFileSignalInspection decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;
};

class AudioSignalInspectionError : public base::Error {
public:
    enum class Kind { unsupportedAudio };
    explicit AudioSignalInspectionError(Kind kind = Kind::unsupportedAudio);
    Kind kind() const noexcept { return kind_; }
    bool operator==(const AudioSignalInspectionError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

namespace AudioSignalInspector {

inline constexpr float kClippingLevel = 0.999f;
inline constexpr float kSilenceLevel = 0.0005f;
inline constexpr std::size_t kReadBlockFrames = 16384;

// Opens and measures the file. Throws platform::AudioFileError when it cannot
// be opened or read part-way, AudioSignalInspectionError when it does not
// decode to float PCM.
AudioFileSignalInspection inspect(const std::filesystem::path& url);

}  // namespace AudioSignalInspector

}  // namespace vantoril::capture
