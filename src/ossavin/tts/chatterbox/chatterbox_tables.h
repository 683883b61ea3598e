#pragma once
// The embedding tables and the default speaker's conditioning of both
// Chatterbox engines, read from safetensors files ("tables/tables.safetensors",
// "tables/voice-default.safetensors"), and the dimension rules a model set
// must pass before a synthesizer may use it.
//
// The reader keeps to explicit bounds: the whole file at most
// kMaximumFileBytes, the JSON header at most kMaximumHeaderBytes with at most
// kMaximumEntries tensors. Every failure of its own is
// ChatterboxError::malformedAsset; file-system and JSON parser errors pass
// through unchanged. Loaded values are immutable and may be shared.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ossavin/tts/chatterbox/chatterbox_constants.h"

namespace ossavin {

namespace ChatterboxTables {
// rows x cols floats, row-major: row r is values[r * cols, (r + 1) * cols).
struct Table {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::vector<float> values;

    const float* row(std::int64_t r) const noexcept { return values.data() + r * cols; }
};

}  // namespace ChatterboxTables

class SafetensorsFile {
public:
    static constexpr std::uintmax_t kMaximumFileBytes = std::uintmax_t{2} << 30;
    static constexpr std::int64_t kMaximumHeaderBytes = std::int64_t{64} << 20;
    static constexpr std::size_t kMaximumEntries = 65536;

    struct Entry {
        std::string dtype;
        std::vector<std::int64_t> shape;
        std::int64_t begin = 0;  // byte range relative to the data section
        std::int64_t end = 0;
    };

    explicit SafetensorsFile(const std::filesystem::path& file);

    const std::map<std::string, Entry>& entries() const noexcept { return entries_; }
    std::int64_t dataStart() const noexcept { return dataStart_; }

    const Entry& entry(const std::string& name) const;
    // "F32" as stored, "F16" widened; other types are refused.
    std::vector<float> floatValues(const std::string& name) const;
    // "I32" only.
    std::vector<std::int32_t> int32Values(const std::string& name) const;

    // The last dimension is the width, the product of the others the rows.
    ChatterboxTables::Table table(const std::string& name) const;

private:
    std::string data_;
    std::map<std::string, Entry> entries_;
    std::int64_t dataStart_ = 0;
};

namespace ChatterboxTables {

// The multilingual tables: "text_emb", "speech_emb", "text_pos_emb", "speech_pos_emb".
struct Multilingual {
    Table textEmb;
    Table speechEmb;
    Table textPos;
    Table speechPos;
};

// One speaker: "t3_cond_emb", "prompt_token" (I32), "prompt_feat", "embedding".
struct Voice {
    Table condEmb;
    std::vector<std::int32_t> promptTokens;
    Table promptFeat;
    std::vector<float> embedding;
};

// The Nano tables: "text_emb" and "speech_emb".
struct Nano {
    Table textEmb;
    Table speechEmb;
};

Multilingual load(const std::filesystem::path& tablesFile);
Nano loadNano(const std::filesystem::path& tablesFile);
Voice loadVoice(const std::filesystem::path& voiceFile);

// "tables dimensions mismatch" or "voice dimensions mismatch", tables first.
// The widths follow the geometry; the rows the published vocabularies, the
// prefill window (text positions) and the decode context (speech positions).
void validate(const Multilingual& tables, const Voice& voice, const ChatterboxGeometry& geometry = {});
void validate(const Nano& tables, const Voice& voice, const ChatterboxNanoGeometry& geometry = {});

}  // namespace ChatterboxTables

}  // namespace ossavin
