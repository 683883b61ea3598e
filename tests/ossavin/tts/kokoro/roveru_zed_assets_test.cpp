// Constants, the vocabulary and voice-pack readers, and the tensor
// conversions.

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kokoro_fixture.h"
#include "mlrt/array/half.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_arrays.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_constants.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_vocab.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the file is complete before a reader
// opens it. Existing content is replaced, and a link at this path would be followed.
void writeBytes(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// Runs `f` and returns the message of the RoveruZedError it must throw. A wrong kind is recorded
// without stopping, so the caller can still check the text; an exception of another type passes
// through and fails the test.
std::string errorOf(const std::function<void()>& f, RoveruZedError::Kind kind) {
    try {
        f();
    } catch (const RoveruZedError& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
        return error.what();
    }
    ADD_FAILURE() << "no RoveruZedError";
    return {};
}

TEST(RoveruZedConstants, VariantsSelectTheirRepositoryVoicesAndFolders) {
    EXPECT_EQ(repo(RoveruZedVariant::spanish), repo(RoveruZedVariant::english));
    EXPECT_EQ(repo(RoveruZedVariant::french), repo(RoveruZedVariant::english));
    EXPECT_NE(repo(RoveruZedVariant::mandarin), repo(RoveruZedVariant::english));
    EXPECT_NE(repo(RoveruZedVariant::japanese), repo(RoveruZedVariant::mandarin));
    // Raw values are matched exactly: neither a capitalised name nor a language code is accepted.
    EXPECT_FALSE(roveruZedVariantFromRawValue("English"));
    EXPECT_FALSE(roveruZedVariantFromRawValue("zh"));
    const auto& english = knownVoices(RoveruZedVariant::english);
    const auto& mandarin = knownVoices(RoveruZedVariant::mandarin);
    EXPECT_EQ(english.size(), 54u);
    EXPECT_EQ(mandarin.size(), 103u);
    EXPECT_EQ(knownVoices(RoveruZedVariant::japanese).size(), 5u);
    EXPECT_TRUE(std::is_sorted(english.begin(), english.end()));
    EXPECT_TRUE(std::is_sorted(mandarin.begin(), mandarin.end()));
    for (const char* voice : {"af_maple", "zf_001", "zf_099", "zm_009", "zm_100"})
        EXPECT_NE(std::find(mandarin.begin(), mandarin.end(), voice), mandarin.end()) << voice;
    EXPECT_EQ(std::find(mandarin.begin(), mandarin.end(), "af_heart"), mandarin.end());
    // A default outside its own list would be a voice that the variant does not know.
    for (const auto variant : allRoveruZedVariants) {
        const auto& voices = knownVoices(variant);
        EXPECT_NE(std::find(voices.begin(), voices.end(), defaultVoice(variant)), voices.end());
    }
    EXPECT_EQ(bundleName(RoveruZedStage::noise), "KokoroNoise_v2.mlmodelc");
    EXPECT_EQ(roveruZedStageFromRawValue("postAlbert"), RoveruZedStage::postAlbert);
    EXPECT_EQ(RoveruZedComputeUnits::fromPreset(TtsComputeUnitPreset::aneTailGpu), RoveruZedComputeUnits::aneTailGpu());
    EXPECT_EQ(RoveruZedComputeUnits::fromPreset(TtsComputeUnitPreset::cpuOnly).vocoder, mlrt::ComputeUnits::cpuOnly);
}

TEST(RoveruZedVocab, ReadsOneCharacterIntegerMembersOnly) {
    test_support::TempDir dir;
    writeBytes(dir.path() / "vocab.json", testing::kokoroVocabularyJson());
    const auto vocab = RoveruZedVocab::load(dir.path() / "vocab.json");
    // Twelve of the fifteen members survive.
    EXPECT_EQ(vocab.size(), 12u);  // "ab", a fraction and a text are ignored
    EXPECT_EQ(vocab.map().at("\u0259"), 9);
    // Per scalar: a combining mark is looked up on its own and skipped.
    EXPECT_EQ(vocab.encode("a\u0301b z"), (std::vector<std::int32_t>{0, 1, 2, 10, 0}));
    EXPECT_EQ(vocab.encode(""), (std::vector<std::int32_t>{0, 0}));
    // The limit applies to the characters before the two zeros are added: 510 still fit and give
    // 512 ids, while 511 are refused rather than cut.
    EXPECT_EQ(vocab.encode(std::string(510, 'a')).size(), 512u);
    EXPECT_EQ(errorOf([&] { vocab.encode(std::string(511, 'a')); }, RoveruZedError::Kind::phonemeSequenceTooLong),
              "RoveruZed phoneme sequence has 511 characters (max 510).");
}

TEST(RoveruZedVocab, RefusesMissingMalformedAndOversizedFiles) {
    test_support::TempDir dir;
    const fs::path file = dir.path() / "vocab.json";
    errorOf([&] { RoveruZedVocab::load(file); }, RoveruZedError::Kind::vocabMissing);
    struct Case {
        const char* name;
        std::string content;
        const char* message;
    };
    // The oversized file consists of spaces and is not valid JSON either, so the "larger than"
    // message proves that the size is checked before parsing.
    const Case cases[] = {
        {"array", "[1, 2]", "expected top-level JSON object"},
        {"not JSON", "{\"a\": ", "not valid JSON"},
        {"too large", std::string(RoveruZedVocab::kMaximumFileBytes + 1, ' '), "larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path is rewritten for each case, so the cases must run one after another.
        writeBytes(file, c.content);
        const auto message = errorOf([&] { RoveruZedVocab::load(file); }, RoveruZedError::Kind::vocabParseFailed);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

TEST(RoveruZedVoicePack, RowsAndSlices) {
    std::vector<float> storage;
    // Each element holds its own index, so the first value of a slice reveals its offset. 130560
    // is 510 rows of 256, and floats represent all these integers exactly.
    for (std::size_t i = 0; i < 130560; ++i) storage.push_back(static_cast<float>(i));
    const RoveruZedVoicePack pack(std::move(storage));
    struct Case {
        std::size_t count;
        std::size_t row;
    };
    // The row is the count minus one, held within 0 to 509: a count of 0 uses row 0 like a count
    // of 1, and 10000 uses the last row.
    for (const auto c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{510, 509}, Case{10000, 509}}) {
        const auto style = pack.slice(c.count);
        ASSERT_EQ(style.styleS.size(), 128u);
        ASSERT_EQ(style.styleTimbre.size(), 128u);
        // Timbre fills the first 128 elements of a row and style the rest. A count of 2 picks row
        // 1, so timbre starts at 256 and style runs from 384 to 511.
        EXPECT_EQ(style.styleTimbre.front(), static_cast<float>(c.row * 256)) << c.count;
        EXPECT_EQ(style.styleS.front(), static_cast<float>(c.row * 256 + 128)) << c.count;
        EXPECT_EQ(style.styleS.back(), static_cast<float>(c.row * 256 + 255)) << c.count;
    }
}

TEST(RoveruZedVoicePack, BinaryPacksAreCheckedBySizeBeforeTheyAreRead) {
    test_support::TempDir dir;
    const fs::path file = dir.path() / "v.bin";
    errorOf([&] { RoveruZedVoicePack::load(file); }, RoveruZedError::Kind::voicePackMissing);
    const auto good = testing::voicePackBytes();
    // A good pack has 522240 bytes. These sizes are one byte short, one float short and one float
    // too long, so checking for whole floats alone would not catch them all.
    for (const std::size_t size : {std::size_t{522239}, std::size_t{522236}, std::size_t{522244}}) {
        writeBytes(file, std::string(size, '\0'));
        const auto message = errorOf([&] { RoveruZedVoicePack::load(file); }, RoveruZedError::Kind::invalidVoicePack);
        EXPECT_NE(message.find("file size " + std::to_string(size)), std::string::npos) << message;
    }
    // A sparse file of 64 GiB is refused by its size, without reading or
    // allocating it.
    writeBytes(file, "");
    fs::resize_file(file, std::uintmax_t{64} << 30);
    errorOf([&] { RoveruZedVoicePack::load(file); }, RoveruZedError::Kind::invalidVoicePack);
    // A link in the place of the pack is not followed.
    writeBytes(dir.path() / "target.bin", std::string(good.begin(), good.end()));
    // A symlink cannot be created over an existing file.
    fs::remove(file);
    fs::create_symlink(dir.path() / "target.bin", file);
    errorOf([&] { RoveruZedVoicePack::load(file); }, RoveruZedError::Kind::invalidVoicePack);
    // The target loads when named directly, so the refusal above was due to the link and not to
    // the content.
    const auto pack = RoveruZedVoicePack::load(dir.path() / "target.bin");
    EXPECT_EQ(pack.binaryData(), good);
    // Every value of a pack is finite.
    auto infinite = good;
    const float infinity = std::numeric_limits<float>::infinity();
    // Float 1000 lies in row 3, element 232, which is deep inside the prosody half: checking only
    // the start of the pack would miss it.
    std::memcpy(infinite.data() + 4 * 1000, &infinity, sizeof infinity);
    // Without this the write would go through the link into target.bin, and the load would then be
    // refused for the link instead of the value.
    fs::remove(file);
    writeBytes(file, std::string(infinite.begin(), infinite.end()));
    EXPECT_NE(
        errorOf([&] { RoveruZedVoicePack::load(file); }, RoveruZedError::Kind::invalidVoicePack).find("not finite"),
        std::string::npos);
}

TEST(RoveruZedVoicePack, JSONPacksRoundTripAndNameTheirBadRow) {
    const std::string json = testing::voicePackJson();
    const auto pack =
        RoveruZedVoicePack::loadJSON(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    // Holds to the last bit because the JSON text carries nine digits per number. The "note"
    // member must not disturb the rows.
    EXPECT_EQ(pack.binaryData(), testing::voicePackBytes());

    const auto asBytes = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    std::string withoutRow7 = json;
    // The opening quote in the search text keeps keys such as "17" from matching. Renaming the key
    // leaves the document valid but without a row 7.
    const auto at = withoutRow7.find("\"7\": [");
    withoutRow7.replace(at, 3, "\"x7\"");
    // The first number of row 1 replaced by `text`.
    const auto withFirstValue = [&](const std::string& text) {
        std::string changed = json;
        // Six is the length of the searched text, so `first` points at the first digit; the
        // replacement runs up to the next comma.
        const auto first = changed.find("\"1\": [") + 6;
        return changed.replace(first, changed.find(',', first) - first, text);
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* message;
    };
    // The value 1e39 is valid JSON and fits a double but exceeds the float range. "1, 2" puts two
    // numbers where one was, making 257. The appended second row 1 is an empty object that
    // overrides the good one.
    const Case cases[] = {
        {"missing row 7", asBytes(withoutRow7), "JSON voice pack row 7 missing or not 256 numbers"},
        {"not an object", asBytes("[]"), "JSON voice pack is not an object"},
        {"a value past float", asBytes(withFirstValue("1e39")), "not finite"},
        {"a row of 257 numbers", asBytes(withFirstValue("1, 2")), "row 1 missing"},
        {"a nested value", asBytes(withFirstValue("[1]")), "row 1 missing"},
        {"a row that is no array", asBytes(json.substr(0, json.size() - 1) + R"(, "1": {}})"), "row 1 missing"},
        {"not JSON", asBytes(json.substr(0, json.size() / 2)), "not valid JSON"},
        {"over the cap", std::vector<std::uint8_t>(RoveruZedVoicePack::kMaximumJSONBytes + 1, ' '), "larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message =
            errorOf([&] { RoveruZedVoicePack::loadJSON(c.bytes); }, RoveruZedError::Kind::invalidVoicePack);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    // The last of duplicate rows wins, as in a tree of the document.
    const auto repaired = asBytes("{\"1\": 5, " + json.substr(1));
    EXPECT_EQ(RoveruZedVoicePack::loadJSON(repaired).binaryData(), testing::voicePackBytes());
    std::string row255 = json;
    const auto row1 = row255.find("\"1\": [") + 6;
    // Erases the number together with its comma, so 255 numbers remain and the array is still well
    // formed.
    row255.erase(row1, row255.find(',', row1) + 1 - row1);  // row 1 loses its first number
    const auto message =
        errorOf([&] { RoveruZedVoicePack::loadJSON(asBytes(row255)); }, RoveruZedError::Kind::invalidVoicePack);
    EXPECT_NE(message.find("row 1 missing"), std::string::npos) << message;
}

TEST(RoveruZedArrays, CopiesConvertElementTypesAndStrides) {
    using T = mlrt::MultiArrayDataType;
    // Chosen around the limits of half precision: 1 and -2.5 are exact, 0.1 must be rounded, 65504
    // is the largest finite half, and 1e-8 is too small for a subnormal and becomes 0.
    const std::vector<float> values{1.0f, 0.1f, -2.5f, 65504.0f, 1e-8f};
    const auto f32 = RoveruZedArrays::float32Array({1, 5}, values);
    const auto f16 = RoveruZedArrays::copy(f32, T::Float16);
    EXPECT_EQ(f16.dataType(), T::Float16);
    const auto back = RoveruZedArrays::readFloats(RoveruZedArrays::copy(f16, T::Float32));
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(back[i], mlrt::roundToHalf(values[i])) << i;
    const auto again = RoveruZedArrays::copy(f16, T::Float16);
    // Ten bytes are five elements of two bytes: a copy to the same type has to keep the bits.
    EXPECT_EQ(std::memcmp(again.data(), f16.data(), 10), 0);
    // Int32 reads back as floats.
    const std::vector<std::int32_t> ints{3, -4};
    EXPECT_EQ(RoveruZedArrays::readFloats(RoveruZedArrays::int32Array({2}, ints)), (std::vector<float>{3, -4}));
    // A strided view ([2, 5] with row stride 6) is copied element by element.
    const auto wide = RoveruZedArrays::float32Array({2, 6}, std::vector<float>{0, 1, 2, 3, 4, 9, 5, 6, 7, 8, 9, 9});
    const auto view = mlrt::MultiArray::view(wide, 0, {2, 5}, {6, 1});
    EXPECT_EQ(RoveruZedArrays::readFloats(RoveruZedArrays::copy(view, T::Float16)),
              (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // A new array must read as zeros.
    EXPECT_EQ(RoveruZedArrays::readFloats(RoveruZedArrays::makeArray({3}, T::Float16)), (std::vector<float>{0, 0, 0}));
}

TEST(RoveruZedArrays, ElementCountsAreCheckedBeforeAnythingIsWritten) {
    using T = mlrt::MultiArrayDataType;
    const std::vector<float> three{1, 2, 3};
    const std::vector<std::int32_t> ints{1, 2, 3};
    const auto source = RoveruZedArrays::float32Array({3}, three);
    // Covers shapes with more elements than the source and with fewer: [4] and [2, 2] ask for one
    // too many, [1, 2] and [2] for one too few. A shorter target is refused as well, not filled
    // with the first elements.
    const std::function<void()> calls[] = {
        [&] { RoveruZedArrays::float32Array({4}, three); },
        [&] { RoveruZedArrays::float16Array({1, 2}, three); },
        [&] { RoveruZedArrays::int32Array({2, 2}, ints); },
        [&] { RoveruZedArrays::copy(source, {1, 4}, T::Float16); },
        [&] { RoveruZedArrays::copy(source, {2}, T::Float32); },
    };
    for (const auto& call : calls) errorOf(call, RoveruZedError::Kind::unexpectedOutputShape);
}

}  // namespace
}  // namespace ossavin
