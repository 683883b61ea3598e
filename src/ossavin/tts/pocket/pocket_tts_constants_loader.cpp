/*
 * Reads a PocketTTS language pack's constants and voices from its "constants_bin" folder and
 * checks their shape before handing them out. load() gathers the embeddings and the tokenizer.
 * loadVoice() cleans the voice name, then loadVoiceSnapshot() gets a table of tensors from
 * parseSafetensors(), pairs each layer's cache with its offset and copies the floats out. The
 * table holds positions in the file's text, not data, so that text must stay alive until the
 * copies are made. Checks that fail here throw LoadError, and Limits caps what is read.
 */
#include "ossavin/tts/pocket/pocket_tts_constants_loader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <span>

#include "base/fs/files.h"
#include "base/json/json.h"
#include "base/text/character_set.h"
#include "base/text/utf8.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/pocket/pocket_tts_mimi_keys.h"
#include "ossavin/tts/shared/model_folder_files.h"
#include "ossavin/tts/shared/safetensors_header.h"

namespace ossavin::PocketTtsConstantsLoader {

namespace fs = std::filesystem;

namespace {

const char* loadErrorLabel(LoadError::Kind kind) {
    switch (kind) {
        case LoadError::Kind::fileNotFound: return "fileNotFound";
        case LoadError::Kind::invalidSize: return "invalidSize";
        case LoadError::Kind::malformed: return "malformed";
        case LoadError::Kind::tokenizerLoadFailed: break;
    }
    return "tokenizerLoadFailed";
}

// Goes from the highest byte down, so the result does not depend on the host's byte order: 2C 01
// followed by six zero bytes gives 300. Eight readable bytes are needed at p, which both callers
// check first.
std::uint64_t readLittleEndian64(const char* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(p[i]);
    return value;
}

// A tensor name from a snapshot header as it may appear in a message: names
// made of the characters tensor names use are shown, anything else only by
// its length.
std::string shownName(const std::string& name) {
    const bool plain = name.size() <= 128 && std::all_of(name.begin(), name.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '.' || c == '_' || c == '/' || c == '-';
                       });
    return plain ? name : "<name of " + std::to_string(name.size()) + " bytes>";
}

// "F32" is shown as it is, while "f32" becomes "<unknown>" because only capitals and digits pass.
// An empty dtype is shown as empty text.
std::string shownDtype(const std::string& dtype) {
    return dtype.size() <= 8 && std::all_of(dtype.begin(), dtype.end(),
                                            [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); })
               ? dtype
               : "<unknown>";
}

// A JSON number's integer value, when it has one within 64 bits.
std::optional<std::int64_t> integerValue(const base::json::Value& value) {
    switch (value.kind()) {
        case base::json::Value::Kind::integer: return value.asInt64();
        case base::json::Value::Kind::unsignedInteger:
            if (value.asUInt64() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(value.asUInt64());
        case base::json::Value::Kind::floating: {
            // A fraction is cut off rather than refused, so 3.7 counts as 3. The limits of 9.2e18
            // lie just inside the 64-bit range, which keeps the cast defined; infinities and NaN
            // are refused.
            const double d = std::trunc(value.asDouble());
            if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
            return static_cast<std::int64_t>(d);
        }
        default: return std::nullopt;
    }
}

struct SafetensorsTensor {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::size_t byteOffset = 0;  // absolute, in the file
    std::size_t byteCount = 0;
};

// The tensors of a safetensors file, checked to lie inside it.
std::map<std::string, SafetensorsTensor> parseSafetensors(std::string_view file, const std::string& label,
                                                          const Limits& limits) {
    const std::string prefix = label + ".safetensors: ";
    const auto size = static_cast<std::int64_t>(file.size());
    // The file begins with the header's length in eight bytes, so anything shorter cannot even be
    // measured.
    if (file.size() < 8) throw LoadError::invalidSize(prefix + "too small", 8, size);
    const std::uint64_t headerLength = readLittleEndian64(file.data());
    // Tested while still unsigned: a length with the top bit set would turn negative in the cast
    // below and slip past the comparison with the file size.
    if (headerLength > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        throw LoadError::invalidSize(prefix + "header length " + std::to_string(headerLength) + " exceeds Int.max",
                                     std::numeric_limits<std::int64_t>::max(), size);
    const auto n = static_cast<std::int64_t>(headerLength);
    // Taking 8 from the size cannot underflow after the check above, whereas adding 8 to n could
    // overflow. This and the header limit come before the header text is parsed.
    if (size - 8 < n) throw LoadError::invalidSize(prefix + "header overflow", size, n);
    if (headerLength > limits.maxHeaderBytes)
        throw LoadError::invalidSize(prefix + "header longer than the limit",
                                     static_cast<std::int64_t>(limits.maxHeaderBytes), n);

    SafetensorsHeader header;
    try {
        header = readSafetensorsHeader(file.substr(8, static_cast<std::size_t>(n)), limits.maxTensors);
    } catch (const base::Error&) {
        throw LoadError::malformed(prefix + "header JSON parse failed");
    }
    if (!header.isObject) throw LoadError::malformed(prefix + "header is not a JSON object");
    if (header.members > limits.maxTensors)
        throw LoadError::invalidSize(prefix + "more tensors than the limit",
                                     static_cast<std::int64_t>(limits.maxTensors),
                                     static_cast<std::int64_t>(header.members));

    const std::int64_t dataStart = 8 + n;
    std::map<std::string, SafetensorsTensor> tensors;
    for (const auto& [key, entry] : header.entries) {
        // A member that is not an object is passed over, while an object lacking dtype, shape or a
        // pair of offsets refuses the whole file.
        if (!entry.isObject) continue;
        const std::string name = shownName(key);
        if (!entry.dtype || !entry.shape || !entry.offsets || entry.offsets->size() != 2)
            throw LoadError::malformed(prefix + "malformed entry '" + name + "'");
        SafetensorsTensor tensor;
        tensor.dtype = *entry.dtype;
        for (const auto& element : *entry.shape) {
            const auto dim = element.isNumber() ? integerValue(element) : std::nullopt;
            if (!dim) throw LoadError::malformed(prefix + "bad shape for '" + name + "'");
            tensor.shape.push_back(*dim);
        }
        const auto begin = integerValue((*entry.offsets)[0]);
        const auto end = integerValue((*entry.offsets)[1]);
        // The three offset checks build on each other: begin is not negative, end is not before
        // begin, and end lies within the data. Together they put the whole span inside the file,
        // so the later substr and byte reads need no check of their own.
        if (!begin || !end || *begin < 0) throw LoadError::malformed(prefix + "bad offsets for '" + name + "'");
        if (*end < *begin) throw LoadError::invalidSize(prefix + "negative span for '" + name + "'", *begin, *end);
        // Compared without adding, so offsets near the 64-bit limit cannot wrap.
        if (*end > size - dataStart)
            throw LoadError::invalidSize(prefix + "tensor '" + name + "' overflows file", size,
                                         *end > std::numeric_limits<std::int64_t>::max() - dataStart
                                             ? std::numeric_limits<std::int64_t>::max()
                                             : dataStart + *end);
        // Header offsets count from the end of the header. With a 100-byte header, offsets 0 and 8
        // become byteOffset 108 and byteCount 8.
        tensor.byteOffset = static_cast<std::size_t>(dataStart + *begin);
        tensor.byteCount = static_cast<std::size_t>(*end - *begin);
        // Stored under the real key, not the shortened name meant for messages, because layers are
        // found by matching this name.
        tensors.emplace(key, std::move(tensor));
    }
    return tensors;
}

std::string listOf(const std::set<std::int64_t>& indices) {
    return bracketedList(std::vector<std::int64_t>(indices.begin(), indices.end()));
}

// Every layer is copied out of the file, so layers that point at the same
// bytes would let a small file make us allocate once per layer: the tensors
// read must lie apart, which bounds the copies by the file's size.
void refuseSharedBytes(const std::map<std::int64_t, const SafetensorsTensor*>& caches,
                       const std::map<std::int64_t, const SafetensorsTensor*>& offsets, const std::string& prefix) {
    struct Span {
        std::size_t begin, end;
        std::string what;
    };
    std::vector<Span> spans;
    const auto add = [&](const std::map<std::int64_t, const SafetensorsTensor*>& tensors, const char* kind) {
        for (const auto& [layer, tensor] : tensors)
            if (tensor->byteCount > 0)
                spans.push_back({tensor->byteOffset, tensor->byteOffset + tensor->byteCount,
                                 "layer " + std::to_string(layer) + " " + kind});
    };
    add(caches, "cache");
    add(offsets, "offset");
    // Once sorted by start, comparing neighbours is enough: if a span reaches into any later one,
    // it also reaches into the one right after it. Ends are exclusive, so 100 to 108 and 108 to
    // 116 may touch.
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    for (std::size_t k = 1; k < spans.size(); ++k)
        if (spans[k].begin < spans[k - 1].end)
            throw LoadError::malformed(prefix + spans[k - 1].what + " and " + spans[k].what + " share bytes");
}

// The positions before a layer's offset hold the voice; the rest of the
// cache is never read, whatever it holds.
bool filledPositionsFinite(const std::vector<float>& cache, std::int64_t seqLen, std::int64_t offset) {
    // One position takes 1024 values in each half of the cache, and the second half starts after
    // seqLen positions. With seqLen 10 and offset 3, values 0 to 3071 and 10240 to 13311 are
    // tested. The caller must already have matched the cache's size to seqLen and kept offset
    // within it.
    const auto positionValues = static_cast<std::size_t>(16 * 64);
    for (std::size_t half = 0; half < 2; ++half) {
        const auto begin = cache.begin() + static_cast<std::ptrdiff_t>(half * seqLen * positionValues);
        if (!std::all_of(begin, begin + static_cast<std::ptrdiff_t>(offset * positionValues),
                         [](float v) { return std::isfinite(v); }))
            return false;
    }
    return true;
}

// The layers of a voice snapshot.
PocketTtsVoiceCacheSnapshot loadVoiceSnapshot(std::string_view file, const std::string& label, const Limits& limits) {
    const std::string prefix = label + ".safetensors: ";
    const auto tensors = parseSafetensors(file, label, limits);
    constexpr std::string_view layerPrefix = "transformer.layers.";
    // These pointers lead into the tensors map, which has to live unchanged until the last layer
    // is copied.
    std::map<std::int64_t, const SafetensorsTensor*> caches, offsets;
    for (const auto& [name, tensor] : tensors) {
        if (!name.starts_with(layerPrefix)) continue;
        // "transformer.layers.3.self_attn/cache" splits into the digits "3" and the suffix
        // ".self_attn/cache". Names that do not fit this form are ignored, not refused.
        std::string_view rest = std::string_view(name).substr(layerPrefix.size());
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos) continue;
        std::string_view digits = rest.substr(0, dot);
        // std::from_chars does not accept a leading plus sign, so it is taken off first.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        std::int64_t index = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        // Requiring the parse to end at the last digit rejects "3x", and the error code rejects
        // numbers beyond 64 bits. A negative index does parse; the contiguity check further down
        // refuses it.
        if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) continue;
        const std::string_view suffix = rest.substr(dot);
        if (suffix == ".self_attn/cache")
            caches[index] = &tensor;
        else if (suffix == ".self_attn/offset")
            offsets[index] = &tensor;
    }
    if (caches.empty()) throw LoadError::invalidSize(prefix + "no transformer.layers.*.self_attn/cache entries", 1, 0);
    std::set<std::int64_t> cacheIndices, offsetIndices;
    for (const auto& [i, t] : caches) cacheIndices.insert(i);
    for (const auto& [i, t] : offsets) offsetIndices.insert(i);
    // With equal index sets, each cache has its offset, so the lookup with offsets.at() in the
    // copy loop cannot throw.
    if (cacheIndices != offsetIndices)
        throw LoadError::malformed(prefix + "cache/offset layer indices differ (caches: " + listOf(cacheIndices) +
                                   ", offsets: " + listOf(offsetIndices) + ")");
    std::int64_t k = 0;
    for (std::int64_t index : cacheIndices) {
        // The set is in ascending order, so index and k must agree from 0 on. Layers 0, 1 and 3
        // stop at k = 2 with a reported gap at 2 and an actual index of 3.
        if (index != k)
            throw LoadError::invalidSize(prefix + "layer indices not contiguous (gap at " + std::to_string(k) + ")", k,
                                         index);
        ++k;
    }

    const auto& firstShape = caches.begin()->second->shape;
    // The first layer sets the shape for all of them: 2, 1, sequence length, 16, 64. Only the
    // length may vary between voices, and zero is accepted.
    if (firstShape.size() != 5 || firstShape[0] != 2 || firstShape[1] != 1 || firstShape[2] < 0 ||
        firstShape[3] != 16 || firstShape[4] != 64)
        throw LoadError::malformed(prefix + "unexpected cache shape " + bracketedList(firstShape));
    const std::int64_t seqLen = firstShape[2];
    // Bytes one layer's cache must hold; a sequence length no file could
    // hold is refused before the product is formed.
    constexpr std::int64_t bytesPerPosition = 2 * 16 * 64 * 4;
    // A position takes 8192 bytes, so a file of 81920 bytes can claim at most 10. Dividing the
    // file size also keeps the multiplication below from overflowing.
    if (seqLen > static_cast<std::int64_t>(file.size()) / bytesPerPosition)
        throw LoadError::invalidSize(prefix + "cache length larger than the file",
                                     static_cast<std::int64_t>(file.size()), seqLen);
    const std::int64_t cacheBytes = seqLen * bytesPerPosition;

    // Must run before the loop, which allocates a copy for each layer.
    refuseSharedBytes(caches, offsets, prefix);

    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = seqLen;
    for (const auto& [i, cache] : caches) {
        const std::string layer = std::to_string(i);
        if (cache->shape != firstShape)
            throw LoadError::malformed(prefix + "cache shape mismatch at layer " + layer + " (" +
                                       bracketedList(cache->shape) + " vs " + bracketedList(firstShape) + ")");
        if (cache->dtype != "F32")
            throw LoadError::malformed(prefix + "layer " + layer + " cache dtype " + shownDtype(cache->dtype) +
                                       " (want F32)");
        // The span in the header and the shape are separate claims about the size. Unless they
        // agree, the finite check would step past the end of the copied values.
        if (static_cast<std::int64_t>(cache->byteCount) != cacheBytes)
            throw LoadError::invalidSize(prefix + "layer " + layer + " cache bytes do not match its shape", cacheBytes,
                                         static_cast<std::int64_t>(cache->byteCount));
        const SafetensorsTensor* offset = offsets.at(i);
        if (offset->dtype != "I64" || offset->shape != std::vector<std::int64_t>{1})
            throw LoadError::malformed(prefix + "layer " + layer + " offset shape/dtype unexpected (" +
                                       bracketedList(offset->shape) + ", " + shownDtype(offset->dtype) + ")");
        if (offset->byteCount != 8)
            throw LoadError::invalidSize(prefix + "layer " + layer + " offset bytes do not match its shape", 8,
                                         static_cast<std::int64_t>(offset->byteCount));
        // Read as unsigned and then cast, so a stored negative number comes back negative and is
        // refused. A value equal to seqLen is allowed and means a full cache.
        const auto value = static_cast<std::int64_t>(readLittleEndian64(file.data() + offset->byteOffset));
        if (value < 0 || value > seqLen)
            throw LoadError::malformed(prefix + "layer " + layer + " offset " + std::to_string(value) +
                                       " outside the cache (0..." + std::to_string(seqLen) + ")");
        auto values = littleEndianFloats(file.substr(cache->byteOffset, cache->byteCount));
        if (!filledPositionsFinite(values, seqLen, value))
            throw LoadError::malformed(prefix + "layer " + layer + " cache holds a value that is not finite");
        // The map runs in index order and the indices have no gaps, so the entry at place i in
        // snapshot.layers belongs to layer i.
        snapshot.layers.push_back({std::move(values), value});
    }
    return snapshot;
}

// The bytes of a file of the pack's "constants_bin" folder, or none when it
// is not there.
std::optional<std::string> readPackFile(const fs::path& languageRoot, const std::string& file, std::uintmax_t limit) {
    return readModelFolderFile(languageRoot, fs::path("constants_bin") / file, limit);
}

// For files the pack cannot do without: absence throws with the label, not the file name, whereas
// readPackFile leaves that decision to its caller.
std::vector<float> requiredFloats(const fs::path& languageRoot, const std::string& file, const std::string& label,
                                  std::uintmax_t limit) {
    const auto bytes = readPackFile(languageRoot, file, limit);
    if (!bytes) throw LoadError::fileNotFound(label);
    return littleEndianFloats(*bytes);
}

}  // namespace

LoadError::LoadError(Kind kind, const std::string& message, std::string detail, std::int64_t expected,
                     std::int64_t actual)
    : base::Error("Ossavin.PocketTtsConstantsLoader.LoadError", loadErrorLabel(kind), static_cast<int>(kind), message),
      kind_(kind),
      detail_(std::move(detail)),
      expected_(expected),
      actual_(actual) {}

LoadError LoadError::fileNotFound(const std::string& label) {
    return {Kind::fileNotFound, "PocketTTS file not found: " + label, label};
}

// The message carries both figures, while the detail keeps only the label; the numbers are also
// stored as expected and actual.
LoadError LoadError::invalidSize(const std::string& label, std::int64_t expected, std::int64_t actual) {
    return {Kind::invalidSize,
            label + " (expected " + std::to_string(expected) + ", actual " + std::to_string(actual) + ")", label,
            expected, actual};
}

LoadError LoadError::malformed(const std::string& message) { return {Kind::malformed, message, message}; }

LoadError LoadError::tokenizerLoadFailed(const std::string& description) {
    return {Kind::tokenizerLoadFailed, "PocketTTS tokenizer.model could not be read: " + description, description};
}

// Keeps letters and numbers of any script and the underscore, and drops the rest: "../my-voice"
// becomes "myvoice". With no slash or dot left, the name cannot point outside the pack's folder.
// Different inputs can give the same name, and the result may be empty.
std::string sanitizedVoiceName(std::string_view name) {
    std::string clean;
    for (char32_t scalar : base::text::scalars(name))
        if (scalar == U'_' || base::text::isLetter(scalar) || base::text::isNumber(scalar))
            base::text::appendScalar(clean, scalar);
    return clean;
}

// The bytes 00 00 80 3F give 1.0 on any host. One to three bytes left over at the end are ignored,
// so 10 bytes yield two values. Going through unsigned char keeps bytes of 80 and above from being
// sign-extended.
std::vector<float> littleEndianFloats(std::string_view bytes) {
    std::vector<float> values(bytes.size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
        values[i] = std::bit_cast<float>(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                         std::uint32_t(p[3]) << 24);
    }
    return values;
}

PocketTtsConstantsBundle load(const fs::path& languageRoot, const Limits& limits) {
    const AppLogger logger("PocketTtsConstantsLoader");
    std::vector<float> bos = requiredFloats(languageRoot, "bos_emb.bin", "bos_emb", limits.maxSmallFileBytes);
    if (bos.size() != 32) throw LoadError::invalidSize("bos_emb", 32, static_cast<std::int64_t>(bos.size()));

    const auto table = readPackFile(languageRoot, "text_embed_table.bin", limits.maxEmbedTableBytes);
    if (!table) throw LoadError::fileNotFound("text_embed_table");
    // The table must hold whole rows of 1024 floats: 8192 bytes make two rows. The test for fewer
    // than 4 bytes is needed because zero floats would pass the remainder test.
    if (table->size() < 4 || (table->size() / 4) % 1024 != 0)
        throw LoadError::invalidSize("text_embed_table", 1024, static_cast<std::int64_t>(table->size() / 4));

    const auto model = readPackFile(languageRoot, "tokenizer.model", limits.maxTokenizerBytes);
    if (!model) throw LoadError::fileNotFound("tokenizer.model");
    // The optional lets the tokenizer be built inside the try block and still be used after it. A
    // failed parse leaves by exception, so it is always filled by the time it is moved out.
    std::optional<SentencePieceTokenizer> tokenizer;
    try {
        tokenizer.emplace(std::span(reinterpret_cast<const std::uint8_t*>(model->data()), model->size()));
    } catch (const SentencePieceProto::ParseError& error) {
        throw LoadError::tokenizerLoadFailed(error.what());
    }

    std::optional<std::vector<float>> bosBeforeVoice;
    // This file alone may be absent, which is only logged and leaves the field empty. If it is
    // there, it must hold exactly 1024 floats.
    if (const auto bytes = readPackFile(languageRoot, "bos_before_voice.bin", limits.maxSmallFileBytes)) {
        bosBeforeVoice = littleEndianFloats(*bytes);
        if (bosBeforeVoice->size() != 1024)
            throw LoadError::invalidSize("bos_before_voice", 1024, static_cast<std::int64_t>(bosBeforeVoice->size()));
    } else {
        logger.debug(
            "PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will fail until the "
            "language pack is updated");
    }
    logger.info("Loaded PocketTTS constants from " + languageRoot.filename().string());
    return {std::move(bos), littleEndianFloats(*table), std::move(*tokenizer), std::move(bosBeforeVoice)};
}

PocketTtsVoiceData loadVoice(std::string_view name, const fs::path& languageRoot, const Limits& limits) {
    const std::string clean = sanitizedVoiceName(name);
    // A name made only of dropped characters, such as "../", ends up empty and is refused here
    // before a path is built from it. The message shows the name as it was given.
    if (clean.empty()) throw LoadError::fileNotFound("invalid voice name: " + std::string(name));
    const auto file = readPackFile(languageRoot, clean + ".safetensors", limits.maxVoiceBytes);
    if (!file) throw LoadError::fileNotFound(clean + ".safetensors");
    // The snapshot owns copies of its floats, so the file's text can be released when this
    // function returns.
    PocketTtsVoiceCacheSnapshot snapshot = loadVoiceSnapshot(*file, clean, limits);
    AppLogger("PocketTtsConstantsLoader")
        .info("Loaded PocketTTS voice '" + clean + "' from safetensors (" + std::to_string(snapshot.layers.size()) +
              " layers, seq=" + std::to_string(snapshot.cacheSeqLen) + ")");
    // The voice is carried entirely by the snapshot, so the first two members are left empty and
    // zero.
    return {{}, 0, std::move(snapshot)};
}

}  // namespace ossavin::PocketTtsConstantsLoader
