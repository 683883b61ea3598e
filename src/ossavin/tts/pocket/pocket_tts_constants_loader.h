#pragma once
// The fixed assets of one PocketTTS language pack (its "constants_bin"
// folder): the start-of-sequence embeddings, the text embedding table and
// the tokenizer; and prebuilt voices, key/value-cache snapshots stored as
// safetensors files. Stateless: every call reads files and returns values.
//
// Every file is read as a regular file without following links (the pack is
// ours, in our cache) and within a size limit; a voice snapshot must be
// consistent (each layer's bytes match its shape, each offset lies within
// the cache) before any value of it is used.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "ossavin/tts/pocket/sentence_piece_tokenizer.h"

namespace ossavin {

struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        std::vector<float> cache;  // [2, 1, cacheSeqLen, 16, 64], row-major
        std::int64_t offset = 0;   // the layer's fill position, 0...cacheSeqLen
        bool operator==(const LayerCache&) const = default;
    };
    std::vector<LayerCache> layers;  // layer 0 first
    std::int64_t cacheSeqLen = 0;
    bool operator==(const PocketTtsVoiceCacheSnapshot&) const = default;
};

// One voice as the generator consumes it: a cloned voice has a prompt of
// promptLength × 1024 values and no snapshot; a prebuilt voice has an empty
// prompt, promptLength 0 and a snapshot.
struct PocketTtsVoiceData {
    std::vector<float> audioPrompt;
    std::int64_t promptLength = 0;
    std::optional<PocketTtsVoiceCacheSnapshot> cacheSnapshot;
    bool operator==(const PocketTtsVoiceData&) const = default;
};

struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;    // 32 values
    std::vector<float> textEmbedTable;  // rows of 1024 values
    SentencePieceTokenizer tokenizer;
    std::optional<std::vector<float>> bosBeforeVoice;  // 1024 values when the pack has them
};

namespace PocketTtsConstantsLoader {

class LoadError : public base::Error {
public:
    enum class Kind { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };

    // "PocketTTS file not found: <label>"
    static LoadError fileNotFound(const std::string& label);
    // "<label> (expected <e>, actual <a>)"
    static LoadError invalidSize(const std::string& label, std::int64_t expected, std::int64_t actual);
    // The message as given.
    static LoadError malformed(const std::string& message);
    // "PocketTTS tokenizer.model could not be read: <description>"
    static LoadError tokenizerLoadFailed(const std::string& description);

    Kind kind() const noexcept { return kind_; }
    // The label or message the case carries.
    const std::string& detail() const noexcept { return detail_; }
    std::int64_t expected() const noexcept { return expected_; }
    std::int64_t actual() const noexcept { return actual_; }

private:
    LoadError(Kind kind, const std::string& message, std::string detail, std::int64_t expected = 0,
              std::int64_t actual = 0);
    Kind kind_;
    std::string detail_;
    std::int64_t expected_;
    std::int64_t actual_;
};

// Bounds on the files of a pack.
struct Limits {
    std::uintmax_t maxSmallFileBytes = 1u << 20;     // bos_emb.bin, bos_before_voice.bin
    std::uintmax_t maxEmbedTableBytes = 256u << 20;  // text_embed_table.bin
    std::uintmax_t maxTokenizerBytes = 16u << 20;    // tokenizer.model
    std::uintmax_t maxVoiceBytes = 256u << 20;       // a voice snapshot
    std::uint64_t maxHeaderBytes = 16u << 20;        // the JSON header of a snapshot
    std::size_t maxTensors = 4096;                   // entries of that header
};

// The voice name with only letters, numbers (in the Unicode sense) and "_"
// kept, in order.
std::string sanitizedVoiceName(std::string_view name);

// Reads the constants of the pack at `languageRoot` (its "constants_bin"
// folder). Throws LoadError, or base::fs::FileError when a file cannot be read.
PocketTtsConstantsBundle load(const std::filesystem::path& languageRoot, const Limits& limits = {});

// Reads the prebuilt voice `name` (sanitised) of the pack at `languageRoot`.
// Throws LoadError, or base::fs::FileError when the file cannot be read.
PocketTtsVoiceData loadVoice(std::string_view name, const std::filesystem::path& languageRoot,
                             const Limits& limits = {});

// Little-endian 32-bit floats; one to three trailing bytes are ignored.
std::vector<float> littleEndianFloats(std::string_view bytes);

}  // namespace PocketTtsConstantsLoader

}  // namespace ossavin
