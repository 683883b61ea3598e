/*
 * Pronounces a word by feeding its UTF-8 bytes, behind a language tag, to an encoder and letting a
 * greedy decoder write the phoneme text back as bytes. One language table serves the tag and the
 * lookups by code and by voice name. phonemize() loads the models when needed, runs the encoder
 * once, hands its states to the decoder at each step and turns the resulting ids into characters.
 * One mutex guards the two model handles and is held for the whole word, so calls on one object
 * queue up.
 */
#include "ossavin/tts/g2p/multilingual_g2p_model.h"

#include <array>
#include <utility>

#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/utf8.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/g2p/encoder_decoder.h"
#include "ossavin/tts/shared/model_folder_files.h"
#include "ossavin/tts/tts_types.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

constexpr std::int32_t kStartId = 0;
constexpr std::int32_t kEndId = 1;
// Byte 0 is id 3, 'A' (65) is id 68 and byte 255 is id 258; encoding adds this offset and decoding
// must subtract the same one.
constexpr std::int32_t kByteOffset = 3;

struct LanguageRow {
    MultilingualG2PLanguage language;
    std::string_view code;
    std::array<std::string_view, 2> voicePrefixes;
};

// No code or voice pair occurs twice, so the first match of a scan is the only one. A language
// without a row would get an empty code.
constexpr LanguageRow kLanguageRows[] = {
    {MultilingualG2PLanguage::americanEnglish, "eng-us", {"af", "am"}},
    {MultilingualG2PLanguage::britishEnglish, "eng-uk", {"bf", "bm"}},
    {MultilingualG2PLanguage::spanish, "spa", {"ef", "em"}},
    {MultilingualG2PLanguage::french, "fra", {"ff", "fm"}},
    {MultilingualG2PLanguage::hindi, "hin", {"hf", "hm"}},
    {MultilingualG2PLanguage::italian, "ita", {"if", "im"}},
    {MultilingualG2PLanguage::japanese, "jpn", {"jf", "jm"}},
    {MultilingualG2PLanguage::brazilianPortuguese, "por-bz", {"pf", "pm"}},
    {MultilingualG2PLanguage::mandarinChinese, "cmn", {"zf", "zm"}},
};

const char* multilingualCaseLabel(MultilingualG2PError::Kind kind) {
    switch (kind) {
        case MultilingualG2PError::Kind::modelLoadFailed: return "modelLoadFailed";
        case MultilingualG2PError::Kind::encoderPredictionFailed: return "encoderPredictionFailed";
        case MultilingualG2PError::Kind::decoderPredictionFailed: break;
    }
    return "decoderPredictionFailed";
}

AppLogger multilingualLogger() { return AppLogger("com.ossavin.tts", "MultilingualG2PModel"); }

}  // namespace

std::string_view languageCode(MultilingualG2PLanguage language) noexcept {
    for (const auto& row : kLanguageRows)
        if (row.language == language) return row.code;
    return {};
}

std::string languagePrefix(MultilingualG2PLanguage language) {
    return "<" + std::string(languageCode(language)) + ">: ";
}

std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromCode(std::string_view code) noexcept {
    for (const auto& row : kLanguageRows)
        if (row.code == code) return row.language;
    return std::nullopt;
}

std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromVoice(std::string_view voice) noexcept {
    // Two characters: two scalars at the head of the name, each one a whole
    // character (a combining mark after the second one makes another pair).
    const auto boundaries = base::text::graphemeBoundaries(voice);
    // Two characters need three boundaries: the start, the end of the first and the end of the
    // second. For "af_heart" these are 0, 1 and 2, so the pair is the first two bytes, "af".
    if (boundaries.size() < 3) return std::nullopt;
    const auto pair = voice.substr(0, boundaries[2]);
    for (const auto& row : kLanguageRows)
        for (const auto prefix : row.voicePrefixes)
            if (prefix == pair) return row.language;
    return std::nullopt;
}

// The enumerator's position doubles as the numeric error code (modelLoadFailed 0,
// encoderPredictionFailed 1, decoderPredictionFailed 2), so reordering Kind changes the codes.
MultilingualG2PError::MultilingualG2PError(Kind kind, const std::string& message, std::exception_ptr cause)
    : base::Error("Ossavin.MultilingualG2PError", multilingualCaseLabel(kind), static_cast<int>(kind), message,
                  std::move(cause)),
      kind_(kind) {}

MultilingualG2PError MultilingualG2PError::modelLoadFailed(const std::string& detail) {
    return {Kind::modelLoadFailed, "Failed to load multilingual G2P model: " + detail};
}

MultilingualG2PError MultilingualG2PError::encoderPredictionFailed(std::exception_ptr cause) {
    return {Kind::encoderPredictionFailed, "Multilingual G2P encoder prediction failed.", std::move(cause)};
}

MultilingualG2PError MultilingualG2PError::decoderPredictionFailed(std::exception_ptr cause) {
    return {Kind::decoderPredictionFailed, "Multilingual G2P decoder prediction failed.", std::move(cause)};
}

MultilingualG2PModel::MultilingualG2PModel(MultilingualG2PModelOptions options) : options_(std::move(options)) {}

void MultilingualG2PModel::ensureModelsAvailable() {
    std::lock_guard lock(mutex_);
    loadLocked();
}

// The caller must hold mutex_, which is not recursive; that is why phonemize() calls this and not
// ensureModelsAvailable().
void MultilingualG2PModel::loadLocked() {
    if (encoder_ && decoder_) return;
    const fs::path folder =
        options_.folder ? *options_.folder : TtsCacheDirectory::ensure(options_.environment) / "Models" / "kokoro";
    // Both folders are checked before either model loads, so a missing decoder is reported without
    // spending time on the encoder.
    if (const auto missing = g2p::firstMissing(folder, {kEncoderFolder, kDecoderFolder}))
        throw MultilingualG2PError::modelLoadFailed(missing->filename().string() + " not found at " +
                                                    missing->string());
    // The encoder is kept as soon as it loads; a failed decoder makes the
    // next call load both again.
    encoder_ = g2p::loadOnCpu(insideModelFolder(folder, kEncoderFolder));
    decoder_.reset();
    decoder_ = g2p::loadOnCpu(insideModelFolder(folder, kDecoderFolder));
    multilingualLogger().info("Loaded multilingual G2P models from " + folder.string());
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(std::string_view word,
                                                                        MultilingualG2PLanguage language) {
    std::lock_guard lock(mutex_);
    try {
        loadLocked();
    } catch (const std::exception& error) {
        if (!options_.environment.value("CI")) throw;
        multilingualLogger().warning("Multilingual G2P unavailable in CI, returning nil for word: " +
                                     base::text::repairUtf8(word) + " (" + error.what() + ")");
        return std::nullopt;
    }
    if (!encoder_ || !decoder_) return std::nullopt;
    // The limit counts the word alone and the tag comes on top: with "<eng-us>: " (10 bytes) and
    // the default 256, the encoder reads at most 266 ids.
    if (word.size() > options_.maximumWordBytes) return std::nullopt;

    std::vector<std::int32_t> inputIds;
    // The loop variable is unsigned because char may be signed, and bytes above 127 would then
    // give negative ids. "é" is the bytes 195 and 169 and becomes the ids 198 and 172.
    for (const unsigned char byte : languagePrefix(language) + std::string(word))
        inputIds.push_back(static_cast<std::int32_t>(byte) + kByteOffset);
    const auto ids = g2p::int32Row(inputIds);
    const auto mask = g2p::int32Row(std::vector<std::int32_t>(inputIds.size(), 1));

    std::optional<mlrt::FeatureValue> states;
    try {
        const auto encoded =
            encoder_->prediction(mlrt::DictionaryFeatureProvider{{"input_ids", ids}, {"attention_mask", mask}});
        states = encoded->featureValue("last_hidden_state");
    } catch (const std::exception&) {
        throw MultilingualG2PError::encoderPredictionFailed(std::current_exception());
    }
    if (!states || !states->multiArrayValue().isValid()) throw MultilingualG2PError::encoderPredictionFailed();

    // Only the sequence changes between steps; the encoder states and their mask are passed again
    // unchanged. The error handler throws, so a failed step ends phonemize() without a partial
    // result.
    const auto generated = g2p::greedyDecode(
        *decoder_, kStartId, kEndId, options_.maximumDecodeSteps,
        [&](const std::vector<std::int32_t>& sequence) {
            mlrt::DictionaryFeatureProvider inputs;
            inputs.set("decoder_input_ids", g2p::int32Row(sequence));
            inputs.set("encoder_hidden_states", *states);
            inputs.set("encoder_attention_mask", mask);
            return inputs;
        },
        [](std::exception_ptr cause) { throw MultilingualG2PError::decoderPredictionFailed(std::move(cause)); });

    std::string text;
    // Ids 3 to 258 map back to bytes 0 to 255. The upper bound matters because the cast to char
    // would wrap a larger id into an unrelated byte.
    for (const auto id : generated)
        if (id >= kByteOffset && id <= 255 + kByteOffset) text.push_back(static_cast<char>(id - kByteOffset));
    // The bytes are judged together, as one character can span several ids. Output that the step
    // limit cuts inside a character is not valid UTF-8 and gives no result.
    if (text.empty() || !base::text::isValidUtf8(text)) return std::nullopt;

    const auto spaces = base::text::CharacterSet::whitespaces();
    std::vector<std::string> symbols;
    for (const auto character : base::text::graphemes(text))
        if (!base::text::trimmed(character, spaces).empty()) symbols.emplace_back(character);
    return symbols;
}

}  // namespace ossavin
