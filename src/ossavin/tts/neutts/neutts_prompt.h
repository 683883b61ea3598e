#pragma once
// The NeuTTS prompt: a preset speaker's reference (its transcript and codec
// codes), the prompt ids built from it, an emotion and the text, and the
// reverse step from generated ids to codec codes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ossavin/tts/neutts/neutts_tokenizer.h"

namespace ossavin {

namespace NeuTtsPrompt {

inline constexpr std::string_view kTextPromptStart = "<|TEXT_PROMPT_START|>";
inline constexpr std::string_view kTextPromptEnd = "<|TEXT_PROMPT_END|>";
inline constexpr std::string_view kSpeechGenerationStart = "<|SPEECH_GENERATION_START|>";
inline constexpr std::string_view kSpeechGenerationEnd = "<|SPEECH_GENERATION_END|>";
inline constexpr std::string_view kSpeechZero = "<|speech_0|>";

struct SpeakerReference {
    std::vector<std::int64_t> codes;  // codec codes of the reference utterance, in time order
    std::string text;                 // its transcript

    // The JSON object {"codes": [...], "text": "..."}; other keys ignored.
    static SpeakerReference fromJson(std::string_view json);
    // Reads at most maxReferenceBytes without following a link.
    static SpeakerReference load(const std::filesystem::path& path);
    std::string toJson() const;
};

// Curly quotes made plain, then NFKC.
std::string normalized(std::string_view text);

// A special token's id (added tokens first); missingSpecialToken otherwise.
int special(const NeuTtsBpeTokenizer& tokenizer, std::string_view text);

// TEXT_PROMPT_START, the text ids (reference transcript, emotion tag, text),
// TEXT_PROMPT_END, SPEECH_GENERATION_START and the reference codes as speech
// ids. Errors: unknownEmotion, textTooLong (either text over maxTextBytes),
// referenceCodeOutOfRange (checked before anything is encoded),
// missingSpecialToken, promptTooLong (over prefillLength ids).
std::vector<int> buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text, const SpeakerReference& reference,
                          std::string_view emotion, int prefillLength);

// The speech ids of `ids` as codes 0 to codebookSize - 1, in order.
std::vector<int> extractCodes(const NeuTtsBpeTokenizer& tokenizer, const std::vector<int>& ids);

}  // namespace NeuTtsPrompt

}  // namespace ossavin
