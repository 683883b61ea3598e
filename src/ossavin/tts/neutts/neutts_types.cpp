/*
 * Builds the NeuTTS engine's errors. Each static factory words a message and passes it with its
 * Kind to the private constructor, which derives the label and numeric code for base::Error from
 * that Kind. The payload keeps the caller's bare text, such as the unknown speaker's name, apart
 * from the worded message; it stays empty where the details are numbers or there are none.
 */
#include "ossavin/tts/neutts/neutts_types.h"

#include <utility>

namespace ossavin {

namespace {

// The last kind breaks out to the final return, so a string comes back on every path. Leaving out
// a default case lets the compiler warn when a new Kind has no label.
const char* neuTtsErrorLabel(NeuTtsError::Kind kind) {
    using K = NeuTtsError::Kind;
    switch (kind) {
        case K::malformedTokenizerJson: return "malformedTokenizerJson";
        case K::unknownSpeaker: return "unknownSpeaker";
        case K::unknownEmotion: return "unknownEmotion";
        case K::missingSpecialToken: return "missingSpecialToken";
        case K::promptTooLong: return "promptTooLong";
        case K::textTooLong: return "textTooLong";
        case K::referenceCodeOutOfRange: return "referenceCodeOutOfRange";
        case K::missingOutput: return "missingOutput";
        case K::noSpeechGenerated: return "noSpeechGenerated";
        case K::noTokenCandidate: break;
    }
    return "noTokenCandidate";
}

// The separator goes in front of a name once something has been written, so "a" and "b" give "a,
// b" with nothing trailing.
template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& names) {
    std::string out;
    for (const auto name : names) out += (out.empty() ? "" : ", ") + std::string(name);
    return out;
}

}  // namespace

// The numeric code is the kind's place in the enum, for example 1 for unknownSpeaker, so inserting
// or reordering kinds changes the codes callers see.
NeuTtsError::NeuTtsError(Kind kind, const std::string& message, std::string payload)
    : base::Error("Ossavin.NeuTtsError", neuTtsErrorLabel(kind), static_cast<int>(kind), message),
      kind_(kind),
      payload_(std::move(payload)) {}

NeuTtsError NeuTtsError::malformedTokenizerJson(const std::string& detail) {
    return {Kind::malformedTokenizerJson, "Malformed tokenizer.json: " + detail, detail};
}

NeuTtsError NeuTtsError::unknownSpeaker(const std::string& name) {
    return {Kind::unknownSpeaker, "Unknown speaker '" + name + "'. Available: " + joined(NeuTtsConstants::speakers),
            name};
}

NeuTtsError NeuTtsError::unknownEmotion(const std::string& name) {
    return {Kind::unknownEmotion, "Unknown emotion '" + name + "'. Available: " + joined(NeuTtsConstants::emotions),
            name};
}

NeuTtsError NeuTtsError::missingSpecialToken(const std::string& token) {
    return {Kind::missingSpecialToken, "Special token " + token + " missing from tokenizer vocabulary", token};
}

NeuTtsError NeuTtsError::promptTooLong(std::int64_t count, std::int64_t limit) {
    return {Kind::promptTooLong,
            "Prompt is " + std::to_string(count) + " tokens; prefill window is " + std::to_string(limit) +
                ". Use shorter text.",
            {}};
}

NeuTtsError NeuTtsError::textTooLong(std::int64_t bytes, std::int64_t limit) {
    return {Kind::textTooLong,
            "Text is " + std::to_string(bytes) + " bytes; at most " + std::to_string(limit) +
                " bytes are read. Use shorter text.",
            {}};
}

// Index comes before code in the parameters but after it in the message, and both have the same
// type, so a swap would compile. Index 3 with code 70000 reads "code 70000 at index 3 is outside
// 0...65535".
NeuTtsError NeuTtsError::referenceCodeOutOfRange(std::int64_t index, std::int64_t code) {
    return {Kind::referenceCodeOutOfRange,
            "Speaker reference code " + std::to_string(code) + " at index " + std::to_string(index) +
                " is outside 0..." + std::to_string(NeuTtsConstants::codebookSize - 1),
            {}};
}

NeuTtsError NeuTtsError::missingOutput(const std::string& what) {
    return {Kind::missingOutput, "Model output '" + what + "' missing or has unexpected type", what};
}

NeuTtsError NeuTtsError::noSpeechGenerated() {
    return {Kind::noSpeechGenerated, "The language model produced no speech tokens", {}};
}

NeuTtsError NeuTtsError::noTokenCandidate() {
    return {Kind::noTokenCandidate, "The sampler found no token to draw: every logit is excluded or not a number", {}};
}

}  // namespace ossavin
