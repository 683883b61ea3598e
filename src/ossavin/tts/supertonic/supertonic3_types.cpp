/*
 * Turns the text of the configuration and voice-style files into checked values, builds the typed
 * errors, and maps voices and quantizations to the strings that name them. JSON passes through
 * small private record structs that pair each key with a public field, so decoding and encoding
 * share one layout. A voice style is read, decoded, checked for its declared dims, then checked
 * for its real data shape, and is flattened last, because each step relies on the one before.
 * Failures in loading a configuration or a style leave as Supertonic3Error, whose factories put
 * together the message and the payload. Nothing here keeps mutable state between calls.
 */
#include "ossavin/tts/supertonic/supertonic3_types.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "base/fs/files.h"
#include "base/json/json.h"
#include "ossavin/tts/shared/json_reading.h"

namespace ossavin {

namespace {

namespace C = Supertonic3Constants;

// Gives the text label that the constructor hands to base::Error next to the numeric value of the
// kind. The switch has no default, and emptyText breaks out to the last return, so every path
// returns a string literal that outlives the error.
const char* supertonic3ErrorLabel(Supertonic3Error::Kind kind) {
    using K = Supertonic3Error::Kind;
    switch (kind) {
        case K::modelFileNotFound: return "modelFileNotFound";
        case K::corruptedModel: return "corruptedModel";
        case K::downloadFailed: return "downloadFailed";
        case K::unsupportedLanguage: return "unsupportedLanguage";
        case K::voiceStyleLoadFailed: return "voiceStyleLoadFailed";
        case K::voiceStyleShapeMismatch: return "voiceStyleShapeMismatch";
        case K::unicodeIndexerLoadFailed: return "unicodeIndexerLoadFailed";
        case K::configLoadFailed: return "configLoadFailed";
        case K::textTooLong: return "textTooLong";
        case K::inferenceFailed: return "inferenceFailed";
        case K::invalidTensorShape: return "invalidTensorShape";
        case K::notInitialized: return "notInitialized";
        case K::emptyText: break;
    }
    return "emptyText";
}

// JSON records of the configuration and the voice-style file.
struct AERecord {
    Supertonic3Config::AEConfig value;
    static AERecord decode(const base::json::ObjectReader& r) {
        // The inner braces fill AEConfig by position, so the order of the two reads must follow
        // the order of its fields. Both are std::int64_t, so swapping them would still compile and
        // would exchange the sample rate and the chunk size.
        return {{r.required<std::int64_t>("sample_rate"), r.required<std::int64_t>("base_chunk_size")}};
    }
    void encode(base::json::ObjectWriter& w) const {
        w.encode("sample_rate", value.sampleRate);
        w.encode("base_chunk_size", value.baseChunkSize);
    }
};

struct TTLRecord {
    Supertonic3Config::TTLConfig value;
    static TTLRecord decode(const base::json::ObjectReader& r) {
        // Filled by position as in AERecord: compress factor first, then latent dimension.
        return {{r.required<std::int64_t>("chunk_compress_factor"), r.required<std::int64_t>("latent_dim")}};
    }
    void encode(base::json::ObjectWriter& w) const {
        w.encode("chunk_compress_factor", value.chunkCompressFactor);
        w.encode("latent_dim", value.latentDim);
    }
};

struct ConfigRecord {
    AERecord ae;
    TTLRecord ttl;
    static ConfigRecord decode(const base::json::ObjectReader& r) {
        return {r.required<AERecord>("ae"), r.required<TTLRecord>("ttl")};
    }
    void encode(base::json::ObjectWriter& w) const {
        w.encode("ae", ae);
        w.encode("ttl", ttl);
    }
};

// Takes data and dims as two independent statements of the shape. Nothing compares them during
// decoding; Supertonic3VoiceStyle::load does that afterwards.
struct ComponentRecord {
    Supertonic3VoiceStyleData::Component value;
    static ComponentRecord decode(const base::json::ObjectReader& r) {
        return {{r.required<std::vector<std::vector<std::vector<float>>>>("data"),
                 r.required<std::vector<std::int64_t>>("dims"), r.required<std::string>("type")}};
    }
    void encode(base::json::ObjectWriter& w) const {
        w.encode("data", value.data);
        w.encode("dims", value.dims);
        w.encode("type", value.type);
    }
};

// Ties the JSON keys style_ttl and style_dp to the two components. Both are required, so a file
// with just one of them fails to decode.
struct StyleRecord {
    ComponentRecord ttl;
    ComponentRecord dp;
    static StyleRecord decode(const base::json::ObjectReader& r) {
        return {r.required<ComponentRecord>("style_ttl"), r.required<ComponentRecord>("style_dp")};
    }
    void encode(base::json::ObjectWriter& w) const {
        w.encode("style_ttl", ttl);
        w.encode("style_dp", dp);
    }
};

// Joins the nested rows into one row-major array, last dimension fastest. With dims [1, 50, 256],
// the value at plane 0, row 2, column 3 lands at 2 * 256 + 3 = 515. That index holds only if every
// row has its full length, so load calls this after dataDeparture has found nothing.
std::vector<float> flattened(const Supertonic3VoiceStyleData::Component& component) {
    std::vector<float> values;
    for (const auto& plane : component.data) {
        for (const auto& row : plane) values.insert(values.end(), row.begin(), row.end());
    }
    return values;
}

// The shape of a component's data where it departs from its dims: the first
// row of the wrong length, else the first plane of the wrong length, else the
// number of planes; nothing when the data fills the dims exactly. Called once
// the dims are known to have three entries.
std::optional<std::vector<std::int64_t>> dataDeparture(const Supertonic3VoiceStyleData::Component& component) {
    const auto size = [](const auto& values) { return static_cast<std::int64_t>(values.size()); };
    const auto& dims = component.dims;
    const auto& planes = component.data;
    for (const auto& plane : planes) {
        // Rows are checked before planes so that the later results may fill in dims[2] as a proven
        // length. For dims [1, 50, 256], a row of 255 values gives [1, 50, 255], while 49 full
        // rows pass here and give [1, 49, 256] in the next loop.
        for (const auto& row : plane)
            if (size(row) != dims[2]) return std::vector{size(planes), size(plane), size(row)};
    }
    for (const auto& plane : planes)
        if (size(plane) != dims[1]) return std::vector{size(planes), size(plane), dims[2]};
    // Empty data skips both loops and is caught here, for example as [0, 50, 256].
    if (size(planes) != dims[0]) return std::vector{size(planes), dims[1], dims[2]};
    return std::nullopt;
}

// Changes ASCII letters alone and ignores the locale; digits and other bytes come back as they
// are.
constexpr char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// The numeric code given to base::Error is the position of the kind in the enum, so reordering
// Kind or inserting into its middle changes the codes of existing errors.
Supertonic3Error::Supertonic3Error(Kind kind, const std::string& message, std::string payload)
    : base::Error("Ossavin.Supertonic3Error", supertonic3ErrorLabel(kind), static_cast<int>(kind), message),
      kind_(kind),
      payload_(std::move(payload)) {}

Supertonic3Error Supertonic3Error::modelFileNotFound(const std::string& name) {
    return {Kind::modelFileNotFound, "Supertonic3 model file not found: " + name, name};
}

Supertonic3Error Supertonic3Error::corruptedModel(const std::string& name, const std::string& underlying) {
    return {Kind::corruptedModel, "Supertonic3 model appears corrupted: " + name + " (" + underlying + ")", name};
}

Supertonic3Error Supertonic3Error::downloadFailed(const std::string& detail) {
    return {Kind::downloadFailed, "Supertonic3 download failed: " + detail, detail};
}

Supertonic3Error Supertonic3Error::unsupportedLanguage(const std::string& code) {
    std::string available;
    // The separator depends on whether anything has been added yet, which gives "en, ko, ja" with
    // no comma at either end.
    for (const auto language : C::availableLanguages) {
        available += (available.empty() ? "" : ", ") + std::string(language);
    }
    return {Kind::unsupportedLanguage, "Supertonic3 unsupported language '" + code + "'. Available: " + available,
            code};
}

Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(const std::string& path, const std::string& underlying) {
    return {Kind::voiceStyleLoadFailed, "Supertonic3 voice style load failed at " + path + ": " + underlying, path};
}

Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(const std::string& component,
                                                           const std::vector<std::int64_t>& expected,
                                                           const std::vector<std::int64_t>& got) {
    return {Kind::voiceStyleShapeMismatch,
            "Supertonic3 voice style " + component + " shape mismatch: expected " + supertonic3ListText(expected) +
                ", got " + supertonic3ListText(got),
            component};
}

Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(const std::string& detail) {
    return {Kind::unicodeIndexerLoadFailed, "Supertonic3 unicode_indexer.json load failed: " + detail, detail};
}

Supertonic3Error Supertonic3Error::configLoadFailed(const std::string& detail) {
    return {Kind::configLoadFailed, "Supertonic3 tts.json load failed: " + detail, detail};
}

// Both numbers appear in the message alone; the payload stays empty because it is meant for text
// such as a name or a path.
Supertonic3Error Supertonic3Error::textTooLong(std::int64_t charCount, std::int64_t maxLength) {
    return {Kind::textTooLong,
            "Supertonic3 input chunk has " + std::to_string(charCount) + " chars; max chunk length is " +
                std::to_string(maxLength) + ".",
            {}};
}

Supertonic3Error Supertonic3Error::inferenceFailed(const std::string& stage, const std::string& underlying) {
    return {Kind::inferenceFailed, "Supertonic3 " + stage + " inference failed: " + underlying, stage};
}

Supertonic3Error Supertonic3Error::invalidTensorShape(const std::string& stage, const std::string& expected,
                                                      const std::string& got) {
    return {Kind::invalidTensorShape,
            "Supertonic3 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got, stage};
}

Supertonic3Error Supertonic3Error::notInitialized() {
    return {Kind::notInitialized, "Supertonic3 manager has not been initialized. Call initialize() first.", {}};
}

Supertonic3Error Supertonic3Error::emptyText() {
    return {Kind::emptyText, "Supertonic3 received empty text after normalization.", {}};
}

std::string supertonic3ListText(const std::vector<std::int64_t>& values) {
    std::string out = "[";
    // The separator goes before every element but the first, so an empty list gives "[]".
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
    return out + "]";
}

Supertonic3Config Supertonic3Config::fromJson(std::string_view json) {
    ConfigRecord record;
    try {
        // Decoding goes into a record declared outside the try block, so the range check below
        // runs on a complete result. The first matching handler wins, which is why the specific
        // decoding error is listed ahead of std::exception.
        record = base::json::decode<ConfigRecord>(json);
    } catch (const base::json::DecodingError& error) {
        throw Supertonic3Error::configLoadFailed(decodingErrorText(error));
    } catch (const std::exception& error) {
        throw Supertonic3Error::configLoadFailed(error.what());
    }
    const Supertonic3Config config{record.ae.value, record.ttl.value};
    const std::pair<const char*, std::int64_t> fields[] = {
        {"ae.sample_rate", config.ae.sampleRate},
        {"ae.base_chunk_size", config.ae.baseChunkSize},
        {"ttl.chunk_compress_factor", config.ttl.chunkCompressFactor},
        {"ttl.latent_dim", config.ttl.latentDim}};
    for (const auto& [name, value] : fields) {
        // Both ends are allowed: 1 and 1048576 pass, 0 and 1048577 do not. With each value at most
        // 2^20, even a product of three is at most 2^60 and fits std::int64_t. The first failing
        // field in the order of the list is the one named.
        if (value < 1 || value > (std::int64_t{1} << 20)) {
            throw Supertonic3Error::configLoadFailed(std::string(name) + " is outside [1, 1048576]");
        }
    }
    return config;
}

std::string Supertonic3Config::toJson() const { return base::json::encode(ConfigRecord{{ae}, {ttl}}); }

// Decodes without checking shapes and lets decoding errors through unchanged; load adds the path
// to them.
Supertonic3VoiceStyleData Supertonic3VoiceStyleData::fromJson(std::string_view json) {
    auto record = base::json::decode<StyleRecord>(json);
    return {std::move(record.ttl.value), std::move(record.dp.value)};
}

std::string Supertonic3VoiceStyleData::toJson() const { return base::json::encode(StyleRecord{{styleTtl}, {styleDp}}); }

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& path) {
    std::optional<std::string> text;
    try {
        text = base::fs::readRegularFile(path, C::maxVoiceStyleBytes);
    } catch (const std::exception& error) {
        throw Supertonic3Error::voiceStyleLoadFailed(path.string(), error.what());
    }
    // An empty optional is a separate outcome from an exception, so it needs its own error before
    // the text is dereferenced.
    if (!text) throw Supertonic3Error::voiceStyleLoadFailed(path.string(), "no such file");
    Supertonic3VoiceStyleData data;
    try {
        data = Supertonic3VoiceStyleData::fromJson(*text);
    } catch (const base::json::DecodingError& error) {
        throw Supertonic3Error::voiceStyleLoadFailed(path.string(), "decode: " + decodingErrorText(error));
    } catch (const std::exception& error) {
        throw Supertonic3Error::voiceStyleLoadFailed(path.string(), std::string("decode: ") + error.what());
    }
    const std::vector<std::int64_t> ttlDims{1, C::ttlStyleTokens, C::ttlStyleDim};
    const std::vector<std::int64_t> dpDims{1, C::dpStyleTokens, C::dpStyleDim};
    // Comparing whole vectors also rejects a wrong number of entries. This must come before
    // dataDeparture, which indexes dims[0] to dims[2] without checking.
    if (data.styleTtl.dims != ttlDims) {
        throw Supertonic3Error::voiceStyleShapeMismatch("style_ttl", ttlDims, data.styleTtl.dims);
    }
    if (data.styleDp.dims != dpDims) {
        throw Supertonic3Error::voiceStyleShapeMismatch("style_dp", dpDims, data.styleDp.dims);
    }
    // Values that do not fill the dims would only fail at synthesis, or be
    // read in the wrong places.
    for (const auto& [name, component] :
         {std::pair{"style_ttl data", &data.styleTtl}, std::pair{"style_dp data", &data.styleDp}}) {
        // Here the expected shape is the component's own dims, already known to be the required
        // ones. The style_ttl data is checked first, so it is the one reported when both are
        // wrong.
        if (const auto shape = dataDeparture(*component))
            throw Supertonic3Error::voiceStyleShapeMismatch(name, component->dims, *shape);
    }
    // The name is the file name without its folder and extension, so "voice_styles/M1.json" gives
    // "M1". The dims can be moved out because flattened reads just the nested data.
    return {path.stem().string(), flattened(data.styleTtl), std::move(data.styleTtl.dims), flattened(data.styleDp),
            std::move(data.styleDp.dims)};
}

std::string_view Supertonic3Voices::rawValue(Supertonic3Voice voice) noexcept {
    // Indexed by the enum value, so the order must match Supertonic3Voice: m1 has the value 5 and
    // names[5] is "M1". A new voice needs an entry here and in allCases.
    static constexpr std::array<std::string_view, 10> names{"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"};
    return names[static_cast<std::size_t>(voice)];
}

std::optional<Supertonic3Voice> Supertonic3Voices::fromRawValue(std::string_view raw) noexcept {
    // Searches through rawValue rather than a second table, so the two directions cannot disagree.
    for (const auto voice : allCases) {
        if (rawValue(voice) == raw) return voice;
    }
    return std::nullopt;
}

std::optional<Supertonic3Voice> Supertonic3Voices::fromName(std::string_view name) noexcept {
    // The length test comes first because the next line reads two characters. An empty name or
    // "F10" gives no voice.
    if (name.size() != 2) return std::nullopt;
    const char text[2] = {upper(name[0]), upper(name[1])};
    // The buffer has no terminating zero, so the view is given its length explicitly. It is used
    // just during this call, and the result is an enum value that does not refer to it.
    return fromRawValue(std::string_view(text, 2));
}

std::string Supertonic3Voices::fileName(Supertonic3Voice voice) {
    return "voice_styles/" + std::string(rawValue(voice)) + ".json";
}

std::string_view Supertonic3Quantizations::rawValue(Supertonic3Quantization quantization) noexcept {
    switch (quantization) {
        case Supertonic3Quantization::int8: return "int8";
        case Supertonic3Quantization::int6: return "int6";
        case Supertonic3Quantization::int4: break;
    }
    return "int4";
}

std::optional<Supertonic3Quantization> Supertonic3Quantizations::fromRawValue(std::string_view raw) noexcept {
    for (const auto quantization : allCases) {
        if (rawValue(quantization) == raw) return quantization;
    }
    return std::nullopt;
}

// The prefix tells apart two kinds that share a quantization: int4 gives "dyn-int4" or "ane-int4".
std::optional<std::string> Supertonic3VectorEstimator::downloadVariant() const {
    switch (kind) {
        case Kind::dynamic: return "dyn-" + std::string(Supertonic3Quantizations::rawValue(quantization));
        case Kind::aneBucketed: return "ane-" + std::string(Supertonic3Quantizations::rawValue(quantization));
        case Kind::fp16Dynamic: break;
    }
    return std::nullopt;
}

bool Supertonic3VectorEstimator::operator==(const Supertonic3VectorEstimator& other) const noexcept {
    // The quantization is ignored for fp16Dynamic, so two such values are equal even if one holds
    // int8 and the other int4. For the other kinds it counts: dynamic with int8 differs from
    // dynamic with int4.
    return kind == other.kind && (kind == Kind::fp16Dynamic || quantization == other.quantization);
}

}  // namespace ossavin
