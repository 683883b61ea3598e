/*
 * Loads a safetensors file into memory, checks its header against fixed bounds, and builds
 * embedding tables and voice data from it. The constructor establishes that every recorded byte
 * range lies inside the data section, and the typed readers rely on that when they copy tensors
 * out without checking ranges again. The load functions return copies, so their results outlive
 * the file object. They check types, alignment and shape against data size, but not whether the
 * dimensions suit a model; the validate overloads do that as a separate call.
 */
#include "ossavin/tts/chatterbox/chatterbox_tables.h"

#include <cmath>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/fs/files.h"
#include "base/json/parse.h"
#include "base/json/value.h"
#include "mlrt/array/half.h"
#include "ossavin/tts/chatterbox/chatterbox_error.h"
#include "ossavin/tts/shared/safetensors_header.h"

namespace ossavin {

namespace {

constexpr int kVoiceEmbeddingSize = 192;
constexpr int kPromptFeatureWidth = 80;
// Since validateVoice asks for two feature rows per prompt token, this also limits a prompt to 500
// tokens.
constexpr std::int64_t kMaximumPromptFeatureRows = 1000;

// The caller must have checked that data holds at least 8 bytes. Bytes are folded in from the last
// to the first, so 10 01 followed by six zero bytes gives 0x0110, or 272. The cast to unsigned
// char prevents sign extension of bytes from 0x80 up. A length with the top bit set comes out
// negative, which the constructor refuses.
std::int64_t readLittleEndian64(const std::string& data) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
    return static_cast<std::int64_t>(value);
}

// Returns false for a negative number and for every kind other than the two integer ones. out is
// meaningful only when the result is true.
bool nonNegativeInteger(const base::json::Value& value, std::int64_t& out) {
    if (value.kind() == base::json::Value::Kind::integer) {
        out = value.asInt64();
        return out >= 0;
    }
    if (value.kind() == base::json::Value::Kind::unsignedInteger) {
        const std::uint64_t v = value.asUInt64();
        // Must come before the cast: a value above the signed maximum would turn negative and slip
        // past the range comparisons in the constructor.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }
    return false;
}

// A name or type string from the file as it may appear in a message: kept
// when short printable ASCII, otherwise replaced by a placeholder.
std::string redacted(const std::string& text, std::size_t maximum) {
    if (text.size() > maximum) return "(unrecognised)";
    // Where char is signed, bytes of 0x80 and above are negative and fail the first comparison;
    // where it is unsigned they fail the second. Non-ASCII text is therefore refused either way.
    for (char c : text)
        if (c < 0x20 || c > 0x7e) return "(unprintable)";
    return text;
}

}  // namespace

SafetensorsFile::SafetensorsFile(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    auto contents = base::fs::readRegularFile(file, kMaximumFileBytes);
    if (!contents) throw base::fs::FileError::reading(file, ENOENT);
    data_ = std::move(*contents);
    if (data_.size() < 8) throw ChatterboxError::malformedAsset(name + ": truncated header");
    const std::int64_t headerLength = readLittleEndian64(data_);
    // The 8 is subtracted from the file size instead of added to the length, which could overflow
    // for a huge length. A 100-byte file allows a header of at most 92 bytes.
    if (headerLength < 0 || headerLength > static_cast<std::int64_t>(data_.size()) - 8)
        throw ChatterboxError::malformedAsset(name + ": bad JSON header");
    if (headerLength > kMaximumHeaderBytes)
        throw ChatterboxError::malformedAsset(name + ": header over " + std::to_string(kMaximumHeaderBytes) + " bytes");
    SafetensorsHeader header;
    try {
        header = readSafetensorsHeader(std::string_view(data_).substr(8, headerLength), kMaximumEntries + 1);
    } catch (const base::json::DecodingError&) {
        // The parser's own text quotes the file.
        throw ChatterboxError::malformedAsset(name + ": bad JSON header");
    }
    if (!header.isObject) throw ChatterboxError::malformedAsset(name + ": bad JSON header");
    // Entry offsets count from here. With a 92-byte header the data starts at byte 100, so a
    // 1000-byte file has 900 data bytes.
    dataStart_ = 8 + headerLength;
    const std::int64_t dataBytes = static_cast<std::int64_t>(data_.size()) - dataStart_;
    // Counts header members, one above the tensor limit: 65537 pass and 65538 are refused. The
    // safetensors format allows a "__metadata__" member beside the tensors.
    if (header.members > kMaximumEntries + 1)
        throw ChatterboxError::malformedAsset(name + ": more than " + std::to_string(kMaximumEntries) + " tensors");
    for (const auto& [key, value] : header.entries) {
        const auto malformed = [&] { return ChatterboxError::malformedAsset(name + ": entry " + redacted(key, 128)); };
        // The offsets must be known to hold exactly two elements before they are indexed below.
        if (!value.isObject || !value.dtype || !value.shape || !value.offsets || value.offsets->size() != 2)
            throw malformed();
        Entry entry;
        entry.dtype = *value.dtype;
        for (const auto& dimension : *value.shape) {
            std::int64_t d = 0;
            if (!nonNegativeInteger(dimension, d)) throw malformed();
            entry.shape.push_back(d);
        }
        // Establishes 0 <= begin <= end <= dataBytes, which keeps the later copies inside data_.
        // Equal offsets are accepted and describe an empty tensor. The shape is not compared with
        // the byte count here; table() does that.
        if (!nonNegativeInteger((*value.offsets)[0], entry.begin) ||
            !nonNegativeInteger((*value.offsets)[1], entry.end) || entry.begin > entry.end || entry.end > dataBytes)
            throw malformed();
        entries_.emplace(key, std::move(entry));
    }
}

// The reference points into entries_, so it must not outlive this object.
const SafetensorsFile::Entry& SafetensorsFile::entry(const std::string& name) const {
    const auto found = entries_.find(name);
    if (found == entries_.end()) throw ChatterboxError::malformedAsset("missing tensor '" + name + "'");
    return found->second;
}

std::vector<float> SafetensorsFile::floatValues(const std::string& name) const {
    const Entry& e = entry(name);
    const std::int64_t bytes = e.end - e.begin;
    // Every type but F32 is measured as 2 bytes at this point, and types other than F16 are
    // refused further down. Six bytes of F16 give three values.
    const std::int64_t size = e.dtype == "F32" ? 4 : 2;
    if (bytes % size != 0)
        throw ChatterboxError::malformedAsset("tensor '" + name + "': " + std::to_string(bytes) + " bytes not " +
                                              std::to_string(size) + "-aligned");
    // The header can have any length, so this address may not be aligned for float or uint16_t.
    // The bytes are therefore copied with memcpy, not read through a cast pointer. They are not
    // swapped, which matches the format's little-endian data on a little-endian host.
    const char* start = data_.data() + dataStart_ + e.begin;
    std::vector<float> values(static_cast<std::size_t>(bytes / size));
    if (e.dtype == "F32") {
        std::memcpy(values.data(), start, static_cast<std::size_t>(bytes));
    } else if (e.dtype == "F16") {
        std::vector<std::uint16_t> halves(values.size());
        std::memcpy(halves.data(), start, static_cast<std::size_t>(bytes));
        mlrt::halfToFloat(halves.data(), values.data(), values.size());
    } else {
        throw ChatterboxError::malformedAsset("tensor '" + name + "': unsupported dtype " + redacted(e.dtype, 16));
    }
    return values;
}

std::vector<std::int32_t> SafetensorsFile::int32Values(const std::string& name) const {
    const Entry& e = entry(name);
    if (e.dtype != "I32") {
        throw ChatterboxError::malformedAsset("tensor '" + name + "': expected I32, got " + redacted(e.dtype, 16));
    }
    const std::int64_t bytes = e.end - e.begin;
    if (bytes % 4 != 0)
        throw ChatterboxError::malformedAsset("tensor '" + name + "': " + std::to_string(bytes) +
                                              " bytes not 4-aligned");
    std::vector<std::int32_t> values(static_cast<std::size_t>(bytes / 4));
    std::memcpy(values.data(), data_.data() + dataStart_ + e.begin, static_cast<std::size_t>(bytes));
    return values;
}

// Flattens any shape to two dimensions: [2, 3, 4] becomes 6 rows of 4, [5] one row of 5, and an
// empty shape a single value.
ChatterboxTables::Table SafetensorsFile::table(const std::string& name) const {
    const Entry& e = entry(name);
    ChatterboxTables::Table table;
    table.cols = e.shape.empty() ? 1 : e.shape.back();
    table.rows = 1;
    const auto overflow = [&] { return ChatterboxError::malformedAsset("tensor '" + name + "': shape overflow"); };
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty shape.
    for (std::size_t i = 0; i + 1 < e.shape.size(); ++i)
        if (__builtin_mul_overflow(table.rows, e.shape[i], &table.rows)) throw overflow();
    std::int64_t total = 0;
    if (__builtin_mul_overflow(table.rows, table.cols, &total)) throw overflow();
    table.values = floatValues(name);
    // Ties the declared shape to the bytes present, so that Table::row stays inside values for
    // every r below rows.
    if (static_cast<std::int64_t>(table.values.size()) != total)
        throw ChatterboxError::malformedAsset("tensor '" + name + "' shape/data mismatch");
    return table;
}

namespace ChatterboxTables {

namespace {

void validateVoice(const Voice& voice, std::int64_t width) {
    // Feature rows must be exactly twice the prompt tokens: 250 tokens need 500 rows. The row
    // count of condEmb is left open, only its width is fixed.
    if (voice.condEmb.cols != width || voice.promptFeat.cols != kPromptFeatureWidth ||
        voice.promptFeat.rows > kMaximumPromptFeatureRows ||
        voice.promptFeat.rows != 2 * static_cast<std::int64_t>(voice.promptTokens.size()) ||
        voice.embedding.size() != kVoiceEmbeddingSize)
        throw ChatterboxError::malformedAsset("voice dimensions mismatch");
    // One NaN or infinity anywhere in the voice's float data rejects the whole voice.
    const auto finite = [](const std::vector<float>& values) {
        return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
    };
    if (!finite(voice.condEmb.values) || !finite(voice.promptFeat.values) || !finite(voice.embedding))
        throw ChatterboxError::malformedAsset("voice holds a value that is not finite");
}

}  // namespace

Multilingual load(const std::filesystem::path& tablesFile) {
    const SafetensorsFile file(tablesFile);
    Multilingual tables;
    tables.textEmb = file.table("text_emb");
    tables.speechEmb = file.table("speech_emb");
    tables.textPos = file.table("text_pos_emb");
    tables.speechPos = file.table("speech_pos_emb");
    return tables;
}

Nano loadNano(const std::filesystem::path& tablesFile) {
    const SafetensorsFile file(tablesFile);
    Nano tables;
    tables.textEmb = file.table("text_emb");
    tables.speechEmb = file.table("speech_emb");
    return tables;
}

Voice loadVoice(const std::filesystem::path& voiceFile) {
    const SafetensorsFile file(voiceFile);
    Voice voice;
    voice.condEmb = file.table("t3_cond_emb");
    voice.promptFeat = file.table("prompt_feat");
    voice.promptTokens = file.int32Values("prompt_token");
    // Keeps only the flat values and drops the shape, so validateVoice can check just the element
    // count.
    voice.embedding = file.table("embedding").values;
    return voice;
}

void validate(const Multilingual& tables, const Voice& voice, const ChatterboxGeometry& geometry) {
    const std::int64_t width = geometry.hiddenSize;
    // Widths must match exactly, while row counts are minimums, so larger tables pass. With a
    // prefill window of 256 and a context of 1024, textPos needs at least 256 rows and speechPos
    // at least 1024.
    if (tables.textEmb.cols != width || tables.speechEmb.cols != width || tables.textPos.cols != width ||
        tables.speechPos.cols != width || tables.textEmb.rows < ChatterboxConstants::textVocabSize ||
        tables.speechEmb.rows < ChatterboxConstants::outputVocabSize || tables.textPos.rows < geometry.prefillLength ||
        tables.speechPos.rows < geometry.maxContext)
        throw ChatterboxError::malformedAsset("tables dimensions mismatch");
    validateVoice(voice, width);
}

// Nano has no position tables, so the geometry supplies only the width and the row minimums come
// from the vocabulary sizes.
void validate(const Nano& tables, const Voice& voice, const ChatterboxNanoGeometry& geometry) {
    const std::int64_t width = geometry.hiddenSize;
    if (tables.textEmb.cols != width || tables.speechEmb.cols != width ||
        tables.textEmb.rows < ChatterboxNanoConstants::textVocabSize ||
        tables.speechEmb.rows < ChatterboxNanoConstants::outputVocabSize)
        throw ChatterboxError::malformedAsset("tables dimensions mismatch");
    validateVoice(voice, width);
}

}  // namespace ChatterboxTables

}  // namespace ossavin
