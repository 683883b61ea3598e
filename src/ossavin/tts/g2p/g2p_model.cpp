/*
 * Turns a word into phonemes with an encoder and a decoder network. The first use loads the
 * vocabulary and then both models, all under one mutex that also covers inference. A word becomes
 * grapheme ids between a start and an end id, the encoder reads them once, and the decoder then
 * produces ids step by step from the encoder's states. Those ids are mapped back to phoneme
 * strings, and none is returned when no phoneme remains.
 */
#include "ossavin/tts/g2p/g2p_model.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/fs/file_error.h"
#include "base/fs/files.h"
#include "base/json/json.h"
#include "base/text/graphemes.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/g2p/encoder_decoder.h"
#include "ossavin/tts/shared/integer_text.h"
#include "ossavin/tts/shared/model_folder_files.h"
#include "ossavin/tts/tts_types.h"

namespace ossavin {

namespace fs = std::filesystem;

namespace {

const char* g2pCaseLabel(G2PModelError::Kind kind) {
    switch (kind) {
        case G2PModelError::Kind::vocabLoadFailed: return "vocabLoadFailed";
        case G2PModelError::Kind::modelLoadFailed: return "modelLoadFailed";
        case G2PModelError::Kind::encoderPredictionFailed: return "encoderPredictionFailed";
        case G2PModelError::Kind::wordTooLong: return "wordTooLong";
        // Leaves the switch so that the final return serves this case and also any value outside
        // the enumeration.
        case G2PModelError::Kind::decoderPredictionFailed: break;
    }
    return "decoderPredictionFailed";
}

AppLogger g2pLogger() { return AppLogger("com.ossavin.tts", "G2PModel"); }

// Accepts both integer kinds of the JSON value and checks the range before narrowing, so
// 2147483648 gives none instead of wrapping to a negative id. Values of other kinds give none as
// well.
std::optional<std::int32_t> asInt32(const base::json::Value& value) {
    constexpr auto kLowest = std::numeric_limits<std::int32_t>::min();
    constexpr auto kHighest = std::numeric_limits<std::int32_t>::max();
    if (value.kind() == base::json::Value::Kind::unsignedInteger) {
        if (value.asUInt64() > static_cast<std::uint64_t>(kHighest)) return std::nullopt;
        return static_cast<std::int32_t>(value.asUInt64());
    }
    if (value.kind() != base::json::Value::Kind::integer) return std::nullopt;
    const auto v = value.asInt64();
    if (v < kLowest || v > kHighest) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

}  // namespace

G2PModelError::G2PModelError(Kind kind, const std::string& message, std::exception_ptr cause)
    : base::Error("Ossavin.G2PModelError", g2pCaseLabel(kind), static_cast<int>(kind), message, std::move(cause)),
      kind_(kind) {}

G2PModelError G2PModelError::vocabLoadFailed(const std::string& detail) {
    return {Kind::vocabLoadFailed, std::string("Failed to load G2P ") + G2PModel::kVocabularyFile + ": " + detail};
}

G2PModelError G2PModelError::modelLoadFailed(const std::string& detail) {
    return {Kind::modelLoadFailed, "Failed to load G2P model: " + detail};
}

G2PModelError G2PModelError::encoderPredictionFailed(std::exception_ptr cause) {
    return {Kind::encoderPredictionFailed, "G2P encoder prediction failed.", std::move(cause)};
}

G2PModelError G2PModelError::decoderPredictionFailed(std::exception_ptr cause) {
    return {Kind::decoderPredictionFailed, "G2P decoder prediction failed.", std::move(cause)};
}

G2PModelError G2PModelError::wordTooLong(std::size_t maximumCharacters) {
    return {Kind::wordTooLong,
            "G2P cannot read a word of more than " + std::to_string(maximumCharacters) + " characters."};
}

G2PModel::G2PModel(G2PModelOptions options) : options_(std::move(options)) {}

// Fills local tables first and assigns the members only when both have been read, so an invalid
// file leaves the earlier tables in place. Expects the caller to hold mutex_.
void G2PModel::loadVocabulary(const fs::path& folder) {
    const auto file = folder / kVocabularyFile;
    const auto& limits = options_.limits;
    std::optional<std::string> text;
    try {
        // An absent file gives none and is reported below; read errors other than the size limit
        // pass through unchanged.
        text = base::fs::readRegularFile(file, limits.maximumFileBytes);
    } catch (const base::fs::FileTooLargeError&) {
        throw G2PModelError::vocabLoadFailed("larger than " + std::to_string(limits.maximumFileBytes) + " bytes");
    }
    if (!text) throw G2PModelError::vocabLoadFailed(std::string(kVocabularyFile) + " not found at " + file.string());

    base::json::Value root;
    try {
        root = base::json::parse(*text);
    } catch (const base::json::DecodingError&) {
        // The parser's own text may quote the file's bytes; the depth limit
        // of every document applies here.
        throw G2PModelError::vocabLoadFailed("not valid JSON");
    }
    const auto invalid = [] { return G2PModelError::vocabLoadFailed("invalid JSON structure"); };
    const auto* graphemes = root.isObject() ? root.find("grapheme_to_id") : nullptr;
    const auto* phonemes = root.isObject() ? root.find("id_to_phoneme") : nullptr;
    if (!graphemes || !graphemes->isObject() || !phonemes || !phonemes->isObject()) throw invalid();
    // The size is checked before either table is copied into a map.
    for (const auto* table : {graphemes, phonemes})
        if (table->asObject().size() > limits.maximumEntries)
            throw G2PModelError::vocabLoadFailed("a table has more than " + std::to_string(limits.maximumEntries) +
                                                 " entries");

    std::unordered_map<std::string, std::int32_t> graphemeToId;
    for (const auto& [key, value] : graphemes->asObject()) {
        const auto id = asInt32(value);
        if (!id) throw invalid();
        // Lookup goes by single graphemes, so a longer key could never match and is dropped. Its
        // id must still be a valid 32-bit integer, or the whole file is refused.
        if (base::text::graphemeCount(key) == 1) graphemeToId[key] = *id;
    }
    std::unordered_map<std::int64_t, std::string> idToPhoneme;
    for (const auto& [key, value] : phonemes->asObject()) {
        if (!value.isString()) throw invalid();
        // A key that is not a decimal number is skipped, whereas a phoneme that is not a string
        // refuses the file.
        if (const auto id = parseSignedDecimal(key)) idToPhoneme[*id] = value.asString();
    }
    // Counted before the moves, which leave the local maps in an unspecified state.
    const auto gCount = graphemeToId.size();
    const auto pCount = idToPhoneme.size();
    graphemeToId_ = std::move(graphemeToId);
    idToPhoneme_ = std::move(idToPhoneme);
    // These ids are optional: a member that is absent or not a 32-bit integer leaves the current
    // value unchanged.
    for (auto [name, target] : {std::pair{"bos_token_id", &bosTokenId_}, std::pair{"eos_token_id", &eosTokenId_},
                                std::pair{"unk_token_id", &unkTokenId_}}) {
        const auto* member = root.find(name);
        if (member)
            if (const auto id = asInt32(*member)) *target = *id;
    }
    g2pLogger().info("Loaded G2P vocab (" + std::to_string(gCount) + " graphemes, " + std::to_string(pCount) +
                     " phonemes)");
}

void G2PModel::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    loadLocked();
}

// The caller must hold mutex_. Loading counts as done only when the vocabulary and both models are
// present, so after a failure at any step the next call starts again from the vocabulary.
void G2PModel::loadLocked() {
    if (graphemeToId_ && encoder_ && decoder_) return;
    const fs::path folder =
        options_.folder ? *options_.folder : TtsCacheDirectory::ensure(options_.environment) / "Models" / "kokoro";
    loadVocabulary(folder);
    // Looking for both folders first lets the error name the one that is absent, before any model
    // is loaded.
    if (const auto missing = g2p::firstMissing(folder, {kEncoderFolder, kDecoderFolder}))
        throw G2PModelError::modelLoadFailed(missing->filename().string() + " not found at " + missing->string());
    encoder_.reset();
    decoder_.reset();
    // Both models stay in locals until nothing more can fail. If the decoder does not load,
    // encoder_ remains empty and the next call tries again.
    auto encoder = g2p::loadOnCpu(insideModelFolder(folder, kEncoderFolder));
    auto decoder = g2p::loadOnCpu(insideModelFolder(folder, kDecoderFolder));
    // Beside the word's characters the encoder reads the start and end ids.
    const auto longest = g2p::longestInput(*encoder, "input_ids");
    // A limit of 64 ids leaves room for 62 characters, unless the option is lower. The clamp to 0
    // matters for limits below 2, where a negative number cast to size_t would become a huge
    // allowance.
    maximumWordCharacters_ = longest ? std::min(options_.maximumWordCharacters,
                                                static_cast<std::size_t>(std::max<std::int64_t>(*longest - 2, 0)))
                                     : options_.maximumWordCharacters;
    encoder_ = std::move(encoder);
    decoder_ = std::move(decoder);
    g2pLogger().info("Loaded G2P models");
}

// Holds the mutex through decoding too, so concurrent calls run one after another. It uses
// loadLocked() because loadIfNeeded() would lock the same mutex again.
std::optional<std::vector<std::string>> G2PModel::phonemize(std::string_view word) {
    std::lock_guard lock(mutex_);
    try {
        loadLocked();
    } catch (const std::exception& error) {
        // Only loading failures are softened when the environment has a "CI" value; errors from
        // decode() are thrown there as well.
        if (!options_.environment.value("CI")) throw;
        g2pLogger().warning("G2P unavailable in CI, returning nil for word: " + std::string(word) + " (" +
                            error.what() + ")");
        return std::nullopt;
    }
    if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;
    return decode(word);
}

std::optional<std::vector<std::string>> G2PModel::decode(std::string_view word) {
    // Counted only as far as the limit: a word can be a whole long text,
    // which the encoder would read as one sequence.
    std::size_t characters = 0;
    // Stops at one past the limit: with a limit of 3, a word of a thousand characters is given up
    // at a count of 4.
    for (std::size_t at = 0; at < word.size() && characters <= maximumWordCharacters_; ++characters)
        at = base::text::nextCharacterBoundary(word, at);
    if (characters > maximumWordCharacters_) throw G2PModelError::wordTooLong(maximumWordCharacters_);

    // A word of three graphemes gives five ids, the two extra being those subtracted from the
    // encoder's limit in loadLocked(). An empty word is still run, as just the start and end ids.
    std::vector<std::int32_t> inputIds{static_cast<std::int32_t>(bosTokenId_)};
    for (const auto character : base::text::graphemes(word)) {
        const auto found = graphemeToId_->find(std::string(character));
        inputIds.push_back(found != graphemeToId_->end() ? found->second : static_cast<std::int32_t>(unkTokenId_));
    }
    inputIds.push_back(static_cast<std::int32_t>(eosTokenId_));

    std::optional<mlrt::FeatureValue> states;
    try {
        const auto encoded =
            encoder_->prediction(mlrt::DictionaryFeatureProvider{{"input_ids", g2p::int32Row(inputIds)}});
        states = encoded->featureValue("encoder_hidden_states");
    } catch (const std::exception&) {
        throw G2PModelError::encoderPredictionFailed(std::current_exception());
    }
    // A prediction that succeeds but lacks a usable output is the same error, only without a
    // cause.
    if (!states || !states->multiArrayValue().isValid()) throw G2PModelError::encoderPredictionFailed();

    // The encoder's states are computed once and captured by reference, while the other inputs are
    // rebuilt for each longer sequence.
    const auto generated = g2p::greedyDecode(
        *decoder_, static_cast<std::int32_t>(bosTokenId_), eosTokenId_, options_.maximumDecodeSteps,
        [&](const std::vector<std::int32_t>& sequence) {
            const auto length = static_cast<std::int64_t>(sequence.size());
            std::vector<std::int32_t> positions(sequence.size());
            // Positions count from 2, so a sequence of three ids gets 2, 3, 4.
            for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int32_t>(i + 2);
            mlrt::MultiArray mask({1, length, length}, mlrt::MultiArrayDataType::Float32);
            float* maskData = mask.dataAs<float>();
            // Row i holds 0 up to column i and -10000 after it, which hides later positions from
            // earlier ones. For length 2 the rows are 0, -10000 and 0, 0.
            for (std::int64_t i = 0; i < length; ++i)
                for (std::int64_t j = 0; j < length; ++j) maskData[i * length + j] = j > i ? -10000.0f : 0.0f;

            mlrt::DictionaryFeatureProvider inputs;
            inputs.set("decoder_input_ids", g2p::int32Row(sequence));
            inputs.set("encoder_hidden_states", *states);
            inputs.set("position_ids", g2p::int32Row(positions));
            inputs.set("causal_mask", std::move(mask));
            return inputs;
        },
        [](std::exception_ptr cause) { throw G2PModelError::decoderPredictionFailed(std::move(cause)); });

    std::vector<std::string> phonemes;
    for (const auto id : generated) {
        // Id 0 and the special ids stand for no sound in the result. An id without an entry in the
        // table is left out too, without an error.
        if (id == 0 || id == bosTokenId_ || id == eosTokenId_ || id == unkTokenId_) continue;
        const auto found = idToPhoneme_->find(id);
        if (found != idToPhoneme_->end()) phonemes.push_back(found->second);
    }
    // A caller gets none rather than an empty list, the same answer as when loading failed under
    // "CI".
    if (phonemes.empty()) return std::nullopt;
    return phonemes;
}

}  // namespace ossavin
