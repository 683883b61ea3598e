/*
 * Reads a variant's metadata.json into a value that has passed its range checks, and maps language
 * codes to prompt ids. Parsing is lenient about type and strict about range: a missing key or one
 * of the wrong type keeps its built-in value, while an integer out of bounds is an error. fromFile
 * fills the fields in an order that lets later defaults use earlier keys and calls validate last.
 * validate hands the shared fields to the English variant's checks through geometry and then tests
 * the prompt and tag fields itself. promptId needs only the finished table and the default id.
 */
#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_streaming_config.h"

#include <limits>

#include "base/text/case_folding.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/streaming/metadata_values.h"

namespace ossavin {

namespace {

// The fields are 64 bits wide so that a larger number in the file can be seen and rejected here,
// rather than wrapping when it is narrowed for a model input.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

}  // namespace

// A field by field copy: a field added to both structs must be added here too, or the copy
// silently keeps its own default and validate checks that instead. Prompts and tags have no place
// in the result.
NemotronStreamingConfig NemotronMultilingualStreamingConfig::geometry() const {
    NemotronStreamingConfig g;
    g.sampleRate = sampleRate;
    g.melFeatures = melFeatures;
    g.chunkMelFrames = chunkMelFrames;
    g.chunkMs = chunkMs;
    g.preEncodeCache = preEncodeCache;
    g.totalMelFrames = totalMelFrames;
    g.vocabSize = vocabSize;
    g.blankIdx = blankIdx;
    g.encoderDim = encoderDim;
    g.decoderHidden = decoderHidden;
    g.decoderLayers = decoderLayers;
    g.cacheChannelShape = cacheChannelShape;
    g.cacheTimeShape = cacheTimeShape;
    return g;
}

void NemotronMultilingualStreamingConfig::validate() const {
    // The geometry keys share the English variant's bounds.
    geometry().validate();
    metadata::checkRange("num_prompts", numPrompts, 1, kInt32Max);
    metadata::checkRange("default_prompt_id", defaultPromptId, 0, kInt32Max);
    if (promptDictionary.size() > maximumPrompts)
        metadata::outOfRange("prompt_dictionary", "has more than " + std::to_string(maximumPrompts) + " entries");
    for (const auto& [language, id] : promptDictionary)
        if (id < 0 || id > kInt32Max)
            metadata::outOfRange("prompt_dictionary", "entry \"" + language + "\" must be between 0 and " +
                                                          std::to_string(kInt32Max) + ", got " + std::to_string(id));
    if (langTagTokenIds.size() > maximumLanguageTags)
        metadata::outOfRange("lang_tag_token_ids", "has more than " + std::to_string(maximumLanguageTags) + " ids");
    for (std::int64_t id : langTagTokenIds) metadata::checkRange("lang_tag_token_ids", id, 0, kInt32Max);
}

NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::fromFile(const std::filesystem::path& url) {
    const base::json::Value root = metadata::readFile(url, NemotronStreamingConfig::maximumFileBytes);
    if (!root.isObject()) throw ASRError::processingFailed("Invalid multilingual metadata.json format");

    // Gives nothing both for a missing key and for a value that is not an integer, so value_or
    // covers the two cases alike.
    auto scalar = [&](std::string_view key) -> std::optional<std::int64_t> {
        const auto* v = root.find(key);
        return v ? metadata::integer(*v) : std::nullopt;
    };
    NemotronMultilingualStreamingConfig c;
    c.chunkMelFrames = scalar("chunk_mel_frames").value_or(112);
    c.sampleRate = scalar("sample_rate").value_or(16000);
    c.melFeatures = scalar("mel_features").value_or(128);
    // Derived defaults saturate instead of overflowing; validate() then
    // names the key.
    const bool hugeChunk = c.chunkMelFrames > NemotronStreamingConfig::maximumChunkMelFrames || c.chunkMelFrames < 0;
    // With chunk_mel_frames 56 and neither key present, this gives 560 ms and, below, 65 total
    // frames. For a chunk near the 64-bit limit the multiplication would be signed overflow, which
    // is undefined, so -1 stands in and validate rejects the configuration.
    c.chunkMs = scalar("chunk_ms").value_or(hugeChunk ? -1 : c.chunkMelFrames * 10);
    c.preEncodeCache = scalar("pre_encode_cache").value_or(9);
    c.totalMelFrames = scalar("total_mel_frames").value_or(hugeChunk ? -1 : c.chunkMelFrames + 9);
    // Kept as an optional because the blank index follows it: vocab_size 5000 without blank_idx
    // gives blank 5000, and with neither key both are 13087.
    const auto vocab = scalar("vocab_size");
    c.vocabSize = vocab.value_or(13087);
    c.blankIdx = scalar("blank_idx").value_or(vocab.value_or(13087));
    c.encoderDim = scalar("encoder_dim").value_or(1024);
    c.decoderHidden = scalar("decoder_hidden").value_or(640);
    c.decoderLayers = scalar("decoder_layers").value_or(2);
    // The field is replaced only when the whole value reads as an integer array; otherwise the
    // built-in shape stays.
    auto shape = [&](std::string_view key, std::vector<std::int64_t>& field) {
        if (const auto* v = root.find(key))
            if (auto a = metadata::integerArray(*v, NemotronStreamingConfig::maximumShapeRank)) field = std::move(*a);
    };
    shape("cache_channel_shape", c.cacheChannelShape);
    shape("cache_time_shape", c.cacheTimeShape);
    c.numPrompts = scalar("num_prompts").value_or(128);
    c.defaultPromptId = scalar("default_prompt_id").value_or(101);
    if (const auto* v = root.find("prompt_dictionary"); v && v->isObject()) {
        // The size is tested before the copy, so an oversized table is refused without being
        // built.
        if (v->size() > maximumPrompts)
            metadata::outOfRange("prompt_dictionary", "has more than " + std::to_string(maximumPrompts) + " entries");
        // The table is taken whole or not at all. One value that is not an integer drops the
        // file's table and leaves the built-in {"auto", 101}; an empty object does replace it,
        // with an empty table.
        std::map<std::string, std::int64_t> table;
        bool allIntegers = true;
        for (const auto& [language, value] : v->asObject()) {
            const auto id = metadata::integer(value);
            if (!id) {
                allIntegers = false;
                break;
            }
            table.emplace(language, *id);
        }
        if (allIntegers) c.promptDictionary = std::move(table);
    }
    if (const auto* v = root.find("lang_tag_token_ids"))
        if (auto ids = metadata::integerArray(*v, maximumLanguageTags)) {
            // Counted on the list as read, before the set merges duplicates.
            if (ids->size() > maximumLanguageTags)
                metadata::outOfRange("lang_tag_token_ids",
                                     "has more than " + std::to_string(maximumLanguageTags) + " ids");
            c.langTagTokenIds = std::set<std::int64_t>(ids->begin(), ids->end());
        }
    c.validate();
    return c;
}

// For "EN_us" the keys tried are "EN_us", "EN-us", "en-US" and "en", and the first one in the
// dictionary wins.
std::int64_t NemotronMultilingualStreamingConfig::promptId(const std::optional<std::string>& language) const {
    if (!language || language->empty()) return defaultPromptId;
    auto lookup = [&](const std::string& key) -> std::optional<std::int64_t> {
        auto it = promptDictionary.find(key);
        if (it == promptDictionary.end()) return std::nullopt;
        return it->second;
    };
    if (auto id = lookup(*language)) return *id;
    std::string dashed = *language;
    for (char& ch : dashed)
        if (ch == '_') ch = '-';
    if (auto id = lookup(dashed)) return *id;
    std::vector<std::string> parts;
    // Split at the first dash only: "zh-Hans-CN" becomes "zh" and "Hans-CN", so "zh-HANS-CN" is
    // tried and then "zh". Empty sides are dropped, so "en-" is a single part and goes straight to
    // the primary lookup.
    const auto dash = dashed.find('-');
    if (dash == std::string::npos) {
        parts.push_back(dashed);
    } else {
        if (dash > 0) parts.push_back(dashed.substr(0, dash));
        if (dash + 1 < dashed.size()) parts.push_back(dashed.substr(dash + 1));
    }
    if (parts.size() == 2)
        if (auto id = lookup(base::text::lowercased(parts[0]) + "-" + base::text::uppercased(parts[1]))) return *id;
    if (!parts.empty())
        if (auto id = lookup(base::text::lowercased(parts[0]))) return *id;
    return defaultPromptId;
}

}  // namespace ossavin
