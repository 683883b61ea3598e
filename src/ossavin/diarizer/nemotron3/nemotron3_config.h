#pragma once
// The value types shared by the Nemotron 3 diarizer, its state updater and
// its model runner: the configuration with its named presets, the streaming
// state that carries the speaker cache and FIFO from chunk to chunk, the
// per-chunk result, the speech segment and the error type.
//
// Units: a mel frame is 10 ms (160 samples at 16 kHz); an encoder frame is
// `subsamplingFactor` mel frames (80 ms); an output frame is 10 ms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace ossavin {

class Nemotron3Error : public base::Error {
public:
    enum class Kind { modelLoadFailed, inferenceFailed, invalidState };

    static Nemotron3Error modelLoadFailed(const std::string& detail);
    static Nemotron3Error inferenceFailed(const std::string& detail);
    static Nemotron3Error invalidState(const std::string& detail);

    Kind kind() const noexcept { return kind_; }
    // The text after the case's fixed prefix.
    const std::string& detail() const noexcept { return detail_; }

private:
    Nemotron3Error(Kind kind, const std::string& detail);
    Kind kind_;
    std::string detail_;
};

struct Nemotron3Config {
    // Fixed by the model family.
    int numSpeakers = 8;
    int preEncoderDims = 512;
    int subsamplingFactor = 8;
    int melFeatures = 128;
    int sampleRate = 16000;
    int upsampleFactor = 8;
    // Chunking, FIFO and cache sizes in encoder frames.
    int chunkLen = 0;
    int chunkLeftContext = 0;
    int chunkRightContext = 0;
    int fifoLen = 0;
    int spkcacheLen = 264;
    int spkcacheUpdatePeriod = 0;
    // Cache compression.
    float silenceThreshold = 0.2f;  // carried along; the pipeline does not read it
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    int spkcacheSilFramesPerSpk = 1;
    int maxIndex = 99999;  // marks an empty cache slot
    bool debugMode = false;
    std::string modelFileName;
    bool splitGraph = false;

    Nemotron3Config() = default;
    Nemotron3Config(int chunkLen, int chunkLeftContext, int chunkRightContext, int fifoLen, int spkcacheLen,
                    int spkcacheUpdatePeriod, std::string modelFileName, bool splitGraph);

    static Nemotron3Config offline();
    static Nemotron3Config low();
    static Nemotron3Config veryLow();
    static Nemotron3Config ultraLow();
    static Nemotron3Config fast();
    static Nemotron3Config efficient();
    static Nemotron3Config fast24();
    static Nemotron3Config fast32();
    static Nemotron3Config fast128();
    // A preset by its name ("low", "verylow", "fast32-split", ...); a name
    // ending in "-int8" selects the preset's int8 model file.
    static std::optional<Nemotron3Config> preset(std::string_view name);

    std::int64_t chunkEncFrames() const noexcept {
        return std::int64_t{chunkLen} + chunkLeftContext + chunkRightContext;
    }
    std::int64_t chunkMelFrames() const noexcept { return chunkEncFrames() * subsamplingFactor; }
    std::int64_t packedFrames() const noexcept { return std::int64_t{fifoLen} + spkcacheLen + chunkEncFrames(); }
    std::string hubSubdirectory() const { return splitGraph ? "split" : "monolithic"; }
    float outputFrameSeconds() const noexcept { return 0.01f; }
    double chunkSeconds() const noexcept {
        return static_cast<double>(std::int64_t{chunkLen} * subsamplingFactor) * 0.01;
    }
    double latencySeconds() const noexcept {
        return static_cast<double>((std::int64_t{chunkLen} + chunkRightContext) * subsamplingFactor) * 0.01;
    }

    // Largest size accepted for any chunk, FIFO or cache length.
    static constexpr int maxFrames = 1 << 16;
    // Checks what the diarizer relies on: a chunk of at least one frame,
    // no negative sizes, bounded sizes, a cache large enough for every
    // speaker's silence slots, positive fixed sizes and a finite score
    // floor. Throws Nemotron3Error::invalidState.
    void validate() const;

    bool operator==(const Nemotron3Config&) const = default;
};

// Speaker cache and FIFO carried from chunk to chunk. The arrays keep their
// sizes for the state's life; rows past the valid lengths are zero.
struct Nemotron3StreamingState {
    std::vector<float> spkcache;       // spkcacheLen × D
    std::int64_t spkcacheLength = 0;   // valid cache frames
    std::vector<float> spkcachePreds;  // spkcacheLen × S
    bool spkcacheCompressed = false;
    std::vector<float> fifo;       // fifoLen × D
    std::int64_t fifoLength = 0;   // valid FIFO frames
    std::vector<float> fifoPreds;  // fifoLen × S

    Nemotron3StreamingState() = default;
    explicit Nemotron3StreamingState(const Nemotron3Config& config);
};

// The 10 ms speaker probabilities of one chunk, frame-major.
struct Nemotron3ChunkResult {
    std::vector<float> probabilities;
    std::int64_t frameCount = 0;
    int numSpeakers = 0;
};

struct Nemotron3Segment {
    int speakerIndex = 0;
    float startSeconds = 0;
    float endSeconds = 0;  // exclusive

    bool operator==(const Nemotron3Segment&) const = default;
};

}  // namespace ossavin
