#pragma once
// What every piece of the NeuTTS engine shares: its fixed numbers, the
// geometry of its language model and codec (the published sizes by default;
// tests and benchmarks run smaller programs of the same shape) and its error
// type.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "ossavin/tts/shared/stateful_decoder_geometry.h"

namespace ossavin {

namespace NeuTtsConstants {
inline constexpr int sampleRate = 24000;
inline constexpr int hopLength = 480;  // audio samples per codec code
inline constexpr int codebookSize = 65536;
inline constexpr int prefillLength = 768;
inline constexpr int maxContext = 2048;
inline constexpr int maxCodecCodes = 2000;
inline constexpr float temperature = 1.0f;
inline constexpr int topK = 50;
inline constexpr int minNewTokens = 50;
inline constexpr std::array<std::string_view, 4> speakers{"emily", "paul", "sophie", "steven"};
inline constexpr std::array<std::string_view, 7> emotions{"angry",   "disgusted", "fearful",  "happy",
                                                          "neutral", "sad",       "surprised"};
inline constexpr std::string_view defaultSpeaker = "emily";
inline constexpr std::string_view defaultEmotion = "neutral";
inline constexpr int layerCount = 28;
inline constexpr int kvHeads = 4;
inline constexpr int headDim = 128;
inline constexpr StatefulDecoderGeometry decoder{prefillLength, maxContext, layerCount, kvHeads, headDim};

// Bounds on what files and callers can make the engine read.
inline constexpr std::uintmax_t maxTokenizerBytes = 64u << 20;
inline constexpr std::size_t maxTokenizerEntries = 1u << 21;  // vocabulary, merges and added tokens each
inline constexpr std::uintmax_t maxReferenceBytes = 1u << 20;
// Text handed to the tokenizer: far more than the prefill window holds, and
// short enough that byte-pair merging of one unbroken word stays quick.
inline constexpr std::size_t maxTextBytes = 8192;
}  // namespace NeuTtsConstants

// The sizes the synthesis reads from its models. Defaults are the published
// model's; every size must be at least 1.
struct NeuTtsGeometry : StatefulDecoderGeometry {
    NeuTtsGeometry() noexcept : StatefulDecoderGeometry(NeuTtsConstants::decoder) {}

    int maxCodecCodes = NeuTtsConstants::maxCodecCodes;
    int minNewTokens = NeuTtsConstants::minNewTokens;

    // Values of one layer's key (or value) cache: heads x context x head size.
    std::int64_t blockSize() const noexcept { return sequenceElements(); }
};

class NeuTtsError : public base::Error {
public:
    enum class Kind {
        malformedTokenizerJson,
        unknownSpeaker,
        unknownEmotion,
        missingSpecialToken,
        promptTooLong,
        textTooLong,
        referenceCodeOutOfRange,
        missingOutput,
        noSpeechGenerated,
        noTokenCandidate
    };

    // "Malformed tokenizer.json: <detail>"
    static NeuTtsError malformedTokenizerJson(const std::string& detail);
    // "Unknown speaker '<name>'. Available: emily, paul, sophie, steven"
    static NeuTtsError unknownSpeaker(const std::string& name);
    static NeuTtsError unknownEmotion(const std::string& name);
    // "Special token <token> missing from tokenizer vocabulary"
    static NeuTtsError missingSpecialToken(const std::string& token);
    // "Prompt is <count> tokens; prefill window is <limit>. Use shorter text."
    static NeuTtsError promptTooLong(std::int64_t count, std::int64_t limit);
    // A text longer than maxTextBytes, refused before it is tokenized.
    static NeuTtsError textTooLong(std::int64_t bytes, std::int64_t limit);
    // A speaker reference code outside [0, codebookSize).
    static NeuTtsError referenceCodeOutOfRange(std::int64_t index, std::int64_t code);
    // "Model output '<what>' missing or has unexpected type"
    static NeuTtsError missingOutput(const std::string& what);
    // "The language model produced no speech tokens"
    static NeuTtsError noSpeechGenerated();
    // The sampler had no token to draw: every logit excluded or not a number.
    static NeuTtsError noTokenCandidate();

    Kind kind() const noexcept { return kind_; }
    const std::string& payload() const noexcept { return payload_; }

private:
    NeuTtsError(Kind kind, const std::string& message, std::string payload);
    Kind kind_;
    std::string payload_;
};

}  // namespace ossavin
