/*
 * Checks how the constants loader reads a pack folder and a voice snapshot, and which error it
 * reports for damaged files. Each test writes a good pack through the shared fixture helpers, then
 * replaces, removes or moves files before calling the loader. The small builders in the middle
 * produce safetensors files whose header can disagree with the data in one chosen way. The
 * expected error texts are compared in full, so rewording a loader message means changing the
 * tables here.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>

#include "base/fs/file_error.h"
#include "ossavin/tts/pocket/pocket_tts_constants_loader.h"
#include "pocket_fixture.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
namespace loader = PocketTtsConstantsLoader;
using LoadKind = loader::LoadError::Kind;

struct PackFixture {
    // The order of the members matters: root is built from dir and bin from root, and members are
    // initialised in the order they are declared. The constructor body then fills the finished
    // path.
    test_support::TempDir dir;
    fs::path root = dir.path() / "english";
    fs::path bin = root / "constants_bin";
    PackFixture() { testing::writeConstants(bin); }
    void write(const std::string& file, const std::string& bytes) const { testing::writeFile(bin / file, bytes); }
};

// The load error of a call, or a failure when it succeeds.
loader::LoadError loadFailure(const std::function<void()>& run) {
    try {
        // Just LoadError is caught. Any other exception, such as a FileError, leaves this helper
        // and fails the test, so a wrong error type is not mistaken for the expected one.
        run();
    } catch (const loader::LoadError& error) {
        return error;
    }
    // ADD_FAILURE records the failure and carries on, so a value still has to be returned. The
    // caller's comparisons then run against this made-up error.
    ADD_FAILURE() << "loaded";
    return loader::LoadError::malformed("none");
}

TEST(PocketTtsConstantsLoader, LoadsEveryConstantOfAPack) {
    PackFixture f;
    // 130 bytes are 32 whole floats and two spare bytes. The load must accept the file and ignore
    // the incomplete float at the end.
    f.write("bos_emb.bin", testing::floatBytes(std::vector<float>(32, 1.5f)) + "xy");  // 130 bytes
    const auto bundle = loader::load(f.root);
    EXPECT_EQ(bundle.bosEmbedding, std::vector<float>(32, 1.5f));
    EXPECT_EQ(bundle.textEmbedTable.size(), 3u * 1024u);
    // Entry 2048 is the first value of the third row, 0.5 + 0.25 x 2 = 1.0, which shows that the
    // rows are read in order.
    EXPECT_EQ(bundle.textEmbedTable[2048], 1.0f);
    // Id 2 is the piece that joins the word-start mark with "a". Getting it shows that the scores
    // were read and that the type field was skipped properly.
    EXPECT_EQ(bundle.tokenizer.encode("a"), std::vector<int>{2});
    EXPECT_EQ(bundle.bosBeforeVoice, std::vector<float>(1024, 0.25f));

    // This file may be missing: the bundle then has no value for it and the load still succeeds.
    // The case table below therefore tests it with a wrong size but not as a missing file.
    fs::remove(f.bin / "bos_before_voice.bin");
    EXPECT_EQ(loader::load(f.root).bosBeforeVoice, std::nullopt);
}

TEST(PocketTtsConstantsLoader, WrongSizedOrMissingFilesFailTheLoad) {
    struct Case {
        const char* file;
        std::optional<std::size_t> bytes;  // none: the file is removed
        LoadKind kind;
        std::string detail;
        // Both counts are in floats, not bytes: a bos_emb file of 124 bytes is reported as 31
        // where 32 were expected. For missing files both are 0.
        std::int64_t expected, actual;
    };
    // The text table has no fixed row count, so 1024 stands for the row width that the size must
    // be a multiple of. 8196 bytes are 2049 floats, one more than two rows. Three bytes make no
    // whole float, and an empty table is refused although 0 is a multiple of 1024.
    const Case cases[] = {
        {"bos_emb.bin", 124, LoadKind::invalidSize, "bos_emb", 32, 31},
        {"bos_emb.bin", std::nullopt, LoadKind::fileNotFound, "bos_emb", 0, 0},
        {"text_embed_table.bin", 0, LoadKind::invalidSize, "text_embed_table", 1024, 0},
        {"text_embed_table.bin", 3, LoadKind::invalidSize, "text_embed_table", 1024, 0},
        {"text_embed_table.bin", 8196, LoadKind::invalidSize, "text_embed_table", 1024, 2049},
        {"text_embed_table.bin", std::nullopt, LoadKind::fileNotFound, "text_embed_table", 0, 0},
        {"tokenizer.model", std::nullopt, LoadKind::fileNotFound, "tokenizer.model", 0, 0},
        {"bos_before_voice.bin", 4092, LoadKind::invalidSize, "bos_before_voice", 1024, 1023},
    };
    for (const auto& c : cases) {
        // A new pack for each case, so that a file damaged or removed in one case does not affect
        // the next.
        PackFixture f;
        if (c.bytes)
            f.write(c.file, std::string(*c.bytes, '\0'));
        else
            fs::remove(f.bin / c.file);
        const auto error = loadFailure([&] { loader::load(f.root); });
        EXPECT_EQ(error.kind(), c.kind) << c.file;
        EXPECT_EQ(error.detail(), c.detail) << c.file;
        EXPECT_EQ(error.expected(), c.expected) << c.file;
        EXPECT_EQ(error.actual(), c.actual) << c.file;
    }
    PackFixture f;
    // The explicit length keeps this to a single byte, which is no complete model. The file
    // exists, so the error has to be about its contents and not about a missing file.
    f.write("tokenizer.model", std::string("\x0b", 1));
    EXPECT_EQ(loadFailure([&] { loader::load(f.root); }).kind(), LoadKind::tokenizerLoadFailed);
}

TEST(PocketTtsConstantsLoader, ReadsAVoiceSnapshotUnderItsSanitisedName) {
    PackFixture f;
    // The characters ".", "/" and "-" are dropped from the name, so this reads alba.safetensors in
    // the pack's own folder and does not climb out of it.
    const auto voice = loader::loadVoice("../al-ba", f.root);
    EXPECT_TRUE(voice.audioPrompt.empty());
    EXPECT_EQ(voice.promptLength, 0);
    ASSERT_TRUE(voice.cacheSnapshot);
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 3);
    ASSERT_EQ(voice.cacheSnapshot->layers.size(), 2u);
    EXPECT_EQ(voice.cacheSnapshot->layers[1].offset, 2);
    // Two halves of three positions with 16 x 64 values each, 6144 floats in all.
    ASSERT_EQ(voice.cacheSnapshot->layers[1].cache.size(), 2u * 3 * 16 * 64);
    // The fixture stores layer + j / 1e6, so value 5 of layer 1 is 1.000005. A swapped layer or a
    // shifted start would give another number.
    EXPECT_FLOAT_EQ(voice.cacheSnapshot->layers[1].cache[5], 1.000005f);

    // Nothing is left of this name once those characters are dropped. The error quotes the name as
    // it was given, whereas an unknown but usable name is reported with the file that was looked
    // for.
    const auto invalid = loadFailure([&] { loader::loadVoice("../-", f.root); });
    EXPECT_EQ(invalid.kind(), LoadKind::fileNotFound);
    EXPECT_EQ(invalid.detail(), "invalid voice name: ../-");
    EXPECT_EQ(loadFailure([&] { loader::loadVoice("nobody", f.root); }).detail(), "nobody.safetensors");
}

std::string header(const std::string& entries) { return "{" + entries + "}"; }
// The shape is passed as JSON text and the span is written unchecked, so the cases below can state
// shapes and offsets that do not fit the data.
std::string entry(const std::string& name, const std::string& dtype, const std::string& shape, std::int64_t begin,
                  std::int64_t end) {
    return "\"" + name + "\": {\"dtype\": \"" + dtype + "\", \"shape\": " + shape + ", \"data_offsets\": [" +
           std::to_string(begin) + ", " + std::to_string(end) + "]}";
}
const std::string kCache0 = "transformer.layers.0.self_attn/cache";
const std::string kOffset0 = "transformer.layers.0.self_attn/offset";

// One layer of cache length 1 (8192 bytes), then its offset (8 bytes).
std::string oneLayer(const std::string& offsetDtype = "I64", const std::string& offsetShape = "[1]",
                     std::int64_t offsetValue = 1, std::int64_t cacheEnd = 8192, std::int64_t offsetEnd = 8200) {
    // The data is 8200 bytes whatever the arguments say; the two end arguments change just what
    // the header claims. 8192 bytes are 2 x 1 x 16 x 64 floats of four bytes.
    std::string data(8192, '\0');
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>(std::uint64_t(offsetValue) >> (8 * i)));
    return testing::safetensors(header(entry(kCache0, "F32", "[2, 1, 1, 16, 64]", 0, cacheEnd) + ", " +
                                       entry(kOffset0, offsetDtype, offsetShape, 8192, offsetEnd)),
                                data);
}

// Layers 0, 1 and 3, each of cache length 1.
std::string voiceSnapshot3Layers() {
    std::string entries, data;
    // Layer 2 is left out to make the gap. The spans themselves are in order, with layers starting
    // at bytes 0, 8200 and 16400, so the missing index is the one thing wrong.
    for (int layer : {0, 1, 3}) {
        const auto begin = static_cast<std::int64_t>(data.size());
        data += std::string(8192 + 8, '\0');
        const std::string prefix = "transformer.layers." + std::to_string(layer) + ".self_attn/";
        entries += (entries.empty() ? "" : ", ") +
                   entry(prefix + "cache", "F32", "[2, 1, 1, 16, 64]", begin, begin + 8192) + ", " +
                   entry(prefix + "offset", "I64", "[1]", begin + 8192, begin + 8200);
    }
    return testing::safetensors(header(entries), data);
}

// `count` layers whose caches all point at the same 8192 bytes, and whose
// offsets all point at the same 8 bytes after them.
std::string layersOverTheSameBytes(int count) {
    std::string entries;
    for (int layer = 0; layer < count; ++layer) {
        const std::string prefix = "transformer.layers." + std::to_string(layer) + ".self_attn/";
        entries += (entries.empty() ? "" : ", ") + entry(prefix + "cache", "F32", "[2, 1, 1, 16, 64]", 0, 8192) + ", " +
                   entry(prefix + "offset", "I64", "[1]", 8192, 8200);
    }
    // The data stays at 8200 bytes however many layers the header names, so `count` adds to the
    // header alone.
    return testing::safetensors(header(entries), std::string(8192 + 8, '\0'));
}

// The file with the float at `index` of its data replaced by `value`.
std::string withDataFloat(std::string file, std::size_t index, float value) {
    // Reads the little-endian length back from its highest byte down. The cast to unsigned char
    // matters, as a negative char would otherwise fill the upper bits with ones.
    std::uint64_t headerLength = 0;
    for (int i = 7; i >= 0; --i) headerLength = headerLength << 8 | static_cast<unsigned char>(file[i]);
    const auto bits = std::bit_cast<std::uint32_t>(value);
    // The data begins after the eight length bytes and the header, and `index` counts floats from
    // there. The file must be well formed and long enough, as nothing is checked here.
    for (int i = 0; i < 4; ++i) file[8 + headerLength + 4 * index + i] = static_cast<char>(bits >> (8 * i));
    return file;
}

TEST(PocketTtsConstantsLoader, DamagedSnapshotsAreRefusedBeforeAnyValueIsUsed) {
    // The last of the eight bytes is the highest, so 0x80 there means 0x80 x 2^56 = 2^63, one more
    // than the largest signed 64-bit number.
    std::string hugeLength(8, '\0');
    hugeLength[7] = '\x80';  // 2^63
    // The length says 64 bytes, but two follow. The number itself is reasonable, so this reaches
    // the check against the file size.
    std::string overflowing(8, '\0');
    overflowing[0] = '\x40';
    const std::string gap = voiceSnapshot3Layers();
    struct Case {
        const char* name;
        std::string file;
        LoadKind kind;
        std::string detail;
    };
    // The cases run roughly from the outside in: length prefix, JSON, single entries, the set of
    // layers, then the values. Entries named "t" show that spans and shapes are checked for
    // tensors outside the layer scheme too. The cache length is 1, so offsets 0 and 1 are the
    // valid ones and 2 is refused. In the infinity case, float 1024 is where the second half of
    // the cache starts, so that half must be checked as well.
    const Case cases[] = {
        {"too small", "1234567", LoadKind::invalidSize, "v.safetensors: too small"},
        {"length of 2^63", hugeLength + "{}", LoadKind::invalidSize,
         "v.safetensors: header length 9223372036854775808 exceeds Int.max"},
        {"header past the end", overflowing + "{}", LoadKind::invalidSize, "v.safetensors: header overflow"},
        {"header not JSON", testing::safetensors("{nope", ""), LoadKind::malformed,
         "v.safetensors: header JSON parse failed"},
        {"header not an object", testing::safetensors("[1]", ""), LoadKind::malformed,
         "v.safetensors: header is not a JSON object"},
        {"only metadata", testing::safetensors("{\"__metadata__\": {}}", ""), LoadKind::invalidSize,
         "v.safetensors: no transformer.layers.*.self_attn/cache entries"},
        {"entry without offsets", testing::safetensors("{\"t\": {\"dtype\": \"F32\", \"shape\": [1]}}", ""),
         LoadKind::malformed, "v.safetensors: malformed entry 't'"},
        {"text in a shape", testing::safetensors(header(entry("t", "F32", "[\"1\"]", 0, 0)), ""), LoadKind::malformed,
         "v.safetensors: bad shape for 't'"},
        {"negative span", testing::safetensors(header(entry("t", "F32", "[1]", 4, 0)), "abcd"), LoadKind::invalidSize,
         "v.safetensors: negative span for 't'"},
        {"span past the file", testing::safetensors(header(entry("t", "F32", "[1]", 0, 8)), "abcd"),
         LoadKind::invalidSize, "v.safetensors: tensor 't' overflows file"},
        {"span near the 64-bit limit",
         testing::safetensors(header(entry("t", "F32", "[1]", 0, 9223372036854775807)), "abcd"), LoadKind::invalidSize,
         "v.safetensors: tensor 't' overflows file"},
        {"a gap in the layers", gap, LoadKind::invalidSize, "v.safetensors: layer indices not contiguous (gap at 2)"},
        {"offset of dtype I32", oneLayer("I32"), LoadKind::malformed,
         "v.safetensors: layer 0 offset shape/dtype unexpected ([1], I32)"},
        {"offset of shape []", oneLayer("I64", "[]"), LoadKind::malformed,
         "v.safetensors: layer 0 offset shape/dtype unexpected ([], I64)"},
        {"cache bytes short of its shape", oneLayer("I64", "[1]", 1, 4096), LoadKind::invalidSize,
         "v.safetensors: layer 0 cache bytes do not match its shape"},
        {"offset span of four bytes", oneLayer("I64", "[1]", 1, 8192, 8196), LoadKind::invalidSize,
         "v.safetensors: layer 0 offset bytes do not match its shape"},
        {"offset past the cache", oneLayer("I64", "[1]", 2), LoadKind::malformed,
         "v.safetensors: layer 0 offset 2 outside the cache (0...1)"},
        {"negative offset", oneLayer("I64", "[1]", -1), LoadKind::malformed,
         "v.safetensors: layer 0 offset -1 outside the cache (0...1)"},
        // A 16 KiB file that would otherwise be copied into 2,048 caches.
        {"2048 layers over the same bytes", layersOverTheSameBytes(2048), LoadKind::malformed,
         "v.safetensors: layer 0 cache and layer 1 cache share bytes"},
        {"an offset inside a cache",
         testing::safetensors(header(entry(kCache0, "F32", "[2, 1, 1, 16, 64]", 0, 8192) + ", " +
                                     entry(kOffset0, "I64", "[1]", 8184, 8192)),
                              std::string(8192, '\0')),
         LoadKind::malformed, "v.safetensors: layer 0 cache and layer 0 offset share bytes"},
        {"NaN in the voice's positions", withDataFloat(oneLayer(), 5, std::nanf("")), LoadKind::malformed,
         "v.safetensors: layer 0 cache holds a value that is not finite"},
        {"infinity in the second half", withDataFloat(oneLayer(), 1024 + 3, -INFINITY), LoadKind::malformed,
         "v.safetensors: layer 0 cache holds a value that is not finite"},
    };
    for (const auto& c : cases) {
        PackFixture f;
        // The file is always stored as voice "v", which is why all expected details begin with
        // v.safetensors.
        f.write("v.safetensors", c.file);
        const auto error = loadFailure([&] { loader::loadVoice("v", f.root); });
        EXPECT_EQ(error.kind(), c.kind) << c.name;
        EXPECT_EQ(error.detail(), c.detail) << c.name;
    }
}

TEST(PocketTtsConstantsLoader, ReadsThroughLinksOnlyInsideThePack) {
    PackFixture f;
    f.write("v.safetensors", oneLayer());
    const fs::path elsewhere = f.dir.path() / "elsewhere";
    // The whole constants folder moves out of the pack and a link takes its place, so every file
    // is still there but lies outside the root. Both loads must throw FileError, not LoadError.
    fs::rename(f.bin, elsewhere);
    fs::create_directory_symlink(elsewhere, f.bin);
    EXPECT_THROW(loader::load(f.root), base::fs::FileError);
    EXPECT_THROW(loader::loadVoice("v", f.root), base::fs::FileError);
    // Removing a symbolic link deletes the link and leaves its target, so the folder can then be
    // moved back into the pack.
    fs::remove(f.bin);
    fs::rename(elsewhere, f.root / "kept");
    // The relative target is resolved from the folder that holds the link, so it points at the
    // "kept" folder inside the pack. The loader accepts this one, which shows that links as such
    // are not refused.
    fs::create_directory_symlink("kept", f.bin);
    EXPECT_NO_THROW(loader::load(f.root));
    EXPECT_EQ(loader::loadVoice("v", f.root).cacheSnapshot->layers.size(), 1u);
}

TEST(PocketTtsConstantsLoader, CachePositionsPastTheOffsetMayHoldAnything) {
    PackFixture f;
    // Cache length 1 and offset 0: no position holds the voice.
    f.write("v.safetensors", withDataFloat(oneLayer("I64", "[1]", 0), 5, std::nanf("")));
    const auto voice = loader::loadVoice("v", f.root);
    ASSERT_EQ(voice.cacheSnapshot->layers.size(), 1u);
    // The NaN comes back unchanged, neither refused nor replaced. With offset 1 the same value at
    // the same index is an error in the table above. std::isnan is needed because a NaN does not
    // compare equal to itself.
    EXPECT_TRUE(std::isnan(voice.cacheSnapshot->layers[0].cache[5]));
}

TEST(PocketTtsConstantsLoader, IgnoresTensorsOutsideTheLayerScheme) {
    PackFixture f;
    std::string file = oneLayer();
    // A non-numeric layer index and an unknown suffix next to a valid layer.
    const std::string extra = entry("transformer.layers.x.self_attn/cache", "F32", "[1]", 0, 4) + ", " +
                              entry("transformer.layers.0.mlp/weight", "F32", "[1]", 0, 4) + ", ";
    // Reads the low two length bytes, which is enough for a header shorter than 65536 bytes such
    // as this one.
    const std::uint64_t oldLength = static_cast<unsigned char>(file[0]) | static_cast<unsigned char>(file[1]) << 8;
    std::string head = file.substr(8, oldLength);
    // Position 1 is just after the opening brace, and `extra` ends with a comma, so the result is
    // still valid JSON.
    head.insert(1, extra);
    // The length prefix is written anew for the longer header. The data offsets need no change, as
    // they count from the start of the data. Both extra tensors lie over the first four bytes of
    // the real cache, so this also shows that ignored tensors do not count as sharing bytes with a
    // layer.
    f.write("v.safetensors", testing::safetensors(head, file.substr(8 + oldLength)));
    const auto voice = loader::loadVoice("v", f.root);
    EXPECT_EQ(voice.cacheSnapshot->layers.size(), 1u);
    EXPECT_EQ(voice.cacheSnapshot->layers[0].offset, 1);
}

}  // namespace
}  // namespace ossavin
