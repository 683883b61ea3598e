/*
 * Turns a request into the token ids the language model reads, and the ids it produces back into
 * codec codes. A reference is parsed from JSON, its transcript and the request text are normalised
 * alike and encoded, and the special tokens are placed around them by id. Both directions rest on
 * one mapping: the speech tokens have consecutive ids, starting at the id of the zero speech
 * token. The functions keep no state, and the tokenizer passed in is only read.
 */
#include "ossavin/tts/neutts/neutts_prompt.h"

#include <algorithm>

#include "base/fs/files.h"
#include "base/json/json.h"
#include "base/text/ascii.h"
#include "base/text/normalization.h"
#include "ossavin/tts/neutts/neutts_types.h"

namespace ossavin {

namespace {

namespace C = NeuTtsConstants;

// Adapter that gives the JSON layer its decode and encode hooks, so the public struct needs no
// JSON types. Both keys are required when reading.
struct ReferenceRecord {
    NeuTtsPrompt::SpeakerReference value;
    static ReferenceRecord decode(const base::json::ObjectReader& r) {
        return {{r.required<std::vector<std::int64_t>>("codes"), r.required<std::string>("text")}};
    }
    void encode(base::json::ObjectWriter& w) const {
        w.encode("codes", value.codes);
        w.encode("text", value.text);
    }
};

// Changes ASCII letters only and ignores the locale; other bytes, those of multi-byte characters
// included, pass through.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

NeuTtsPrompt::SpeakerReference NeuTtsPrompt::SpeakerReference::fromJson(std::string_view json) {
    return base::json::decode<ReferenceRecord>(json).value;
}

NeuTtsPrompt::SpeakerReference NeuTtsPrompt::SpeakerReference::load(const std::filesystem::path& path) {
    const auto text = base::fs::readRegularFile(path, C::maxReferenceBytes);
    // An empty result is reported as a missing file, so callers see one kind of file error and
    // never an empty reference.
    if (!text) throw base::fs::FileError::reading(path, ENOENT);
    return fromJson(*text);
}

std::string NeuTtsPrompt::SpeakerReference::toJson() const { return base::json::encode(ReferenceRecord{*this}); }

// The quotes need their own step because NFKC leaves curly quotes as they are. It does fold
// compatibility forms, such as a full-width "A" to a plain "A".
std::string NeuTtsPrompt::normalized(std::string_view text) {
    std::string out(text);
    for (const auto quote : {"\u2018", "\u2019"}) out = base::text::replacingAll(std::move(out), quote, "'");
    for (const auto quote : {"\u201C", "\u201D"}) out = base::text::replacingAll(std::move(out), quote, "\"");
    return base::text::normalized(out, base::text::NormalizationForm::nfkc);
}

int NeuTtsPrompt::special(const NeuTtsBpeTokenizer& tokenizer, std::string_view text) {
    const auto id = tokenizer.specialId(text);
    if (!id) throw NeuTtsError::missingSpecialToken(std::string(text));
    return *id;
}

std::vector<int> NeuTtsPrompt::buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text,
                                        const SpeakerReference& reference, std::string_view emotion,
                                        int prefillLength) {
    if (std::find(C::emotions.begin(), C::emotions.end(), emotion) == C::emotions.end()) {
        throw NeuTtsError::unknownEmotion(std::string(emotion));
    }
    // Sizes are in bytes and taken before normalisation, which can lengthen a text. This bounds
    // the work of encoding; the limit on ids is tested at the end.
    for (const auto length : {text.size(), reference.text.size()}) {
        if (length > C::maxTextBytes) {
            throw NeuTtsError::textTooLong(static_cast<std::int64_t>(length), C::maxTextBytes);
        }
    }
    // A code outside the codec's range would name a text token, or one past
    // the vocabulary, as if it were speech.
    for (std::size_t i = 0; i < reference.codes.size(); ++i) {
        if (reference.codes[i] < 0 || reference.codes[i] >= C::codebookSize) {
            throw NeuTtsError::referenceCodeOutOfRange(static_cast<std::int64_t>(i), reference.codes[i]);
        }
    }
    const std::string referenceText = normalized(reference.text);
    const std::string requestText = normalized(text);
    std::vector<int> textIds;
    if (emotion == "neutral") {
        // Encoded as one string, so the joining space is split and merged together with the words
        // around it.
        textIds = tokenizer.encode(referenceText + " " + requestText);
    } else {
        // The tokenizer's encode() does not look up added tokens, so the tag written into the text
        // would be broken into ordinary pieces. Its id is therefore inserted by hand between two
        // separate encodings.
        const int tag = special(tokenizer, "<|" + upper(emotion) + "|>");
        textIds = tokenizer.encode(referenceText);
        textIds.push_back(tag);
        const auto rest = tokenizer.encode(requestText);
        textIds.insert(textIds.end(), rest.begin(), rest.end());
    }
    const int speechZero = special(tokenizer, kSpeechZero);
    std::vector<int> prompt{special(tokenizer, kTextPromptStart)};
    prompt.insert(prompt.end(), textIds.begin(), textIds.end());
    prompt.push_back(special(tokenizer, kTextPromptEnd));
    prompt.push_back(special(tokenizer, kSpeechGenerationStart));
    // Code 5 becomes the id of the zero speech token plus 5. The range check above keeps the cast
    // to int lossless.
    for (const auto code : reference.codes) prompt.push_back(speechZero + static_cast<int>(code));
    // Exactly prefillLength ids still fit. With 20 text ids and 50 codes the prompt has 73 ids, as
    // three markers are added. The caller copies the prompt into a buffer of that length and
    // relies on this test.
    if (prompt.size() > static_cast<std::size_t>(prefillLength)) {
        throw NeuTtsError::promptTooLong(static_cast<std::int64_t>(prompt.size()), prefillLength);
    }
    return prompt;
}

std::vector<int> NeuTtsPrompt::extractCodes(const NeuTtsBpeTokenizer& tokenizer, const std::vector<int>& ids) {
    const std::int64_t speechZero = special(tokenizer, kSpeechZero);
    std::vector<int> codes;
    for (const int id : ids) {
        // The subtraction is done in 64 bits, so it can't overflow. Ids below the zero speech
        // token or past the last code are dropped, which lets the caller pass everything that was
        // generated.
        const std::int64_t d = id - speechZero;
        if (d >= 0 && d < C::codebookSize) codes.push_back(static_cast<int>(d));
    }
    return codes;
}

}  // namespace ossavin
